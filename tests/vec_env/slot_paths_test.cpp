// Slot paths: the fused gray 84 x 84 path against the mask frame, crop mask and
// area cells on generated picture states; the max-pool against plain loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "internal_defect.h"
#include "observation_frames.h"
#include "picture_states.h"
#include "slot_paths.h"

namespace {

using picture_states::Bytes;

// These tests check the two ways a lane picture becomes an observation slot. The fused tests draw
// one machine state twice, once through the fast path and once through a slow reference made of
// separate steps, and need equal bytes. The machine keeps its background band cache between calls,
// so the order of calls decides whether a run meets a cold, warm or outdated cache. The max-pool
// tests feed random frame halves and rebuild the expected half and observation with simple loops.
vec::EnvConfig fused_config(uint8_t fill) {
  return picture_states::picture_config(vec::CROP_MODE_MASK, 32, 0, 0, 0, 84, 84, true, vec::RESIZE_AREA, fill);
}

// What the mask path gives for the fused configuration: render_gray of the
// standard window, rows 0..31 set to crop_fill, then the plan's cells.
Bytes fused_reference(const nes::Ppu& ppu, uint8_t fill) {
  Bytes frame(vec::GRAY_FRAME_BYTES);
  ppu.render_gray(frame.data(), frame.size(), 8, 8, 240, 224);
  // Rows are 240 bytes wide, so 32 * 240 = 7680 bytes are overwritten. This comes before the
  // resize so that the fill passes through the area cells like picture bytes.
  std::fill(frame.begin(), frame.begin() + 32 * 240, fill);
  // The plan depends on sizes alone, so one static copy serves the hundreds of calls.
  static const auto plan = vec::AreaResizePlan::build(240, 224, 84, 84);
  return picture_states::area_by_cells(plan, frame.data());
}

Bytes run_fused(const game::GameMachine& m, uint8_t fill, std::mt19937& rng) {
  Bytes scratch = picture_states::random_bytes(rng, vec::GRAY_FRAME_BYTES);  // stale contents must not matter
  // The slot starts as 0xA5 throughout, so a byte the fast path fails to write shows up as a
  // mismatch wherever the reference holds another value.
  Bytes slot(84 * 84, 0xA5);
  vec::render_gray84_fast(fill, m, scratch.data(), scratch.size(), slot.data(), slot.size());
  return slot;
}

// Each state is compared three times: after the state changes, again with nothing changed, and
// once more after sprites alone have moved.
TEST(FusedGray84, MatchesTheMaskPathOnGeneratedStates) {
  std::mt19937 rng(2024);
  game::GameMachine m = picture_states::test_game_machine();
  for (int iter = 0; iter < 300; ++iter) {
    picture_states::randomize_ppu(m.core.ppu, rng);
    if (iter % 3 == 2) {
      // Palette writes through the data port leave sub-palettes of the gray
      // lookup table stale until the band's next miss.
      m.core.ppu.first_write = true;
      // Setting first_write makes this write the high half of the PPU address. The next gives the
      // low half, 0x00 to 0x1F, so the data writes start inside palette memory at 0x3F00.
      m.core.bus_write(0x2006, 0x3F);
      m.core.bus_write(0x2006, static_cast<uint8_t>(rng() % 32));
      for (uint32_t k = rng() % 20; k > 0; --k) m.core.bus_write(0x2007, static_cast<uint8_t>(rng()));
    }
    // The extremes 0 and 255 each come up in one state out of five; the others take a random fill.
    const uint8_t fill = iter % 5 == 0 ? 0 : iter % 5 == 1 ? 255 : static_cast<uint8_t>(rng());
    SCOPED_TRACE(testing::Message() << "state " << iter << " fill " << int(fill));
    const Bytes expected = fused_reference(m.core.ppu, fill);
    const Bytes first = run_fused(m, fill, rng);  // usually a band cache miss
    ASSERT_EQ(first, expected);
    // One output row covers 224 / 84 = 8/3 source rows, so the 32 masked rows make exactly 12
    // output rows. No cell mixes fill with picture, and these rows must equal the fill itself.
    ASSERT_TRUE(std::all_of(first.begin(), first.begin() + 12 * 84, [&](uint8_t b) { return b == fill; }));
    ASSERT_EQ(run_fused(m, fill, rng), expected);  // band cache hit
    // Sprites are not part of the band's key: moving them must still show.
    for (size_t k = 0; k < 64; k += 3) m.core.ppu.oam[4 * k + 3] = static_cast<uint8_t>(rng());
    // The reference is drawn again because the old one shows the sprites in their former places.
    ASSERT_EQ(run_fused(m, fill, rng), fused_reference(m.core.ppu, fill));
  }
}

TEST(FusedGray84, MatchesTheMaskPathOnTestGameFrames) {
  std::mt19937 rng(7);
  game::GameMachine m = picture_states::test_game_machine();
  m.power_on();
  for (int frame = 0; frame < 90; ++frame) {
    m.run_frame(static_cast<uint8_t>(frame * 37));
    // Skipped frames still run, so each later comparison follows three frames of game changes.
    if (frame % 3 != 0) continue;
    const uint8_t fill = static_cast<uint8_t>(frame * 11);
    ASSERT_EQ(run_fused(m, fill, rng), fused_reference(m.core.ppu, fill)) << frame;
  }
}

TEST(FusedGray84, ShortBuffersAreDefects) {
  game::GameMachine m = picture_states::test_game_machine();
  Bytes scratch(vec::GRAY_FRAME_BYTES), slot(84 * 84);
  // The vectors keep their full size and only the length passed is one short, so the check has to
  // go by the argument.
  EXPECT_THROW(vec::render_gray84_fast(0, m, scratch.data(), scratch.size() - 1, slot.data(), slot.size()),
               vec::InternalDefect);
  EXPECT_THROW(vec::render_gray84_fast(0, m, scratch.data(), scratch.size(), slot.data(), slot.size() - 1),
               vec::InternalDefect);
}

// Max-pool configurations, all with frame_maxpool on and three slots.
struct PoolCase {
  vec::EnvConfig config;
  const char* name;
};

// Seven shapes, each in gray and RGB, give 14 cases.
std::vector<PoolCase> pool_cases() {
  using picture_states::picture_config;
  std::vector<PoolCase> cases;
  const uint8_t M = vec::CROP_MODE_MASK, R = vec::CROP_MODE_REMOVE;
  const uint8_t A = vec::RESIZE_AREA, N = vec::RESIZE_NEAREST, B = vec::RESIZE_BILINEAR;
  for (bool gray : {true, false}) {
    cases.push_back({picture_config(M, 32, 0, 0, 0, 84, 84, gray, A, 7), "mask 84x84 area"});
    cases.push_back({picture_config(M, 0, 0, 0, 0, 240, 224, gray, A, 0), "mask same size"});
    // Cropping leaves 240 - 1 - 2 = 237 by 224 - 3 = 221, which is already the target size. A
    // plane of 52377 bytes is odd, so a loop that works in blocks must also handle the tail.
    cases.push_back({picture_config(R, 3, 0, 1, 2, 237, 221, gray, B, 0), "remove same size, odd length"});
    cases.push_back({picture_config(R, 16, 16, 0, 0, 84, 84, gray, A, 0), "remove 240x192 area"});
    cases.push_back({picture_config(R, 5, 2, 3, 0, 50, 61, gray, N, 0), "remove nearest"});
    cases.push_back({picture_config(M, 0, 8, 8, 0, 97, 33, gray, B, 0), "mask bilinear"});
    // The target is larger than the 240 x 224 source, so an output cell covers less than one
    // source pixel.
    cases.push_back({picture_config(M, 0, 0, 0, 0, 300, 250, gray, A, 0), "mask area enlargement"});
  }
  for (auto& c : cases) {
    c.config.frame_maxpool = true;
    c.config.frame_stack = 3;
  }
  return cases;
}

// Input is planar: all red, then all green, then all blue. The weights add up to 256 and 128
// rounds the shift, so white gives (255 * 256 + 128) >> 8 = 255 and the result always fits a byte.
Bytes gray_plane(const Bytes& rgb, size_t plane) {
  Bytes g(plane);
  for (size_t i = 0; i < plane; ++i)
    g[i] = static_cast<uint8_t>((77 * rgb[i] + 150 * rgb[plane + i] + 29 * rgb[2 * plane + i] + 128) >> 8);
  return g;
}

TEST(MaxPool, PoolsBytewiseThenConvertsAndResizesTheNewestSlot) {
  std::mt19937 rng(99);
  for (const PoolCase& pc : pool_cases()) {
    const vec::EnvConfig& c = pc.config;
    SCOPED_TRACE(testing::Message() << pc.name << (c.grayscale ? " gray" : " rgb"));
    // A half holds three planes even for gray output, because conversion comes after pooling.
    const size_t plane = c.source_width() * c.source_height(), frame = 3 * plane;
    const auto plan = vec::AreaResizePlan::build(c.source_width(), c.source_height(), c.resize_width, c.resize_height);
    for (uint64_t frames_run : {0, 1, 2, 3}) {
      const Bytes h0 = picture_states::random_bytes(rng, frame), h1 = picture_states::random_bytes(rng, frame);
      const Bytes obs0 = picture_states::random_bytes(rng, c.lane_obs_len());
      // Both buffers are changed in place, so the call gets copies and the originals remain for
      // building the expectation.
      Bytes half0 = h0, obs = obs0;
      vec::maxpool_and_finish(c, plan, half0.data(), half0.size(), h1.data(), h1.size(), frames_run, obs.data(),
                              obs.size());
      Bytes pooled = h0;
      // With 0 or 1 frames run, the second half holds nothing to pool and its random bytes must be
      // ignored.
      if (frames_run >= 2)
        for (size_t i = 0; i < frame; ++i) pooled[i] = std::max(h0[i], h1[i]);
      ASSERT_EQ(half0, pooled) << frames_run;
      Bytes expected = obs0;
      if (frames_run > 0) {
        const size_t slot_len = c.slot_bytes();
        Bytes slot(slot_len);
        // No crop fill is applied to the expectation, even in mask cases: the halves are taken as
        // they come.
        const Bytes src = c.grayscale ? gray_plane(pooled, plane) : pooled;
        if (!c.resize_needed()) {
          slot = src;
        } else {
          // The expectation uses the library's own resize, so this test pins the order of stages
          // and the slot position, not the resize arithmetic.
          vec::resize_frame(c.resize_algorithm, c.grayscale, plan, src.data(), src.size(), slot.data(), slot.size());
        }
        // Only the third slot changes. Slots 0 and 1 keep their old bytes, since this call does
        // not shift the stack.
        std::copy(slot.begin(), slot.end(), expected.begin() + 2 * slot_len);
      }
      ASSERT_EQ(obs, expected) << frames_run;
    }
  }
}

TEST(MaxPool, GrayOfThePooledChannelsNotTheLargerLuma) {
  // Colour 0x16 (216, 40, 0) in one frame and 0x1A (0, 168, 0) in the other.
  vec::EnvConfig c = picture_states::picture_config(vec::CROP_MODE_MASK, 0, 0, 0, 0, 240, 224, true,
                                                    vec::RESIZE_AREA, 0);
  c.frame_maxpool = true;
  c.frame_stack = 1;
  const auto plan = vec::AreaResizePlan::build(240, 224, 240, 224);
  const size_t plane = vec::GRAY_FRAME_BYTES;
  Bytes h0(3 * plane), h1(3 * plane);
  std::fill(h0.begin(), h0.begin() + plane, 216);
  std::fill(h0.begin() + plane, h0.begin() + 2 * plane, 40);
  std::fill(h1.begin() + plane, h1.begin() + 2 * plane, 168);
  Bytes obs(plane);
  vec::maxpool_and_finish(c, plan, h0.data(), h0.size(), h1.data(), h1.size(), 2, obs.data(), obs.size());
  // Pooling gives (216, 168, 0), so the gray is (77 * 216 + 150 * 168 + 128) >> 8 = 163. Taking
  // the larger of the two separate grays, 88 and 98, would give 98.
  EXPECT_TRUE(std::all_of(obs.begin(), obs.end(), [](uint8_t b) { return b == 163; }));
  EXPECT_EQ(h0[0], 216);
  EXPECT_EQ(h0[plane], 168);
  EXPECT_EQ(h0[2 * plane], 0);
  // One frame: no max, the gray of that frame (88 for colour 0x16).
  Bytes single(3 * plane);
  std::fill(single.begin(), single.begin() + plane, 216);
  std::fill(single.begin() + plane, single.begin() + 2 * plane, 40);
  // The second half still holds green 168, so the result also shows that it is not read when one
  // frame ran.
  vec::maxpool_and_finish(c, plan, single.data(), single.size(), h1.data(), h1.size(), 1, obs.data(), obs.size());
  EXPECT_TRUE(std::all_of(obs.begin(), obs.end(), [](uint8_t b) { return b == 88; }));
}

TEST(MaxPool, ShortBuffersAreDefects) {
  vec::EnvConfig c = fused_config(0);
  c.frame_maxpool = true;
  const auto plan = vec::AreaResizePlan::build(240, 224, 84, 84);
  Bytes h0(vec::RGB_FRAME_BYTES), h1(vec::RGB_FRAME_BYTES), obs(c.lane_obs_len());
  // Two frames are claimed so that both halves are needed. Each call shortens one length by a
  // single byte.
  EXPECT_THROW(vec::maxpool_and_finish(c, plan, h0.data(), h0.size() - 1, h1.data(), h1.size(), 2, obs.data(),
                                       obs.size()),
               vec::InternalDefect);
  EXPECT_THROW(vec::maxpool_and_finish(c, plan, h0.data(), h0.size(), h1.data(), h1.size() - 1, 2, obs.data(),
                                       obs.size()),
               vec::InternalDefect);
  EXPECT_THROW(vec::maxpool_and_finish(c, plan, h0.data(), h0.size(), h1.data(), h1.size(), 2, obs.data(),
                                       obs.size() - 1),
               vec::InternalDefect);
}

}  // namespace
