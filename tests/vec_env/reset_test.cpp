// Masked and mixed resets: what a reset lane becomes, what the others keep, the
// pending flags, restores from snapshots, and a mixed reset that fails.
#include <gtest/gtest.h>

#include <algorithm>

#include "env_fixture.h"
#include "lane_rng.h"
#include "observation_frames.h"

namespace {

using env_fixture::Bytes;
using env_fixture::make_env;
using env_fixture::same_machine;
using env_fixture::small_config;
using env_fixture::StepArrays;

// Drives small multi-lane environments through reset_all, reset_lanes_masked and
// reset_lanes_mixed, then compares the outcome with something worked out apart from the reset: a
// machine loaded and stepped by hand, a copy of the environment taken before the call, or a twin
// that took the other reset path. A StepArrays holds the actions, observations and results that
// belong to one environment, so the two have to be used together. A reset returns an optional
// error, so has_value() being false is success. Steps advance the lanes together, which is why
// copies are taken at exact points in each test.
constexpr uint8_t RUN_RIGHT = 0x82;

// The two entries come from machines built with different arguments, 30 and 520, so that a lane
// loaded from the wrong index can be told apart from its reference. Entry 0 is the one reset_all
// loads.
std::vector<vec::CatalogEntry> two_entry_catalog() {
  return env_fixture::catalog_of({env_fixture::entry_from_machine(env_fixture::running_machine(30, RUN_RIGHT)),
                                  env_fixture::entry_from_machine(env_fixture::running_machine(520, RUN_RIGHT))});
}

void run_steps(vec::KorvaVecEnv& env, StepArrays& a, int steps, uint8_t action) {
  std::fill(a.actions.begin(), a.actions.end(), action);
  for (int s = 0; s < steps; ++s) env.step_lanes(a.request());
}

// Makes `lane` end at its next frame and steps once, so that it is pending.
void end_lane(vec::KorvaVecEnv& env, StepArrays& a, size_t lane) {
  // Writing the RAM byte does not end the lane by itself; the game notices it during a frame, so
  // the step below is needed before the pending flag can be set.
  env.lanes[lane].core.ram[game::RAM_LIVES] = game::LIVES_GAME_OVER;
  // This steps every lane, so another lane prepared in the same way beforehand ends in this very
  // step.
  run_steps(env, a, 1, 0);
  ASSERT_EQ(env.pending_reset[lane], 1);
}

// Copies the lane out of both places it lives in: machine and bookkeeping from env, observation
// stack from a. The bytes are copied because later steps write new observations into the same
// array. Call it before the next step or reset, or the parts no longer belong to one moment.
vec::LaneSnapshot snapshot_of(const vec::KorvaVecEnv& env, StepArrays& a, size_t lane) {
  auto obs = a.lane_obs(env.config, lane);
  return vec::LaneSnapshot{env.lanes[lane], Bytes(obs.begin(), obs.end()), env.rng_states[lane],
                           env.active_state_indices[lane], env.last_actions[lane]};
}

// Draws the machine's current picture through the library's own slot drawing, with the
// environment's config and area plan, into fresh buffers. It gives the expected content of one
// stack slot without reading the observation under test.
Bytes slot_of(const vec::KorvaVecEnv& env, const game::GameMachine& m) {
  Bytes scratch(env.scratch_size), slot(env.config.slot_bytes());
  vec::draw_current_slot(env.config, env.area_plan, m, scratch.data(), scratch.size(), slot.data(), slot.size());
  return slot;
}

// A reset lane has no earlier frames to show, so its whole stack is expected to repeat one
// picture. Slot s starts at byte s * slot.size() of the lane's observation.
void expect_all_slots(const vec::KorvaVecEnv& env, StepArrays& a, size_t lane, const Bytes& slot) {
  auto obs = a.lane_obs(env.config, lane);
  for (size_t s = 0; s < env.config.frame_stack; ++s) {
    EXPECT_TRUE(std::equal(slot.begin(), slot.end(), obs.begin() + s * slot.size())) << "lane " << lane << " slot " << s;
  }
}

TEST(Reset, MaskedResetOfOneLaneLeavesTheOthersAlone) {
  vec::EnvConfig c = small_config(3);
  c.noop_reset_max = 5;
  auto env = make_env(c, two_entry_catalog(), 3);
  StepArrays a(c);
  ASSERT_FALSE(env.reset_all(a.obs).has_value());
  // Running with a nonzero action first makes the later checks tell something: last_actions must
  // fall back to 0 in the reset lane and stay RUN_RIGHT in the others.
  run_steps(env, a, 5, RUN_RIGHT);
  const vec::KorvaVecEnv before = env;
  const Bytes obs_before = a.obs;

  const Bytes mask{0, 1, 0};
  const std::vector<int32_t> indices{0, 1, 0};
  const std::vector<std::optional<uint64_t>> seeds{std::nullopt, 7, std::nullopt};
  ASSERT_FALSE(env.reset_lanes_masked({a.obs, mask, indices, seeds, {}}).has_value());

  // Repeats the draw that the reset makes from seed 7. draw_noop_count advances state in place, so
  // afterwards state is also the value expected in rng_states[1].
  uint64_t state = 7;
  const uint64_t count = vec::draw_noop_count(state, 5);
  // The reference starts from lane 1 as it was before the reset, not from a new machine, so
  // anything the catalog load leaves as it was is the same on both sides.
  game::GameMachine ref = before.lanes[1];
  ASSERT_FALSE(ref.load_catalog_state(env.state_catalog[1].data).has_value());
  for (uint64_t k = 0; k < count; ++k) ref.step_frame(0);
  EXPECT_TRUE(same_machine(env.lanes[1], ref));
  EXPECT_EQ(env.rng_states[1], state);
  EXPECT_EQ(env.active_state_indices[1], 1);
  EXPECT_EQ(env.last_actions[1], 0);
  EXPECT_EQ(env.last_noop_reset_counts[1], count);
  // The expected picture comes from the machine after its no-op frames, so the stack must be
  // filled after those frames have run, not straight after the load.
  expect_all_slots(env, a, 1, slot_of(env, env.lanes[1]));

  for (size_t lane : {0, 2}) {
    EXPECT_TRUE(same_machine(env.lanes[lane], before.lanes[lane]));
    EXPECT_EQ(env.rng_states[lane], before.rng_states[lane]);
    EXPECT_EQ(env.last_actions[lane], RUN_RIGHT);
    const size_t len = c.lane_obs_len();
    EXPECT_TRUE(std::equal(obs_before.begin() + lane * len, obs_before.begin() + (lane + 1) * len,
                           a.obs.begin() + lane * len));
  }
}

TEST(Reset, WithoutSeedAndABoundOfZeroOrOneTheRandomStateStays) {
  for (int64_t bound : {0, 1}) {
    vec::EnvConfig c = small_config(2);
    c.noop_reset_max = bound;
    auto env = make_env(c, {}, 9);
    StepArrays a(c);
    ASSERT_FALSE(env.reset_all(a.obs).has_value());
    // Base seed 9 gives lane 0 the state 9 and lane 1 the state 10. Bounds 0 and 1 leave a single
    // possible count, so reset_all takes no draw and both values are unchanged.
    EXPECT_EQ(env.rng_states, (std::vector<uint64_t>{9, 10}));
    EXPECT_EQ(env.last_noop_reset_counts, (std::vector<uint64_t>(2, static_cast<uint64_t>(bound))));
    EXPECT_EQ(env.active_state_indices, (std::vector<int32_t>{-1, -1}));
    const Bytes mask{1, 0};
    const std::vector<int32_t> indices{-1, -1};
    // Lane 0 gets an explicit seed of 0, which is not the same as no seed: its state becomes 1.
    // Lane 1 is outside the mask and keeps 10.
    const std::vector<std::optional<uint64_t>> seeds{0, std::nullopt};
    ASSERT_FALSE(env.reset_lanes_masked({a.obs, mask, indices, seeds, {}}).has_value());
    EXPECT_EQ(env.rng_states, (std::vector<uint64_t>{1, 10})) << "a reset seed of 0 gives 1";
  }
}

TEST(Reset, PendingFlagsFollowTheLanesStillPending) {
  vec::EnvConfig c = small_config(3);
  auto env = make_env(c);
  StepArrays a(c);
  // Lane 0 is only prepared here; the single step inside end_lane then ends lanes 0 and 2
  // together.
  env.lanes[0].core.ram[game::RAM_LIVES] = game::LIVES_GAME_OVER;
  end_lane(env, a, 2);
  EXPECT_EQ(env.pending_reset, (std::vector<uint8_t>{1, 0, 1}));
  const std::vector<int32_t> indices(3, -1);
  // Only lane 0 is reset, so the summary flag any_pending_reset must stay true for lane 2. It may
  // drop only when the last pending lane is reset, which the mixed call below does. Empty seeds
  // and snapshots mean that no lane has one.
  ASSERT_FALSE(env.reset_lanes_masked({a.obs, Bytes{1, 0, 0}, indices, {}, {}}).has_value());
  EXPECT_EQ(env.pending_reset, (std::vector<uint8_t>{0, 0, 1}));
  EXPECT_TRUE(env.any_pending_reset);
  ASSERT_FALSE(env.reset_lanes_mixed({a.obs, Bytes{0, 0, 1}, indices, {}, {}}).has_value());
  EXPECT_EQ(env.pending_reset, (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_FALSE(env.any_pending_reset);
}

TEST(Reset, ResetAllReloadsEntryZeroEverywhere) {
  vec::EnvConfig c = small_config(2);
  auto env = make_env(c, two_entry_catalog());
  StepArrays a(c);
  // Both lanes are moved to entry 1 first, so that index 0 at the end can only come from
  // reset_all.
  const std::vector<int32_t> indices{1, 1};
  ASSERT_FALSE(env.reset_lanes_masked({a.obs, Bytes{1, 1}, indices, {}, {}}).has_value());
  EXPECT_EQ(env.active_state_indices, (std::vector<int32_t>{1, 1}));
  run_steps(env, a, 3, RUN_RIGHT);
  game::GameMachine ref = env.lanes[0];
  ASSERT_FALSE(env.reset_all(a.obs).has_value());
  ASSERT_FALSE(ref.load_catalog_state(env.state_catalog[0].data).has_value());
  EXPECT_EQ(env.active_state_indices, (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(env.last_actions, (Bytes{0, 0}));
  EXPECT_TRUE(same_machine(env.lanes[0], ref));
  expect_all_slots(env, a, 0, slot_of(env, ref));
}

// Two environments with the same history: a mixed reset without snapshots and
// a masked reset with the same arguments leave the same state and arrays.
TEST(Reset, MixedWithoutSnapshotsEqualsMasked) {
  vec::EnvConfig c = small_config(5);
  c.noop_reset_max = 7;
  c.frame_maxpool = true;
  c.thread_count = 2;
  auto masked = make_env(c, two_entry_catalog(), 11);
  StepArrays am(c);
  ASSERT_FALSE(masked.reset_all(am.obs).has_value());
  masked.enable_rgb_capture();
  run_steps(masked, am, 4, RUN_RIGHT);
  // The twin is copied after capture is enabled and the steps are done, so both start with equal
  // buffers, random states and history.
  vec::KorvaVecEnv mixed = masked;
  StepArrays ax = am;

  // Lane 1 is masked out but still has an index and a seed of 3; both resets must ignore them. The
  // masked lanes cover no seed, seed 0 and a large seed.
  const Bytes mask{1, 0, 1, 1, 1};
  const std::vector<int32_t> indices{1, 0, 0, 1, 0};
  const std::vector<std::optional<uint64_t>> seeds{std::nullopt, 3, 0, 12345, std::nullopt};
  ASSERT_FALSE(masked.reset_lanes_masked({am.obs, mask, indices, seeds, {}}).has_value());
  ASSERT_FALSE(mixed.reset_lanes_mixed({ax.obs, mask, indices, seeds, {}}).has_value());
  env_fixture::expect_same_env(masked, mixed, "after the resets");
  EXPECT_EQ(am.obs, ax.obs);
  // Stepping on brings out differences in state that the direct comparison might not show, since
  // they would spread into later frames.
  run_steps(masked, am, 2, RUN_RIGHT);
  run_steps(mixed, ax, 2, RUN_RIGHT);
  env_fixture::expect_same_env(masked, mixed, "after two more steps");
  EXPECT_EQ(am.obs, ax.obs);
}

// A catalog entry that fails in the plan of a later lane: the mixed reset
// changes nothing; the masked reset keeps the lanes reset before the failure
// and skips the refill.
TEST(Reset, FailureInTheMixedPlanChangesNothing) {
  vec::EnvConfig c = small_config(3);
  c.noop_reset_max = 4;
  auto env = make_env(c, two_entry_catalog(), 5);
  StepArrays a(c);
  ASSERT_FALSE(env.reset_all(a.obs).has_value());
  env.enable_rgb_capture();
  run_steps(env, a, 6, RUN_RIGHT);
  // Entry 1 now fails to load with the error "RAM". It is replaced before the copy below, so the
  // catalogs agree in the comparison.
  env.state_catalog[1].data = env_fixture::entry_from_machine(env.lanes[2], false);
  const vec::KorvaVecEnv before = env;
  const Bytes obs_before = a.obs;

  const Bytes mask{1, 0, 1};
  // Lane 0 uses the good entry 0 and lane 2 the bad entry 1, so the failure comes after lane 0 has
  // been worked out.
  const std::vector<int32_t> indices{0, 0, 1};
  const std::vector<std::optional<uint64_t>> seeds{4, std::nullopt, 4};
  auto failed = env.reset_lanes_mixed({a.obs, mask, indices, seeds, {}});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->name, "RAM");
  env_fixture::expect_same_env(env, before, "after the failed mixed reset");
  EXPECT_EQ(a.obs, obs_before);

  failed = env.reset_lanes_masked({a.obs, mask, indices, seeds, {}});
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(same_machine(env.lanes[0], before.lanes[0]));
  EXPECT_EQ(env.active_state_indices[0], 0);
  EXPECT_TRUE(same_machine(env.lanes[2], before.lanes[2]));
  // The state is exactly the seed, 4, so no no-op count was drawn: the load comes between seeding
  // and drawing.
  EXPECT_EQ(env.rng_states[2], 4u) << "the seed was applied before the load failed";
  EXPECT_EQ(a.obs, obs_before) << "no refill after a failure";
}

// A snapshot taken from lane 3 restores lane 5: machine, observation stack,
// random state, active index and last action as at capture, no-op count 0,
// and capture buffer 0 drawn from the restored machine.
TEST(Reset, SnapshotRestoresAnotherLane) {
  vec::EnvConfig c = small_config(6);
  c.sticky_action_prob = 0.25;
  c.noop_reset_max = 3;
  auto env = make_env(c, two_entry_catalog(), 21);
  StepArrays a(c);
  ASSERT_FALSE(env.reset_all(a.obs).has_value());
  env.enable_rgb_capture();
  const std::vector<int32_t> to_one(6, 1);
  // Puts lane 3 alone on entry 1, so that the index restored into lane 5 differs from the 0 it
  // had.
  ASSERT_FALSE(env.reset_lanes_masked({a.obs, Bytes{0, 0, 0, 1, 0, 0}, to_one, {}, {}}).has_value());
  run_steps(env, a, 7, RUN_RIGHT);
  const vec::LaneSnapshot snap = snapshot_of(env, a, 3);
  ASSERT_EQ(snap.active_state_index, 1);
  // Moves the environment on after the capture, so a restore that read lane 3's live state instead
  // of the snapshot would be noticed.
  run_steps(env, a, 5, 0);

  std::vector<const vec::LaneSnapshot*> snapshots(6, nullptr);
  // The list holds plain pointers, one per lane, with null for no snapshot; snap has to outlive
  // the reset call.
  snapshots[5] = &snap;
  // Lane 5 asks for index -1, yet ends with 1: the snapshot's own index wins over the argument.
  const std::vector<int32_t> indices{0, 0, 0, 0, 0, -1};
  ASSERT_FALSE(env.reset_lanes_mixed({a.obs, Bytes{0, 0, 0, 0, 0, 1}, indices, {}, snapshots}).has_value());
  EXPECT_TRUE(same_machine(env.lanes[5], snap.machine));
  auto obs5 = a.lane_obs(c, 5);
  EXPECT_TRUE(std::equal(snap.observation.begin(), snap.observation.end(), obs5.begin()));
  EXPECT_EQ(env.rng_states[5], snap.rng_state);
  EXPECT_EQ(env.active_state_indices[5], 1);
  EXPECT_EQ(env.last_actions[5], snap.last_action);
  EXPECT_EQ(env.last_noop_reset_counts[5], 0u);
  Bytes frame(vec::RGB_FRAME_BYTES);
  snap.machine.core.ppu.render_rgb(frame.data(), frame.size(), 8, 8, 240, 224, true);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), env.capture_frame(5)));
}

// A snapshot of a lane that ended brings the lane back done: not pending after
// the reset, terminated at the next step.
TEST(Reset, SnapshotOfAnEndedLane) {
  vec::EnvConfig c = small_config(2);
  auto env = make_env(c);
  StepArrays a(c);
  end_lane(env, a, 0);
  const vec::LaneSnapshot snap = snapshot_of(env, a, 0);
  ASSERT_TRUE(snap.machine.done);
  std::vector<const vec::LaneSnapshot*> snapshots{&snap, nullptr};
  const std::vector<int32_t> indices{-1, -1};
  ASSERT_FALSE(env.reset_lanes_mixed({a.obs, Bytes{1, 0}, indices, {}, snapshots}).has_value());
  EXPECT_FALSE(env.any_pending_reset);
  // The restored machine is still done, so one step reports termination again with reward 0 and
  // sets the pending flag once more.
  run_steps(env, a, 1, 0);
  EXPECT_EQ(a.terminated[0], 1);
  EXPECT_EQ(a.rewards[0], 0.0f);
  EXPECT_EQ(env.pending_reset, (Bytes{1, 0}));
}

}  // namespace
