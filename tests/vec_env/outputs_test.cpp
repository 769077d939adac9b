// Outputs copied out without stepping: the game values, the extra-info rows
// (serial and parallel), and the switch-on of RGB capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "env_fixture.h"
#include "extra_info.h"
#include "worker_pool.h"

namespace {

using env_fixture::Bytes;
using env_fixture::make_env;
using env_fixture::small_config;
using env_fixture::StepArrays;

// One output vector per game value, each with one element per lane. The request is built from
// these vectors, so they must stay alive and keep their size while it is in use.
struct InfoArrays {
  std::vector<uint16_t> x_pos, time;
  Bytes coins, hi, lo;
  std::vector<int16_t> level_hi, level_lo, lives, scrolling;
  std::vector<uint32_t> score;
  explicit InfoArrays(size_t n)
      : x_pos(n), time(n), coins(n), hi(n), lo(n), level_hi(n), level_lo(n), lives(n), scrolling(n), score(n) {}
  // The request is filled by position, and its order is not that of the members above: time comes
  // after scrolling. Several neighbors share an element type, so the compiler would not notice
  // swapped entries such as level_hi and level_lo.
  vec::InfoRequest request() { return {x_pos, coins, level_hi, level_lo, lives, score, scrolling, time, hi, lo}; }
};

// Seven lanes (four at a time, then three) in different states; values are
// those of the last readout, even when RAM has changed since.
TEST(Outputs, CopyInfoGivesTheLastReadout) {
  vec::EnvConfig c = small_config(7);
  auto env = make_env(c, env_fixture::catalog_of({env_fixture::entry_from_machine(
                             env_fixture::running_machine(520, 0x82))}));
  StepArrays a(c);
  for (int s = 0; s < 6; ++s) {
    // The conditional binds more loosely than the bitwise or: odd lanes hold 0x82, while even
    // lanes alternate between 0x40 and 0x41 from step to step.
    for (size_t i = 0; i < 7; ++i) a.actions[i] = static_cast<uint8_t>(i % 2 ? 0x82 : 0x40 | (s & 1));
    env.step_lanes(a.request());
  }
  // Flipping bits always changes the digit, so a copy that read RAM again would give another score
  // than the last step did. No step or refresh follows, so the earlier readout must survive.
  for (game::GameMachine& lane : env.lanes) lane.core.ram[game::RAM_SCORE_DIGITS + 5] ^= 7;
  InfoArrays o(7);
  env.copy_info(o.request());
  EXPECT_EQ(o.x_pos, a.x_pos);
  EXPECT_EQ(o.coins, a.coins);
  EXPECT_EQ(o.level_hi, a.level_hi);
  EXPECT_EQ(o.level_lo, a.level_lo);
  EXPECT_EQ(o.lives, a.lives);
  EXPECT_EQ(o.score, a.score);
  EXPECT_EQ(o.scrolling, a.scrolling);
  EXPECT_EQ(o.time, a.time);
  EXPECT_EQ(o.hi, a.xscroll_hi);
  EXPECT_EQ(o.lo, a.xscroll_lo);
  // If all the lanes had the same position, a copy that mixed up lanes could still pass the
  // comparisons above.
  EXPECT_NE(std::set<uint16_t>(o.x_pos.begin(), o.x_pos.end()).size(), 1u) << "lanes in different states";
}

TEST(Outputs, ExtraInfoRowsSerialAndParallel) {
  // The ids are deliberately not in ascending order, so that sorting them would give other rows
  // than the reference, which is read with the same list.
  const std::vector<uint8_t> ids{7, 0, 26, 3, 12};
  for (size_t threads : {1, 4}) {
    vec::EnvConfig c = small_config(6);
    c.thread_count = threads;
    c.min_parallel_lanes = 2;
    auto env = make_env(c, {}, 1, ids);
    StepArrays a(c);
    for (int s = 0; s < 40; ++s) {
      // Each lane gets its own buttons, with the lowest bit toggling each step: lane 5 alternates
      // between 0x8A and 0x8B.
      for (size_t i = 0; i < 6; ++i) a.actions[i] = static_cast<uint8_t>(0x80 | (i << 1) | (s & 1));
      env.step_lanes(a.request());
    }
    const size_t w = env.extra_info_width;
    std::vector<int64_t> out(6 * w, -99), expected(6 * w);
    for (size_t i = 0; i < 6; ++i) {
      // The reference reads each lane's RAM directly and writes its row at i * w, the layout that
      // the environment must reproduce.
      game::read_extra_info(env.lanes[i].core.ram, ids.data(), ids.size(), expected.data() + i * w, w);
    }
    vec::WorkerPool pool;
    // A pool with its own threads is made only for the threaded case; with one thread the
    // default-constructed pool runs the call.
    if (threads >= 2) pool = std::get<vec::WorkerPool>(vec::WorkerPool::dedicated(threads));
    pool.run([&] { env.fill_extra_info(out); });
    EXPECT_EQ(out, expected) << threads;

    // A short output: whole rows are written, the partial last row is left.
    std::vector<int64_t> short_out(2 * w + 1, -99);
    env.fill_extra_info(short_out);
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 2 * w, short_out.begin()));
    EXPECT_EQ(short_out.back(), -99);
  }
  auto none = make_env(small_config(2));
  EXPECT_EQ(none.extra_info_width, 0u);
  // With no extra ids a row has width zero, so there is nothing to write and the caller's array
  // keeps its contents.
  std::vector<int64_t> untouched(4, -5);
  none.fill_extra_info(untouched);
  EXPECT_EQ(untouched, std::vector<int64_t>(4, -5));
}

TEST(Outputs, RgbCaptureSwitchesOnOnce) {
  vec::EnvConfig c = small_config(3);
  auto env = make_env(c);
  StepArrays a(c);
  env.step_lanes(a.request());
  // The mask selects all the lanes, so only the capture switch can be what stops the refresh.
  env.refresh_rgb_frames(Bytes{1, 1, 1});  // off: nothing happens
  for (const Bytes& s : env.scratch_buffers) EXPECT_EQ(s.size(), env.scratch_size);

  env.enable_rgb_capture();
  EXPECT_TRUE(env.rgb_capture_enabled);
  for (size_t i = 0; i < 3; ++i) {
    // Each lane's capture space is added to its scratch buffer, so switching on makes the buffer
    // larger than scratch_size. Pointers taken into it before the switch must not be kept.
    ASSERT_EQ(env.scratch_buffers[i].size(), env.scratch_size + vec::CAPTURE_BYTES);
    Bytes frame(vec::RGB_FRAME_BYTES);
    env.lanes[i].core.ppu.render_rgb(frame.data(), frame.size(), 8, 8, 240, 224, true);
    // Switching on draws the current picture at once into buffer 0, without waiting for a step.
    // Buffer 1 follows directly after it and starts as zeros.
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), env.capture_frame(i)));
    const uint8_t* buffer1 = env.capture_frame(i) + vec::RGB_FRAME_BYTES;
    EXPECT_TRUE(std::all_of(buffer1, buffer1 + vec::RGB_FRAME_BYTES, [](uint8_t b) { return b == 0; }));
  }
  // The copy holds contents as well as sizes, so a second switch-on that appended space again or
  // cleared a frame would be noticed.
  const auto grown = env.scratch_buffers;
  env.enable_rgb_capture();
  EXPECT_EQ(env.scratch_buffers, grown);

  // A reset redraws capture buffer 0 of the lanes it resets only.
  for (int s = 0; s < 3; ++s) env.step_lanes(a.request());
  // A copy is needed here, since the capture pointer leads into the live buffer and would show a
  // redraw as equal to itself.
  const Bytes lane2(env.capture_frame(2), env.capture_frame(2) + vec::RGB_FRAME_BYTES);
  env.lanes[2].core.ppu.palette[0] ^= 0x05;  // a change the next reset of lane 2 would show
  const std::vector<int32_t> indices(3, -1);
  // Lane 0 alone is reset, without a chosen catalog state. The temporary mask lives until the end
  // of this full expression, long enough for the call.
  ASSERT_FALSE(env.reset_lanes_masked({a.obs, Bytes{1, 0, 0}, indices, {}, {}}).has_value());
  Bytes frame(vec::RGB_FRAME_BYTES);
  env.lanes[0].core.ppu.render_rgb(frame.data(), frame.size(), 8, 8, 240, 224, true);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), env.capture_frame(0)));
  EXPECT_TRUE(std::equal(lane2.begin(), lane2.end(), env.capture_frame(2)));
  env.lanes[2].core.ppu.render_rgb(frame.data(), frame.size(), 8, 8, 240, 224, true);
  // This guards the check on lane 2: without a visible effect of the palette change, an unwanted
  // redraw would have gone unnoticed.
  EXPECT_NE(frame, lane2) << "a redraw of lane 2 would have shown";
}

}  // namespace
