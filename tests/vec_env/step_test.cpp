// The step: frames, captures, max-pool halves, the frame-stack shift, outputs,
// pending-reset marking, the split-rule re-render, and the profiled step's
// counters against the plain step's results.
#include <gtest/gtest.h>

#include <algorithm>

#include "env_fixture.h"
#include "lane_rng.h"

namespace {

using env_fixture::Bytes;
using env_fixture::make_env;
using env_fixture::small_config;
using env_fixture::StepArrays;

constexpr uint8_t RUN_RIGHT = 0x82;  // Right and B

Bytes full_frame(const game::GameMachine& m, bool split = true) {
  Bytes out(vec::RGB_FRAME_BYTES);
  m.core.ppu.render_rgb(out.data(), out.size(), 8, 8, 240, 224, split);
  return out;
}

Bytes capture_buffer(const vec::KorvaVecEnv& env, size_t lane, int k) {
  const uint8_t* p = env.capture_frame(lane) + k * vec::RGB_FRAME_BYTES;
  return Bytes(p, p + vec::RGB_FRAME_BYTES);
}

// A catalog whose entry 0 has the player already running right (the screen
// scrolls, so frames earn rewards).
std::vector<vec::CatalogEntry> scrolling_catalog() {
  return env_fixture::catalog_of({env_fixture::entry_from_machine(env_fixture::running_machine(520, RUN_RIGHT))});
}

// A lane that ends on frame 2 of 4: frames 3 and 4 do not run, the reward
// covers two frames, the max-pool takes frames 1 and 2, and capture buffer 1
// (frame 2) is copied over buffer 0. The other lane is not marked.
TEST(Step, LaneEndingOnSecondOfFourFrames) {
  vec::EnvConfig c = small_config(2);
  c.crop_mode = vec::CROP_MODE_MASK;
  c.grayscale = false;
  c.resize_width = 240;
  c.resize_height = 224;
  c.frame_maxpool = true;
  c.frame_stack = 2;
  auto env = make_env(c, scrolling_catalog());
  StepArrays a(c);
  ASSERT_FALSE(env.reset_all(a.obs).has_value());
  env.enable_rgb_capture();
  std::fill(a.actions.begin(), a.actions.end(), RUN_RIGHT);
  env.step_lanes(a.request());
  ASSERT_FALSE(env.any_pending_reset);

  const int timer = env_fixture::time_out_timer_for(env.lanes[0], 2, RUN_RIGHT);
  ASSERT_GE(timer, 0);
  env_fixture::arm_time_out(env.lanes[0], static_cast<uint8_t>(timer));
  game::GameMachine ref = env.lanes[0];
  const Bytes newest_before(a.lane_obs(c, 0).begin() + c.slot_bytes(), a.lane_obs(c, 0).end());

  float reward = 0.0f;
  reward += ref.step_frame(RUN_RIGHT);
  const Bytes f1 = full_frame(ref);
  reward += ref.step_frame(RUN_RIGHT);
  const Bytes f2 = full_frame(ref);
  ASSERT_TRUE(ref.done);
  ASSERT_GT(reward, 0.0f);

  env.step_lanes(a.request());
  EXPECT_EQ(a.rewards[0], reward);
  EXPECT_EQ(a.terminated[0], 1);
  EXPECT_EQ(a.terminated[1], 0);
  EXPECT_EQ(a.truncated[0], 0);
  EXPECT_EQ(a.truncated[1], 0);
  EXPECT_TRUE(env_fixture::same_machine(env.lanes[0], ref));
  EXPECT_EQ(a.x_pos[0], ref.game_info.x_pos);
  EXPECT_EQ(a.lives[0], ref.game_info.lives);
  EXPECT_EQ(a.time[0], ref.game_info.time);
  EXPECT_EQ(env.pending_reset, (std::vector<uint8_t>{1, 0}));
  EXPECT_TRUE(env.any_pending_reset);

  auto lane0 = a.lane_obs(c, 0);
  EXPECT_TRUE(std::equal(newest_before.begin(), newest_before.end(), lane0.begin())) << "stack shift";
  Bytes pooled(f1.size());
  for (size_t k = 0; k < f1.size(); ++k) pooled[k] = std::max(f1[k], f2[k]);
  EXPECT_TRUE(std::equal(pooled.begin(), pooled.end(), lane0.begin() + c.slot_bytes())) << "max of frames 1 and 2";
  EXPECT_EQ(capture_buffer(env, 0, 0), f2);
  EXPECT_EQ(capture_buffer(env, 0, 1), f2);
}

// Three frames go to capture buffers 0, 1, 0 and nothing is copied.
TEST(Step, OddFrameCountLeavesTheLastCaptureInBufferZero) {
  vec::EnvConfig c = small_config(1);
  c.frame_skip = 3;
  auto env = make_env(c, scrolling_catalog());
  StepArrays a(c);
  env.enable_rgb_capture();
  game::GameMachine ref = env.lanes[0];
  a.actions[0] = RUN_RIGHT;
  env.step_lanes(a.request());
  ref.step_frame(RUN_RIGHT);
  ref.step_frame(RUN_RIGHT);
  const Bytes f2 = full_frame(ref);
  ref.step_frame(RUN_RIGHT);
  EXPECT_EQ(capture_buffer(env, 0, 0), full_frame(ref));
  EXPECT_EQ(capture_buffer(env, 0, 1), f2);
}

// A lane whose episode ended during its no-op frames: the next step's frame
// does nothing, earns 0, reports terminated, redraws the same picture and
// marks the lane pending. The count drawn is kept although fewer frames ran.
TEST(Step, LaneDoneDuringItsNoopFrames) {
  game::GameMachine dying = env_fixture::running_machine(40, RUN_RIGHT);
  dying.core.ram[game::RAM_LIVES] = game::LIVES_GAME_OVER;
  vec::EnvConfig c = small_config(1);
  c.noop_reset_max = 6;
  uint64_t seed = 1, count = 0;
  for (;; ++seed) {
    uint64_t state = seed;
    count = vec::draw_noop_count(state, 6);
    if (count >= 3) break;
  }
  auto env = make_env(c, env_fixture::catalog_of({env_fixture::entry_from_machine(dying)}), seed);
  EXPECT_EQ(env.last_noop_reset_counts[0], count);
  EXPECT_TRUE(env.lanes[0].done);
  EXPECT_EQ(env.pending_reset[0], 0);

  game::GameMachine ref = env_fixture::fresh_machine();
  ASSERT_FALSE(ref.load_catalog_state(env.state_catalog[0].data).has_value());
  ref.step_frame(0);
  EXPECT_TRUE(ref.done);
  EXPECT_TRUE(env_fixture::same_machine(env.lanes[0], ref)) << "one no-op frame ran";

  StepArrays a(c);
  ASSERT_FALSE(env.reset_all(a.obs).has_value());
  EXPECT_TRUE(env.lanes[0].done);
  ref = env.lanes[0];
  const Bytes obs_before = a.obs;
  a.actions[0] = RUN_RIGHT;
  env.step_lanes(a.request());
  EXPECT_EQ(a.rewards[0], 0.0f);
  EXPECT_EQ(a.terminated[0], 1);
  EXPECT_TRUE(env_fixture::same_machine(env.lanes[0], ref));
  EXPECT_EQ(a.obs, obs_before);
  EXPECT_EQ(env.pending_reset[0], 1);
  EXPECT_TRUE(env.any_pending_reset);
}

// A step that starts and ends with the split state ($071A = 1, $071C = $2B)
// leaves the last frame drawn without the split rule in capture buffer 0.
TEST(Step, SplitStateRedrawsTheLastCaptureWithoutTheSplitRule) {
  for (uint64_t frames : {1, 2}) {
    vec::EnvConfig c = small_config(1);
    c.frame_skip = frames;
    auto env = make_env(c, scrolling_catalog());
    StepArrays a(c);
    env.enable_rgb_capture();
    env.lanes[0].core.ram[game::RAM_XSCROLL_HI] = 1;
    env.lanes[0].core.ram[game::RAM_XSCROLL_LO] = 0x2B;
    game::GameMachine ref = env.lanes[0];
    for (uint64_t k = 0; k < frames; ++k) ref.step_frame(0);
    ASSERT_EQ(ref.core.ram[game::RAM_XSCROLL_HI], 1);
    ASSERT_EQ(ref.core.ram[game::RAM_XSCROLL_LO], 0x2B);
    ASSERT_NE(full_frame(ref, false), full_frame(ref, true)) << "the split rule shows in this state";
    env.step_lanes(a.request());
    EXPECT_EQ(capture_buffer(env, 0, 0), full_frame(ref, false)) << frames;
    EXPECT_EQ(capture_buffer(env, 0, (frames - 1) % 2), full_frame(ref, false)) << frames;
  }
}

struct ProfileCase {
  const char* name;
  bool maxpool;
  uint8_t mode;
  uint64_t crop_top, resize;
  uint64_t renders_per_step, resizes_per_step;  // with capture on, 4 frames
};

// The profiled step gives the plain step's results and counts its stages.
TEST(Step, ProfiledStepCountsStagesAndMatchesThePlainStep) {
  const ProfileCase cases[] = {
      {"max-pool", true, vec::CROP_MODE_REMOVE, 0, 84, 4 + 4, 1},
      {"resized", false, vec::CROP_MODE_REMOVE, 0, 84, 4 + 1, 1},
      {"fused", false, vec::CROP_MODE_MASK, 32, 84, 4 + 1, 0},
      {"direct", false, vec::CROP_MODE_MASK, 0, 0, 4 + 1, 0},
  };
  for (const ProfileCase& k : cases) {
    vec::EnvConfig c = small_config(2);
    c.frame_maxpool = k.maxpool;
    c.crop_mode = k.mode;
    c.crop_top = k.crop_top;
    c.resize_width = k.resize ? k.resize : 240;
    c.resize_height = k.resize ? k.resize : 224;
    auto plain = make_env(c, scrolling_catalog());
    auto profiled = make_env(c, scrolling_catalog());
    EXPECT_TRUE(std::holds_alternative<vec::ProfilerNotEnabled>(profiled.profiler_report(5)));
    profiled.reset_profiler();  // off: nothing happens
    EXPECT_FALSE(profiled.profiler.has_value());
    profiled.enable_profiler();
    ASSERT_EQ(profiled.lane_profilers.size(), 2u);
    StepArrays pa(c), qa(c);
    plain.enable_rgb_capture();
    profiled.enable_rgb_capture();
    for (int s = 0; s < 3; ++s) {
      pa.actions = qa.actions = {RUN_RIGHT, static_cast<uint8_t>(s)};
      plain.step_lanes(pa.request());
      profiled.step_lanes(qa.request());
    }
    EXPECT_EQ(pa.obs, qa.obs) << k.name;
    EXPECT_EQ(pa.rewards, qa.rewards) << k.name;
    env_fixture::expect_same_env(plain, profiled, k.name);
    EXPECT_EQ(profiled.profiler->env_steps, 6u);
    EXPECT_EQ(profiled.profiler->batch_steps, 3u);
    for (const nes::LaneProfiler& lp : profiled.lane_profilers) {
      EXPECT_EQ(lp.frame_steps, 12u) << k.name;
      EXPECT_EQ(lp.render_calls, 3 * k.renders_per_step) << k.name;
      EXPECT_EQ(lp.resize_calls, 3 * k.resizes_per_step) << k.name;
      EXPECT_EQ(lp.stack_shifts, 3u) << k.name;
      EXPECT_GT(lp.cpu_steps, 0u) << k.name;
      EXPECT_EQ(lp.env_steps, 0u);
    }
    const auto report = profiled.profiler_report(3);
    ASSERT_TRUE(std::holds_alternative<std::string>(report));
    const std::string& text = std::get<std::string>(report);
    EXPECT_NE(text.find("\"env_steps\":6,\"batch_steps\":3,\"frame_steps\":24,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"stack_shifts\":6}"), std::string::npos) << text;
    EXPECT_EQ(std::get<std::string>(profiled.profiler_report(3)), text);  // reading changes nothing
  }
}

TEST(Step, ProfilerSwitches) {
  vec::EnvConfig c = small_config(2);
  auto env = make_env(c);
  StepArrays a(c);
  env.enable_profiler();
  env.step_lanes(a.request());
  env.lane_profilers.clear();  // a step rebuilds a record list of the wrong size
  env.step_lanes(a.request());
  ASSERT_EQ(env.lane_profilers.size(), 2u);
  EXPECT_EQ(env.lane_profilers[0].frame_steps, 4u);
  EXPECT_EQ(env.profiler->batch_steps, 2u);

  env.enable_profiler();  // while on: zeroed like a reset
  EXPECT_EQ(env.profiler->batch_steps, 0u);
  EXPECT_EQ(env.lane_profilers[0].frame_steps, 0u);
  const std::string zero = std::get<std::string>(env.profiler_report(64));
  EXPECT_NE(zero.find("\"top_opcodes\": [],"), std::string::npos) << zero;
  env.step_lanes(a.request());
  env.reset_profiler();
  EXPECT_EQ(std::get<std::string>(env.profiler_report(64)), zero);
  EXPECT_EQ(env.lane_profilers.size(), 2u);
  EXPECT_EQ(env.lane_profilers[1].pc_counts.size(), nes::PROFILE_PC_COUNT);

  env.disable_profiler();
  EXPECT_FALSE(env.profiler.has_value());
  EXPECT_TRUE(env.lane_profilers.empty());
  auto refused = env.profiler_report(64);
  ASSERT_TRUE(std::holds_alternative<vec::ProfilerNotEnabled>(refused));
  EXPECT_EQ(std::get<vec::ProfilerNotEnabled>(refused).message, "profiler is not enabled");
  env.step_lanes(a.request());  // off: nothing is counted or made
  EXPECT_TRUE(env.lane_profilers.empty());
}

}  // namespace
