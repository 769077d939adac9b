// Resets of selected lanes to a start state: the masked reset works in place;
// the mixed reset plans every lane on copies first and commits only when every
// plan succeeded.
#include <algorithm>
#include <cstring>

#include "internal_defect.h"
#include "korva_vec_env.h"
#include "lane_rng.h"
#include "observation_frames.h"

namespace vec {

namespace {

// The per-lane arrays must match the lane count exactly, while the observation array may be
// longer. Empty seeds or snapshots mean that no lane has one.
void check_reset_request(const KorvaVecEnv& env, const ResetRequest& request, bool mixed) {
  const size_t n = env.config.num_envs;
  defect_unless(env.lanes.size() == n && env.rng_states.size() == n && env.pending_reset.size() == n &&
                    env.active_state_indices.size() == n && env.last_actions.size() == n &&
                    env.last_noop_reset_counts.size() == n && env.scratch_buffers.size() == n,
                "reset: lane vectors of the wrong length");
  defect_unless(request.obs.size() >= env.config.obs_array_len(), "reset: observation array too short");
  defect_unless(request.reset_mask.size() == n, "reset: mask of the wrong length");
  // Without a catalog the indices may have any length, because state_index_of then returns -1
  // without reading them.
  defect_unless(env.state_catalog.empty() || request.state_indices.size() == n,
                "reset: state indices of the wrong length");
  defect_unless(request.seeds.empty() || request.seeds.size() == n, "reset: seeds of the wrong length");
  if (mixed) defect_unless(request.snapshots.empty() || request.snapshots.size() == n,
                           "reset: snapshot requests of the wrong length");
}

// Returns a reference, so the "no seed" value has to be a static that outlives the call. An entry
// may itself be empty, which leaves that lane's random state running on.
const std::optional<uint64_t>& seed_of(const ResetRequest& request, size_t i) {
  static const std::optional<uint64_t> none;
  return request.seeds.empty() ? none : request.seeds[i];
}

int32_t state_index_of(const KorvaVecEnv& env, const ResetRequest& request, size_t i) {
  return env.state_catalog.empty() ? -1 : request.state_indices[i];
}

// Replaces a lane's machine with a planned one. A planned machine is a copy and
// has no cached band; the lane's own band buffer moves over marked stale (no
// key has zero rows), so the next fused draw refills it in place instead of
// allocating during a step.
void commit_machine(game::GameMachine& lane, game::GameMachine&& planned) {
  // The band must be taken out before the assignment below, which replaces the lane's whole
  // machine, cache included.
  std::vector<uint8_t> band = std::move(lane.core.ppu.background_cache.frame);
  lane = std::move(planned);
  nes::BackgroundCache& cache = lane.core.ppu.background_cache;
  // The old buffer goes back only if the planned machine brought no band of its own and the old
  // one has the full size; a lane that had no band yet stays without one.
  if (cache.frame.empty() && band.size() == nes::BAND_BYTES) {
    cache.frame = std::move(band);
    cache.key.rows = 0;
  }
}

// Scans every lane, since a partial reset can leave others waiting: with flags 1, 1, 0 and only
// lane 0 reset, they become 0, 1, 0 and the result is still true.
void update_any_pending(KorvaVecEnv& env) {
  env.any_pending_reset =
      std::any_of(env.pending_reset.begin(), env.pending_reset.end(), [](uint8_t p) { return p != 0; });
}

}  // namespace

// Seeds stay empty, so every lane continues its own random sequence and repeated calls can draw
// different no-op counts.
std::optional<nes::MissingStateField> KorvaVecEnv::reset_all(std::span<uint8_t> obs) {
  ResetRequest request;
  request.obs = obs;
  request.reset_mask = all_lanes_mask;
  request.state_indices = all_lanes_state_indices;
  return reset_lanes_masked(request);
}

// Lanes restart directly in the environment, so a missing field ends the call with the earlier
// selected lanes already restarted and no observation redrawn. The mixed reset avoids this at the
// price of a machine copy per selected lane.
std::optional<nes::MissingStateField> KorvaVecEnv::reset_lanes_masked(const ResetRequest& request) {
  check_reset_request(*this, request, false);
  const size_t n = config.num_envs;
  size_t selected = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!request.reset_mask[i]) continue;
    ++selected;
    LaneStart start;
    if (auto missing = start_lane(lanes[i], rng_states[i], seed_of(request, i), state_catalog,
                                  state_index_of(*this, request, i), config.noop_reset_max, start)) {
      return missing;
    }
    active_state_indices[i] = start.active_state_index;
    last_actions[i] = 0;
    last_noop_reset_counts[i] = start.noop_count;
    pending_reset[i] = 0;
  }
  // Drawing waits until all selected lanes have restarted; the number selected, not the lane
  // total, decides whether it runs in parallel.
  fill_reset_observations(config, area_plan, lanes, scratch_buffers, request.obs, request.reset_mask,
                          config.parallel_for_lanes(selected));
  refresh_rgb_frames(request.reset_mask);
  update_any_pending(*this);
  return std::nullopt;
}

std::optional<nes::MissingStateField> KorvaVecEnv::reset_lanes_mixed(const ResetRequest& request) {
  check_reset_request(*this, request, true);
  const size_t n = config.num_envs;
  const size_t lane_len = config.lane_obs_len();

  // Plan: nothing of the environment changes here.
  std::vector<std::optional<LaneResetPlan>> plans(n);
  for (size_t i = 0; i < n; ++i) {
    if (!request.reset_mask[i]) continue;
    // A snapshot takes precedence: the lane's seed and state index are then not read, and no no-op
    // frames run.
    const LaneSnapshot* snapshot = request.snapshots.empty() ? nullptr : request.snapshots[i];
    if (snapshot) {
      // Checked while planning, so a snapshot of the wrong length is refused before any lane has
      // changed.
      defect_unless(snapshot->observation.size() == lane_len, "reset: snapshot observation of the wrong length");
      // The plan owns a copy, which the commit can move from; the caller's snapshot stays intact
      // and may serve several lanes in one request.
      plans[i].emplace(LaneResetPlan{LaneSnapshot(*snapshot), 0});
      continue;
    }
    // Both the machine and the random state are local copies, so a failed load also leaves the
    // lane's random sequence where it was.
    game::GameMachine machine = lanes[i];
    uint64_t rng_state = rng_states[i];
    LaneStart start;
    if (auto missing = start_lane(machine, rng_state, seed_of(request, i), state_catalog,
                                  state_index_of(*this, request, i), config.noop_reset_max, start)) {
      return missing;
    }
    // The empty observation tells the commit loop to draw the frames; the final 0 of the snapshot
    // is the last action of a fresh start.
    plans[i].emplace(
        LaneResetPlan{LaneSnapshot{std::move(machine), {}, rng_state, start.active_state_index, 0}, start.noop_count});
  }

  // Commit, lane by lane, with the observation refill on this thread.
  const size_t slot_len = config.slot_bytes();
  for (size_t i = 0; i < n; ++i) {
    if (!plans[i]) continue;
    LaneResetPlan& plan = *plans[i];
    commit_machine(lanes[i], std::move(plan.lane.machine));
    active_state_indices[i] = plan.lane.active_state_index;
    // For a snapshot this is the action it recorded, so a sticky choice in the next step repeats
    // the right one.
    last_actions[i] = plan.lane.last_action;
    rng_states[i] = plan.lane.rng_state;
    last_noop_reset_counts[i] = plan.noop_count;
    pending_reset[i] = 0;
    uint8_t* lane_obs = request.obs.data() + i * lane_len;
    if (!plan.lane.observation.empty()) {
      defect_unless(plan.lane.observation.size() == lane_len, "reset: plan observation of the wrong length");
      std::memcpy(lane_obs, plan.lane.observation.data(), lane_len);
    } else {
      std::vector<uint8_t>& scratch = scratch_buffers[i];
      // A fresh start has no earlier frames, so every slot gets the same current frame: with a
      // stack of 4, at offsets 0, 1, 2 and 3 times slot_len.
      for (size_t s = 0; s < config.frame_stack; ++s) {
        draw_current_slot(config, area_plan, lanes[i], scratch.data(), scratch_size, lane_obs + s * slot_len,
                          slot_len);
      }
    }
  }
  // Has to follow the commit loop, because the captures are drawn from the lanes' current
  // machines.
  refresh_rgb_frames(request.reset_mask);
  update_any_pending(*this);
  return std::nullopt;
}

}  // namespace vec
