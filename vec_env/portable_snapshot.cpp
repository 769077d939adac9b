// The portable snapshot: writing a lane snapshot as the envelope around the
// machine record around the core record, and decoding untrusted bytes back
// into a snapshot over a template copy of a lane of the decoding environment.
#include "portable_snapshot.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "internal_defect.h"
#include "portable_snapshot_reader.h"
#include "portable_state_reader.h"

namespace vec {

namespace {

void put_le(std::vector<uint8_t>& out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

std::variant<std::vector<uint8_t>, std::string> write_portable_snapshot(const LaneSnapshot& snapshot) {
  const uint64_t obs_len = snapshot.observation.size();
  if (obs_len > std::numeric_limits<uint32_t>::max()) {
    return "portable snapshot observation of " + std::to_string(obs_len) +
           " bytes is too long for the format's 32-bit observation length";
  }
  const std::vector<uint8_t> core_record = snapshot.machine.core.write_portable_state();

  std::vector<uint8_t> out;
  out.reserve(obs_len + SNAPSHOT_ENVELOPE_OVERHEAD);
  out.insert(out.end(), SNAPSHOT_MAGIC, SNAPSHOT_MAGIC + 8);
  put_le(out, static_cast<uint32_t>(snapshot.active_state_index), 4);
  put_le(out, snapshot.last_action, 1);
  put_le(out, snapshot.rng_state, 8);
  put_le(out, obs_len, 4);
  put_le(out, MACHINE_RECORD_SIZE, 4);
  out.insert(out.end(), snapshot.observation.begin(), snapshot.observation.end());
  // The machine record: its magic, done, the core record.
  out.insert(out.end(), MACHINE_MAGIC, MACHINE_MAGIC + 8);
  put_le(out, snapshot.machine.done ? 1 : 0, 1);
  out.insert(out.end(), core_record.begin(), core_record.end());
  return out;
}

std::variant<LaneSnapshot, std::string> decode_portable_snapshot(const KorvaVecEnv& env, size_t lane,
                                                                 std::span<const uint8_t> payload) {
  defect_unless(lane < env.lanes.size(), "decode: template lane out of range");
  // The envelope.
  PortableSnapshotReader rd(payload);
  if (auto magic = rd.expect_magic(SNAPSHOT_MAGIC, "magic"); !magic.ok()) return std::move(magic.error);
  const auto index = rd.read_u32("active_state_index");
  if (!index.ok()) return index.error;
  const auto last_action = rd.read_u8("last_action");
  if (!last_action.ok()) return last_action.error;
  const auto rng_state = rd.read_u64("rng_state");
  if (!rng_state.ok()) return rng_state.error;
  if (rng_state.value == 0) return std::string("portable snapshot rng_state must be non-zero");
  const auto obs_len = rd.read_u32("observation_len");
  if (!obs_len.ok()) return obs_len.error;
  const auto machine_len = rd.read_u32("machine_len");
  if (!machine_len.ok()) return machine_len.error;
  const uint64_t lane_len = env.config.lane_obs_len();
  if (obs_len.value != lane_len) {
    return "portable snapshot observation length " + std::to_string(obs_len.value) +
           " does not match environment length " + std::to_string(lane_len);
  }
  const auto observation = rd.read_bytes(lane_len, "observation");
  if (!observation.ok()) return observation.error;
  std::vector<uint8_t> observation_bytes(observation.value.begin(), observation.value.end());
  const auto machine_slice = rd.read_bytes(machine_len.value, "machine");
  if (!machine_slice.ok()) return machine_slice.error;
  if (std::string trailing = rd.finish(); !trailing.empty()) return trailing;

  // The machine record, over the template: a copy of this lane made as for a
  // capture, which supplies everything the record does not carry.
  game::GameMachine machine = env.lanes[lane];
  nes::PortableStateReader mrd(machine_slice.value);
  if (auto magic = mrd.expect_magic(MACHINE_MAGIC, "machine magic"); !magic.ok()) {
    return std::move(magic.error);
  }
  const auto done = mrd.read_bool("machine.done");
  if (!done.ok()) return done.error;
  std::variant<nes::NesCore, std::string> core =
      nes::NesCore::read_portable_state(machine.core, machine_slice.value.subspan(mrd.pos));
  if (auto* error = std::get_if<std::string>(&core)) return std::move(*error);
  machine.core = std::move(std::get<nes::NesCore>(core));
  machine.done = done.value;
  // Game values from the decoded RAM; this also drops a carried scroll override.
  machine.refresh_game_info();

  LaneSnapshot snapshot{std::move(machine), std::move(observation_bytes), rng_state.value,
                        static_cast<int32_t>(index.value), last_action.value};

  // The active state index is checked last, against this environment's catalog.
  const int64_t catalog_len = static_cast<int64_t>(env.state_catalog.size());
  const int64_t i = snapshot.active_state_index;
  const bool compatible = catalog_len == 0 ? i == -1 : (i >= 0 && i < catalog_len);
  if (!compatible) {
    return "portable snapshot lane " + std::to_string(lane) + " has incompatible active_state_index " +
           std::to_string(i);
  }
  return snapshot;
}

}  // namespace vec
