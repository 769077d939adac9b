// Lane random numbers: the xorshift64 generator every lane draws from, the
// rules that set a lane's state, the no-op count after a reset and the no-op
// frames, and the one-lane reset to a start state that resets and construction
// share. Every draw runs on one thread in lane order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "chunked_state.h"
#include "game_machine.h"

namespace vec {

struct CatalogEntry;

constexpr uint64_t CLOCK_SEED_MIX = 0x9e3779b97f4a7c15ULL;

// One draw: xorshift64 with the triple (13, 7, 17). The state becomes the value drawn.
inline uint64_t draw_lane_random(uint64_t& state) {
  uint64_t x = state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  state = x;
  return x;
}

// The clock-derived state of the construction rule from a wall-clock reading:
// (seconds x 10^9 + nanoseconds, wrapping) XOR the mix constant, or 0 for a
// reading before the epoch.
uint64_t clock_seed_state(int64_t seconds, int64_t nanoseconds);

// The construction rule for lane `lane` and the constructor's seed: seed + lane
// (wrapping); only when that is 0 the wall clock is read; 0 becomes 1.
uint64_t construction_seed_state(uint64_t seed, uint64_t lane);

// The seed method's rule: seed + lane (wrapping), 0 becomes 1. No clock.
inline uint64_t explicit_seed_state(uint64_t seed, uint64_t lane) {
  const uint64_t x = seed + lane;
  return x == 0 ? 1 : x;
}

// A reset seed: the seed itself, 1 in place of 0.
inline uint64_t reset_seed_state(uint64_t seed) { return seed == 0 ? 1 : seed; }

// The no-op count after a reset: 0 or 1 without a draw for a bound of 0 or 1,
// else one draw x and (x mod bound) + 1.
uint64_t draw_noop_count(uint64_t& state, int64_t noop_reset_max);

// Up to `count` frames of action 0, stopping once the lane is done.
void run_noop_frames(game::GameMachine& machine, uint64_t count);

// What the one-lane reset leaves in the lane's bookkeeping.
struct LaneStart {
  int32_t active_state_index = -1;
  uint64_t noop_count = 0;
};

// Resets one lane to a start state: the reset seed (when given) replaces the
// state, then catalog entry `state_index` is loaded (or, with an empty catalog,
// the lane is powered on, settled by one frame of action 0 through its hook
// sites and its game values read), then the no-op count is drawn and the no-op
// frames run. On a catalog entry that lacks a chunk the machine is unchanged and
// the field is returned.
std::optional<nes::MissingStateField> start_lane(game::GameMachine& machine, uint64_t& rng_state,
                                                 const std::optional<uint64_t>& seed,
                                                 std::span<const CatalogEntry> catalog, int32_t state_index,
                                                 int64_t noop_reset_max, LaneStart& start);

}  // namespace vec
