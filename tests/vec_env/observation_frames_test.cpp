// Observation frames: mask and remove windows against the full visible frame,
// the crop margins, the slot rule without max-pool, and the reset refill.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "internal_defect.h"
#include "observation_frames.h"
#include "picture_states.h"

namespace {

using picture_states::Bytes;
using picture_states::picture_config;

constexpr uint8_t MASK = vec::CROP_MODE_MASK;
constexpr uint8_t REMOVE = vec::CROP_MODE_REMOVE;

// Margins are counted in pixels inward from each edge of the 240 x 224 visible frame. The fill is
// part of the expected picture only in mask mode; the remove-mode test passes it too but expects
// no trace of it.
struct Crop {
  uint64_t top, bottom, left, right;
  uint8_t fill;
};

// The extremes leave a single line of picture: bottom 223 keeps one row of 224, and left 239 keeps
// one column of 240. Some crops cut one side and others all four, so swapped sides or an edge off
// by one show up in at least one case.
const Crop kCrops[] = {
    {0, 0, 0, 0, 9}, {32, 0, 0, 0, 255}, {0, 0, 8, 8, 0}, {5, 7, 8, 3, 128}, {31, 0, 0, 0, 1}, {16, 16, 0, 0, 77},
    {0, 223, 0, 0, 3}, {0, 0, 239, 0, 4}, {100, 20, 100, 39, 200},
};

// The whole visible frame, gray or planar RGB (split rule on).
Bytes full_frame(const nes::Ppu& ppu, bool gray) {
  // Gray is one plane of bytes; RGB is three whole planes one after the other, not interleaved
  // pixels.
  Bytes out((gray ? 1 : 3) * vec::GRAY_FRAME_BYTES);
  if (gray) {
    // The origin arguments are row, then column: the window at 8, 16 further down is the one that
    // starts at picture column 16. Both reference renders start at row 8 and column 8.
    ppu.render_gray(out.data(), out.size(), 8, 8, 240, 224);
  } else {
    ppu.render_rgb(out.data(), out.size(), 8, 8, 240, 224, true);
  }
  return out;
}

// Draws the source frame before any resize, so the buffer has the source size and not the output
// size. The 0xA5 prefill makes a byte that the renderer leaves unwritten show up as a mismatch
// wherever the expected byte is another value.
Bytes render(const vec::EnvConfig& c, const nes::Ppu& ppu) {
  Bytes out(c.planes() * c.source_width() * c.source_height(), 0xA5);
  vec::render_observation_frame(c, ppu, out.data(), out.size());
  return out;
}

TEST(ObservationFrame, MaskModeIsTheVisibleFrameWithEveryPlanesMarginsFilled) {
  std::mt19937 rng(1);
  game::GameMachine m = picture_states::test_game_machine();
  for (int iter = 0; iter < 12; ++iter) {
    picture_states::randomize_ppu(m.core.ppu, rng);
    for (bool gray : {true, false}) {
      const Bytes full = full_frame(m.core.ppu, gray);
      // The crops share one random picture and one reference frame, so that only the margins
      // differ between the iterations of this loop.
      for (const Crop& k : kCrops) {
        const auto c = picture_config(MASK, k.top, k.bottom, k.left, k.right, 84, 84, gray, vec::RESIZE_AREA, k.fill);
        SCOPED_TRACE(testing::Message() << "crop " << k.top << "," << k.bottom << "," << k.left << "," << k.right
                                        << (gray ? " gray" : " rgb"));
        Bytes expected = full;
        // The margins are laid over each plane at its own offset. For crop 5, 7, 8, 3 they are
        // rows 0 to 4 and 217 to 223, and columns 0 to 7 and 237 to 239.
        for (size_t p = 0; p < c.planes(); ++p)
          for (uint64_t y = 0; y < 224; ++y)
            for (uint64_t x = 0; x < 240; ++x)
              if (picture_states::in_margin(c, x, y, 240, 224)) expected[p * vec::GRAY_FRAME_BYTES + y * 240 + x] = k.fill;
        ASSERT_EQ(render(c, m.core.ppu), expected);
        if (!gray) {
          Bytes scratch(expected.size());
          // The RGB scratch must come out in color even when the environment itself observes in
          // gray, so the same picture is expected after switching only the grayscale flag.
          auto gray_config = c;
          gray_config.grayscale = true;
          vec::render_rgb_scratch(gray_config, m.core.ppu, scratch.data(), scratch.size());
          ASSERT_EQ(scratch, expected);
        }
      }
    }
  }
}

TEST(ObservationFrame, RemoveModeIsTheCropWindowOfTheVisibleFrame) {
  std::mt19937 rng(2);
  game::GameMachine m = picture_states::test_game_machine();
  for (int iter = 0; iter < 12; ++iter) {
    picture_states::randomize_ppu(m.core.ppu, rng);
    for (bool gray : {true, false}) {
      const Bytes full = full_frame(m.core.ppu, gray);
      for (const Crop& k : kCrops) {
        const auto c = picture_config(REMOVE, k.top, k.bottom, k.left, k.right, 84, 84, gray, vec::RESIZE_AREA, k.fill);
        SCOPED_TRACE(testing::Message() << "crop " << k.top << "," << k.bottom << "," << k.left << "," << k.right
                                        << (gray ? " gray" : " rgb"));
        // Crop 5, 7, 8, 3 gives a window 240 - 11 = 229 wide and 224 - 12 = 212 high.
        const uint64_t w = c.crop_width(), h = c.crop_height();
        Bytes expected;
        // The window is packed without gaps: output rows are w bytes apart while the full frame's
        // rows stay 240 apart. With crop top 5 and left 8, the first output byte of a plane is the
        // frame's byte 5 * 240 + 8 = 1208.
        for (size_t p = 0; p < c.planes(); ++p)
          for (uint64_t y = 0; y < h; ++y)
            for (uint64_t x = 0; x < w; ++x)
              expected.push_back(full[p * vec::GRAY_FRAME_BYTES + (y + k.top) * 240 + x + k.left]);
        ASSERT_EQ(render(c, m.core.ppu), expected);
        if (!gray) {
          Bytes scratch(expected.size());
          auto gray_config = c;
          gray_config.grayscale = true;
          vec::render_rgb_scratch(gray_config, m.core.ppu, scratch.data(), scratch.size());
          ASSERT_EQ(scratch, expected);
        }
      }
    }
  }
  // Crop left and right 8: 224 x 224 from picture column 16.
  const auto c = picture_config(REMOVE, 0, 0, 8, 8, 84, 84, true, vec::RESIZE_AREA, 0);
  Bytes window(224 * 224);
  // This reference is rendered directly at its own origin instead of being cut from the full
  // frame, so it also checks that the two ways of choosing a window agree.
  m.core.ppu.render_gray(window.data(), window.size(), 8, 16, 224, 224);
  EXPECT_EQ(render(c, m.core.ppu), window);
}

TEST(ObservationFrame, CropMaskOutsideTheBufferIsADefect) {
  const auto c = picture_config(MASK, 32, 0, 0, 0, 84, 84, false, vec::RESIZE_AREA, 0);
  const game::GameMachine m = picture_states::test_game_machine();
  Bytes buf(vec::RGB_FRAME_BYTES);
  // A plane starting one byte after the second plane would end one byte past the three-plane
  // buffer. The 32 masked rows alone would still fit there, so the refusal must come from checking
  // the whole plane.
  EXPECT_THROW(vec::fill_crop_mask(c, buf.data(), buf.size(), 2 * vec::GRAY_FRAME_BYTES + 1), vec::InternalDefect);
  // One byte short is enough to be refused; the frame is not clipped to the space given.
  EXPECT_THROW(vec::render_observation_frame(c, m.core.ppu, buf.data(), buf.size() - 1), vec::InternalDefect);
}

// Slot-rule configurations (no max-pool).
std::vector<vec::EnvConfig> slot_configs() {
  const uint8_t A = vec::RESIZE_AREA, N = vec::RESIZE_NEAREST, B = vec::RESIZE_BILINEAR;
  // The first entries change one property at a time from the fused case: the fill, the top crop
  // (31 for 32), the algorithm, the mode. In the second RGB crop window, 240 - 24 = 216 and 224 -
  // 24 = 200 equal the output size, so no resize is left to do.
  return {
      picture_config(MASK, 32, 0, 0, 0, 84, 84, true, A, 0),      // fused
      picture_config(MASK, 32, 0, 0, 0, 84, 84, true, A, 201),    // fused
      picture_config(MASK, 31, 0, 0, 0, 84, 84, true, A, 201),    // not fused: scratch and resize
      picture_config(MASK, 32, 0, 0, 0, 84, 84, true, N, 50),     // not fused
      picture_config(REMOVE, 32, 0, 0, 0, 84, 84, true, A, 0),    // not fused (240 x 192 path)
      picture_config(MASK, 32, 0, 0, 0, 84, 84, false, A, 60),    // RGB
      picture_config(MASK, 0, 0, 0, 0, 240, 224, true, A, 0),     // straight into the slot
      picture_config(REMOVE, 10, 14, 4, 20, 216, 200, false, B, 0),  // straight, RGB crop window
      picture_config(REMOVE, 10, 14, 4, 20, 100, 90, true, B, 0),
  };
}

// The slot by its plain composition: the source frame, then a resize when the
// sizes differ.
Bytes reference_slot(const vec::EnvConfig& c, const vec::AreaResizePlan& plan, const nes::Ppu& ppu) {
  const Bytes source = render(c, ppu);
  // With equal sizes the source frame already has the slot's exact bytes, so it is returned
  // without going through a resize.
  if (!c.resize_needed()) return source;
  Bytes slot(c.slot_bytes());
  vec::resize_frame(c.resize_algorithm, c.grayscale, plan, source.data(), source.size(), slot.data(), slot.size());
  return slot;
}

// The plan depends only on the source and output sizes, which is why one plan serves all the
// pictures, lanes and slots of a configuration.
vec::AreaResizePlan plan_of(const vec::EnvConfig& c) {
  return vec::AreaResizePlan::build(c.source_width(), c.source_height(), c.resize_width, c.resize_height);
}

TEST(DrawCurrentSlot, EveryBranchGivesTheSourceFrameResized) {
  std::mt19937 rng(3);
  game::GameMachine m = picture_states::test_game_machine();
  for (const vec::EnvConfig& c : slot_configs()) {
    const auto plan = plan_of(c);
    for (int iter = 0; iter < 8; ++iter) {
      picture_states::randomize_ppu(m.core.ppu, rng);
      // Scratch starts with random bytes, so a branch that reads scratch it has not written first
      // will differ from the reference.
      Bytes scratch = picture_states::random_bytes(rng, c.scratch_size());
      Bytes slot(c.slot_bytes(), 0xA5);
      vec::draw_current_slot(c, plan, m, scratch.data(), scratch.size(), slot.data(), slot.size());
      ASSERT_EQ(slot, reference_slot(c, plan, m.core.ppu))
          << "crop_top " << c.crop_top << " mode " << int(c.crop_mode) << " algorithm " << int(c.resize_algorithm)
          << " gray " << c.grayscale << " fill " << int(c.crop_fill);
    }
  }
}

TEST(FillResetObservations, EverySlotOfSelectedLanesOthersUntouched) {
  std::mt19937 rng(4);
  // Seven lanes, with selected ones both alone (0) and next to each other (2 and 3, 5 and 6), and
  // skipped ones in between.
  const std::vector<uint8_t> mask = {1, 0, 1, 1, 0, 1, 1};
  std::vector<game::GameMachine> lanes;
  for (size_t i = 0; i < mask.size(); ++i) {
    lanes.push_back(picture_states::test_game_machine());
    picture_states::randomize_ppu(lanes.back().core.ppu, rng);
  }
  // The configuration is taken by value because the stack depth, max-pool flag and lane count are
  // changed below. The lane and slot lengths must be computed after those changes.
  for (vec::EnvConfig c : slot_configs()) {
    for (bool maxpool : {false, true}) {
      c.frame_stack = 4;
      c.frame_maxpool = maxpool;  // the refill never max-pools
      c.num_envs = lanes.size();
      const auto plan = plan_of(c);
      const size_t lane_len = c.lane_obs_len(), slot_len = c.slot_bytes();
      // Random prior contents let the test tell an untouched lane from one that was cleared or
      // redrawn.
      const Bytes before = picture_states::random_bytes(rng, lanes.size() * lane_len);
      Bytes results[2];
      for (bool parallel : {false, true}) {
        // Each pass gets its own random scratch and the same starting observations, so the serial
        // and parallel results can agree only if neither depends on leftover scratch.
        std::vector<std::vector<uint8_t>> scratch(lanes.size());
        for (auto& s : scratch) s = picture_states::random_bytes(rng, c.scratch_size());
        Bytes obs = before;
        vec::fill_reset_observations(c, plan, lanes, scratch, obs, mask, parallel);
        // The flag is the index: serial goes to 0, parallel to 1. Once the two are known to be
        // equal, checking the serial one covers both.
        results[parallel] = obs;
      }
      ASSERT_EQ(results[0], results[1]);
      const Bytes& obs = results[0];
      for (size_t i = 0; i < lanes.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "lane " << i << " crop_top " << c.crop_top << " algorithm "
                                        << int(c.resize_algorithm) << " maxpool " << maxpool);
        const auto lane_begin = obs.begin() + i * lane_len;
        if (mask[i] == 0) {
          ASSERT_TRUE(std::equal(lane_begin, lane_begin + lane_len, before.begin() + i * lane_len));
          continue;
        }
        const Bytes expected = reference_slot(c, plan, lanes[i].core.ppu);
        // A reset has no older frames to show, so the one current picture is repeated in each of
        // the four slots. An 84 x 84 gray stack has it at bytes 0, 7056, 14112 and 21168 of the
        // lane.
        for (size_t s = 0; s < c.frame_stack; ++s) {
          ASSERT_TRUE(std::equal(expected.begin(), expected.end(), lane_begin + s * slot_len)) << "slot " << s;
        }
      }
    }
  }
}

TEST(FillResetObservations, WrongLengthsAreDefects) {
  vec::EnvConfig c = slot_configs()[0];
  c.frame_stack = 2;
  const auto plan = plan_of(c);
  std::vector<game::GameMachine> lanes(2, picture_states::test_game_machine());
  std::vector<std::vector<uint8_t>> scratch(2, Bytes(c.scratch_size()));
  // The observations are one byte short while everything else fits, so the first refusal can only
  // be about them.
  Bytes obs(2 * c.lane_obs_len() - 1);
  const std::vector<uint8_t> mask = {1, 1};
  EXPECT_THROW(vec::fill_reset_observations(c, plan, lanes, scratch, obs, mask, false), vec::InternalDefect);
  // The observations are given their right length before the scratch of the second lane is
  // shortened. Otherwise the second refusal could still come from the first fault.
  obs.resize(2 * c.lane_obs_len());
  scratch[1].resize(c.scratch_size() - 1);
  EXPECT_THROW(vec::fill_reset_observations(c, plan, lanes, scratch, obs, mask, false), vec::InternalDefect);
}

}  // namespace
