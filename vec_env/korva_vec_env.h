// The vector environment: many lanes of the game, their state catalog, per-lane
// random numbers and bookkeeping, render scratch, profiling records and the
// fixed configuration. Observations live only in the caller's arrays.
//
// Implemented in the files named beside each group of operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "chunked_state.h"
#include "env_config.h"
#include "game_machine.h"
#include "profiler.h"
#include "resize.h"

namespace nes {
struct Cartridge;
}

namespace vec {

// One named start state in the chunked save-state format (never empty).
struct CatalogEntry {
  std::string name;
  std::vector<uint8_t> data;
};

// A complete copy of one lane (lane_snapshot.cpp): its machine, its frame-stack
// bytes, and the three per-lane values a reset from it restores.
struct LaneSnapshot {
  game::GameMachine machine;
  std::vector<uint8_t> observation;
  uint64_t rng_state = 1;
  int32_t active_state_index = -1;
  uint8_t last_action = 0;

  // A field-by-field copy: the picture processor through Ppu::clone (empty
  // band cache, fresh locks), fresh PRG, CHR, decoded rows and observation.
  LaneSnapshot copy() const;
  // The handle's size figure: 10912 + observation + PRG + CHR + 2 x CHR rows.
  uint64_t nbytes() const;
};

// The arrays of one step, each indexed by lane (bool arrays are one byte per
// element, 0 or 1).
struct StepRequest {
  std::span<const uint8_t> actions;
  std::span<uint8_t> obs;
  std::span<float> rewards;
  std::span<uint8_t> terminated;
  std::span<uint8_t> truncated;
  std::span<uint16_t> x_pos;
  std::span<uint8_t> coins;
  std::span<int16_t> level_hi;
  std::span<int16_t> level_lo;
  std::span<int16_t> lives;
  std::span<uint32_t> score;
  std::span<int16_t> scrolling;
  std::span<uint16_t> time;
  std::span<uint8_t> xscroll_hi;
  std::span<uint8_t> xscroll_lo;
};

// The ten game-value arrays of KorvaVecEnv::copy_info.
struct InfoRequest {
  std::span<uint16_t> x_pos;
  std::span<uint8_t> coins;
  std::span<int16_t> level_hi;
  std::span<int16_t> level_lo;
  std::span<int16_t> lives;
  std::span<uint32_t> score;
  std::span<int16_t> scrolling;
  std::span<uint16_t> time;
  std::span<uint8_t> xscroll_hi;
  std::span<uint8_t> xscroll_lo;
};

// The arguments of a masked or mixed reset, one entry per lane.
struct ResetRequest {
  std::span<uint8_t> obs;
  std::span<const uint8_t> reset_mask;                 // 1 = selected lane
  std::span<const int32_t> state_indices;              // read for selected lanes with a catalog
  std::span<const std::optional<uint64_t>> seeds;      // empty span: no seeds at all
  std::span<const LaneSnapshot* const> snapshots;      // mixed reset only; null = none
};

// What a reset plans for one lane before it is committed: the reset lane (or
// the snapshot's copy) and the no-op count drawn.
struct LaneResetPlan {
  LaneSnapshot lane;  // observation empty unless the plan came from a snapshot
  uint64_t noop_count = 0;
};

// The refusal of a profiler report while profiling is off.
struct ProfilerNotEnabled {
  std::string message = "profiler is not enabled";
};

struct KorvaVecEnv {
  AreaResizePlan area_plan;
  std::vector<game::GameMachine> lanes;
  std::vector<CatalogEntry> state_catalog;
  std::vector<int32_t> active_state_indices;
  std::vector<uint64_t> last_noop_reset_counts;
  std::vector<uint8_t> last_actions;
  std::vector<uint64_t> rng_states;
  std::vector<uint8_t> pending_reset;
  std::vector<std::vector<uint8_t>> scratch_buffers;
  std::vector<nes::LaneProfiler> lane_profilers;
  std::vector<uint8_t> extra_info_ids;
  std::optional<nes::LaneProfiler> profiler;
  EnvConfig config;
  uint64_t extra_info_width = 0;
  uint64_t scratch_size = 0;
  bool any_pending_reset = false;
  bool rgb_capture_enabled = false;
  // Per-call buffers sized at construction, so that steps and resets allocate
  // nothing: the actions the sticky choice gives the lanes of a step, and the
  // all-lanes mask and start indices of reset_all.
  std::vector<uint8_t> step_actions;
  std::vector<uint8_t> all_lanes_mask;
  std::vector<int32_t> all_lanes_state_indices;

  // -- construction (env_construction.cpp) --
  // Builds every lane from the cartridge, seeds it, test-loads every catalog
  // entry in a probe lane and brings every lane to its start state. Fails with
  // the first catalog entry that lacks a required chunk.
  static std::variant<KorvaVecEnv, nes::MissingStateField> create(const nes::Cartridge& cartridge,
                                                                   const EnvConfig& config,
                                                                   std::vector<CatalogEntry> catalog,
                                                                   uint64_t seed,
                                                                   std::vector<uint8_t> extra_info_ids);
  // A copy of every entry's name, in catalog order.
  std::vector<std::string> state_catalog_names() const;

  // -- lane random numbers (lane_rng.cpp) --
  // The sticky-action choice of every lane, serially in lane order; writes the
  // chosen actions into `chosen` and last_actions.
  void apply_sticky_actions(std::span<const uint8_t> actions, std::span<uint8_t> chosen);
  // The seed method's rule: lane i gets s + i (0 -> 1); nothing else changes.
  void reseed(uint64_t seed);

  // -- step (env_step.cpp) --
  void step_lanes(const StepRequest& request);

  // -- resets (env_reset.cpp) --
  std::optional<nes::MissingStateField> reset_all(std::span<uint8_t> obs);
  std::optional<nes::MissingStateField> reset_lanes_masked(const ResetRequest& request);
  std::optional<nes::MissingStateField> reset_lanes_mixed(const ResetRequest& request);

  // -- RGB capture (env_rgb_capture.cpp) --
  // With RGB capture on: capture buffer 0 of every selected lane = its current frame.
  void refresh_rgb_frames(std::span<const uint8_t> selection);
  // Switches RGB capture on (once): grows every scratch buffer by the two
  // capture buffers and draws every lane's current frame into buffer 0.
  void enable_rgb_capture();
  // Capture buffer 0 of a lane (planar RGB 240 x 224); capture must be on.
  const uint8_t* capture_frame(size_t lane) const;

  // -- profiling (env_profiler.cpp) --
  // Zeroed records for the environment and every lane (also when already on).
  void enable_profiler();
  // Zeroes every record while profiling is on; nothing while it is off.
  void reset_profiler();
  // Drops every record.
  void disable_profiler();
  // The JSON report of the environment record merged with every lane record,
  // or the refusal while profiling is off. No record changes.
  std::variant<std::string, ProfilerNotEnabled> profiler_report(uint64_t top_n) const;

  // -- outputs (env_outputs.cpp) --
  void copy_info(const InfoRequest& request) const;
  void fill_extra_info(std::span<int64_t> out) const;

  // -- snapshots (lane_snapshot.cpp) --
  // Makes a snapshot of lane `lane` with the caller's observation bytes.
  LaneSnapshot snapshot_lane(size_t lane, std::span<const uint8_t> observation) const;
  // One optional snapshot per lane for the lanes `mask` selects, or the refusal
  // text ("capture_mask must select at least one lane", "cannot capture a lane
  // that is pending reset") before anything is copied.
  std::variant<std::vector<std::optional<LaneSnapshot>>, std::string> capture_snapshots(
      std::span<const uint8_t> obs, std::span<const uint8_t> mask) const;
};

// Columns of the extra-info output for validated `ids`: the sum of their
// descriptor counts. An id outside the table is an internal defect.
uint64_t extra_info_width_of(std::span<const uint8_t> ids);

// The state catalog from the constructor's data and names (names may be
// empty), or the refusal text.
std::variant<std::vector<CatalogEntry>, std::string> build_state_catalog(
    std::vector<std::vector<uint8_t>> data, std::vector<std::string> names);

}  // namespace vec
