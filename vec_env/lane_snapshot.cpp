// Lane snapshots: the copy of one lane with its frame-stack bytes and per-lane
// values, its size figure, and the environment side of a capture.
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "checked_size.h"
#include "internal_defect.h"
#include "korva_vec_env.h"

namespace vec {

LaneSnapshot LaneSnapshot::copy() const {
  // GameMachine's copy is field by field: the NesCore copy clones the picture
  // processor (CHR and decoded rows duplicated, gray table copied under its
  // read lock, band cache empty, fresh locks) and duplicates PRG.
  return LaneSnapshot{machine, observation, rng_state, active_state_index, last_action};
}

uint64_t LaneSnapshot::nbytes() const {
  const nes::NesCore& core = machine.core;
  return uint64_t{10912} + uint64_t{observation.size()} + uint64_t{core.prg.size()} +
         uint64_t{core.ppu.chr.size()} + 2 * uint64_t{core.ppu.chr_rows.size()};
}

LaneSnapshot KorvaVecEnv::snapshot_lane(size_t lane, std::span<const uint8_t> observation) const {
  return LaneSnapshot{lanes[lane], std::vector<uint8_t>(observation.begin(), observation.end()),
                      rng_states[lane], active_state_indices[lane], last_actions[lane]};
}

std::variant<std::vector<std::optional<LaneSnapshot>>, std::string> KorvaVecEnv::capture_snapshots(
    std::span<const uint8_t> obs, std::span<const uint8_t> mask) const {
  const size_t lane_len = config.lane_obs_len();
  defect_unless(mask.size() == lanes.size() && pending_reset.size() == lanes.size(),
                "capture: mask of the wrong length");
  defect_unless(obs.size() >= checked_product({lanes.size(), lane_len}, "capture"),
                "capture: observation array too short");
  // Both refusals come before anything is copied.
  bool any_selected = false;
  for (uint8_t m : mask) any_selected = any_selected || m != 0;
  if (!any_selected) return std::string("capture_mask must select at least one lane");
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] != 0 && pending_reset[i] != 0) {
      return std::string("cannot capture a lane that is pending reset");
    }
  }

  std::vector<std::optional<LaneSnapshot>> snapshots(mask.size());
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] != 0) snapshots[i].emplace(snapshot_lane(i, obs.subspan(i * lane_len, lane_len)));
  }
  return snapshots;
}

}  // namespace vec
