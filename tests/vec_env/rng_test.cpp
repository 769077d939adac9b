// Lane random numbers: the generator, the seed rules, the no-op count rule and
// frames, and the sticky-action choice.
#include <gtest/gtest.h>

#include <limits>

#include "env_fixture.h"
#include "lane_rng.h"

namespace {

using env_fixture::make_env;
using env_fixture::small_config;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(LaneRng, ThreeDrawsFromStateOneAndTheNoopCount) {
  uint64_t state = 1;
  EXPECT_EQ(vec::draw_lane_random(state), 1082269761ULL);
  EXPECT_EQ(state, 1082269761ULL);
  EXPECT_EQ(vec::draw_lane_random(state), 1152992998833853505ULL);
  EXPECT_EQ(vec::draw_lane_random(state), 11177516664432764457ULL);

  uint64_t s = 1;
  EXPECT_EQ(vec::draw_noop_count(s, 30), 22u);
  EXPECT_EQ(s, 1082269761ULL);
  // Bounds 0 and 1 never draw.
  for (int64_t bound : {0, 1}) {
    uint64_t t = 5;
    EXPECT_EQ(vec::draw_noop_count(t, bound), static_cast<uint64_t>(bound));
    EXPECT_EQ(t, 5u);
  }
}

TEST(LaneRng, SeedRules) {
  EXPECT_EQ(vec::explicit_seed_state(0, 0), 1u);
  EXPECT_EQ(vec::explicit_seed_state(0, 2), 2u);
  EXPECT_EQ(vec::explicit_seed_state(kMax, 0), kMax);
  EXPECT_EQ(vec::explicit_seed_state(kMax, 1), 1u);
  EXPECT_EQ(vec::explicit_seed_state(kMax, 3), 2u);
  EXPECT_EQ(vec::reset_seed_state(0), 1u);
  EXPECT_EQ(vec::reset_seed_state(7), 7u);
  EXPECT_EQ(vec::clock_seed_state(-1, 5), 0u);
  EXPECT_EQ(vec::clock_seed_state(2, 7), 2000000007ULL ^ vec::CLOCK_SEED_MIX);
  EXPECT_EQ(vec::construction_seed_state(41, 1), 42u);
  EXPECT_EQ(vec::construction_seed_state(kMax, 0), kMax);
}

// Only the lane whose seed sum is 0 reads the clock.
TEST(LaneRng, ConstructionSeedsTakeTheClockOnlyForTheLaneWhoseSumIsZero) {
  vec::EnvConfig c = small_config(4);
  auto a = make_env(c, {}, 0);
  auto b = make_env(c, {}, 0);
  EXPECT_EQ(std::vector<uint64_t>(a.rng_states.begin() + 1, a.rng_states.end()), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(std::vector<uint64_t>(b.rng_states.begin() + 1, b.rng_states.end()), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_NE(a.rng_states[0], 0u);
  EXPECT_NE(a.rng_states[0], b.rng_states[0]);

  auto w = make_env(small_config(2), {}, kMax);
  EXPECT_EQ(w.rng_states[0], kMax);
  EXPECT_NE(w.rng_states[1], 0u);
  EXPECT_NE(w.rng_states[1], 1u);  // from the clock, not the explicit rule

  // The seed method never reads the clock.
  a.reseed(0);
  EXPECT_EQ(a.rng_states, (std::vector<uint64_t>{1, 1, 2, 3}));
  a.reseed(kMax);
  EXPECT_EQ(a.rng_states, (std::vector<uint64_t>{kMax, 1, 1, 2}));
}

TEST(LaneRng, StickyActions) {
  vec::EnvConfig c = small_config(1);
  c.sticky_action_prob = 0.5;
  auto env = make_env(c);
  env.rng_states[0] = 1;
  env.last_actions[0] = 9;
  std::vector<uint8_t> chosen(1);
  // u is about 5.9e-11, 0.0625 and 0.606: repeat, repeat, new.
  const uint8_t given[3] = {1, 2, 3};
  const uint8_t expected[3] = {9, 9, 3};
  for (int k = 0; k < 3; ++k) {
    env.apply_sticky_actions(std::span<const uint8_t>(&given[k], 1), chosen);
    EXPECT_EQ(chosen[0], expected[k]) << k;
    EXPECT_EQ(env.last_actions[0], expected[k]) << k;
  }
  EXPECT_EQ(env.rng_states[0], 11177516664432764457ULL);

  env.config.sticky_action_prob = 1.0;  // always repeats, still draws
  const uint64_t before = env.rng_states[0];
  env.apply_sticky_actions(std::span<const uint8_t>(&given[0], 1), chosen);
  EXPECT_EQ(chosen[0], 3);
  EXPECT_NE(env.rng_states[0], before);

  env.config.sticky_action_prob = 0.0;  // takes the given actions, no draw
  const uint64_t held = env.rng_states[0];
  env.apply_sticky_actions(std::span<const uint8_t>(&given[1], 1), chosen);
  EXPECT_EQ(chosen[0], 2);
  EXPECT_EQ(env.last_actions[0], 2);
  EXPECT_EQ(env.rng_states[0], held);
}

// Construction draws once per lane for the no-op count when the bound is 2 or
// more, and runs that many frames.
TEST(LaneRng, ConstructionNoopFrames) {
  vec::EnvConfig c = small_config(2);
  c.noop_reset_max = 30;
  auto env = make_env(c, {}, 1);
  EXPECT_EQ(env.last_noop_reset_counts[0], 22u);
  EXPECT_EQ(env.rng_states[0], 1082269761ULL);
  uint64_t s = 2;
  EXPECT_EQ(env.last_noop_reset_counts[1], vec::draw_noop_count(s, 30));
  EXPECT_EQ(env.rng_states[1], s);

  game::GameMachine ref = env_fixture::running_machine(22, 0);
  EXPECT_TRUE(env_fixture::same_machine(env.lanes[0], ref));

  c.noop_reset_max = 1;
  auto one = make_env(c, {}, 5);
  EXPECT_EQ(one.last_noop_reset_counts, (std::vector<uint64_t>{1, 1}));
  EXPECT_EQ(one.rng_states, (std::vector<uint64_t>{5, 6}));
  EXPECT_TRUE(env_fixture::same_machine(one.lanes[0], env_fixture::running_machine(1, 0)));
}

}  // namespace
