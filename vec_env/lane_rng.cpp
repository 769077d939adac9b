// Lane random numbers, seeding, no-op frames, the one-lane start-state reset and
// the sticky-action choice of a step.
#include "lane_rng.h"

#include <algorithm>
#include <ctime>

#include "internal_defect.h"
#include "korva_vec_env.h"

namespace vec {

// Joins both parts into one nanosecond count before mixing: 2 s and 5 ns give 2000000005. A time
// before the epoch gives 0, which construction_seed_state turns into 1.
uint64_t clock_seed_state(int64_t seconds, int64_t nanoseconds) {
  if (seconds < 0) return 0;
  const uint64_t ns = static_cast<uint64_t>(seconds) * 1000000000ULL + static_cast<uint64_t>(nanoseconds);
  return ns ^ CLOCK_SEED_MIX;
}

// The result is never 0. The sum wraps, so the largest 64-bit seed with lane 1 also gives 0 and
// falls back to the clock.
uint64_t construction_seed_state(uint64_t seed, uint64_t lane) {
  uint64_t x = seed + lane;
  if (x == 0) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    x = clock_seed_state(static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec));
  }
  return x == 0 ? 1 : x;
}

// The result lies in 1..noop_reset_max, or is 0 when no-ops are off. With a maximum of 30, a draw
// of 64 gives 64 % 30 + 1 = 5. Maxima up to 1 leave the state untouched.
uint64_t draw_noop_count(uint64_t& state, int64_t noop_reset_max) {
  if (noop_reset_max <= 0) return 0;
  if (noop_reset_max == 1) return 1;
  return draw_lane_random(state) % static_cast<uint64_t>(noop_reset_max) + 1;
}

// Stops early once the game is done, so the reported count can exceed the frames actually run.
void run_noop_frames(game::GameMachine& machine, uint64_t count) {
  for (uint64_t k = 0; k < count && !machine.done; ++k) machine.step_frame(0);
}

std::optional<nes::MissingStateField> start_lane(game::GameMachine& machine, uint64_t& rng_state,
                                                 const std::optional<uint64_t>& seed,
                                                 std::span<const CatalogEntry> catalog, int32_t state_index,
                                                 int64_t noop_reset_max, LaneStart& start) {
  // The seed is applied first, so that the no-op draw below already depends on it.
  if (seed) rng_state = reset_seed_state(*seed);
  if (!catalog.empty()) {
    defect_unless(state_index >= 0 && static_cast<size_t>(state_index) < catalog.size(),
                  "reset state index outside the catalog");
    if (auto missing = machine.load_catalog_state(catalog[static_cast<size_t>(state_index)].data)) {
      return missing;
    }
    start.active_state_index = state_index;
  } else {
    machine.power_on();
    machine.run_frame(0);  // the settling frame, through the lane's hook sites
    machine.refresh_game_info();
    start.active_state_index = -1;
  }
  start.noop_count = draw_noop_count(rng_state, noop_reset_max);
  run_noop_frames(machine, start.noop_count);
  return std::nullopt;
}

void KorvaVecEnv::apply_sticky_actions(std::span<const uint8_t> actions, std::span<uint8_t> chosen) {
  const size_t n = lanes.size();
  defect_unless(actions.size() >= n && chosen.size() >= n && last_actions.size() == n && rng_states.size() == n,
                "sticky actions: lane vectors of the wrong length");
  const double p = config.sticky_action_prob;
  // Written as a negation so that a NaN probability also lands here. No random number is drawn, so
  // the lanes' states do not move.
  if (!(p > 0.0)) {
    std::copy_n(actions.begin(), n, chosen.begin());
    std::copy_n(actions.begin(), n, last_actions.begin());
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = draw_lane_random(rng_states[i]);
    // The top 53 bits scaled by 2^-53 give u in [0, 1), so p = 1 always repeats. For x = 2^63, u
    // is 0.5, and p = 0.25 takes the new action.
    const double u = static_cast<double>(x >> 11) * 0x1.0p-53;
    const uint8_t action = p > u ? last_actions[i] : actions[i];
    // Stores the action chosen, not the one requested, so one action can be repeated over several
    // steps.
    last_actions[i] = action;
    chosen[i] = action;
  }
}

void KorvaVecEnv::reseed(uint64_t seed) {
  for (size_t i = 0; i < rng_states.size(); ++i) rng_states[i] = explicit_seed_state(seed, i);
}

}  // namespace vec
