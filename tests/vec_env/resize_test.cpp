// Resize: the area plan, the 84 x 84 gray paths against the plan's cell loop,
// nearest and bilinear against plain per-pixel versions of their formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "env_config.h"
#include "internal_defect.h"
#include "resize.h"
#include "resize_kernels.h"

namespace {

using vec::AreaResizePlan;

// Feeds the same bytes to vec::resize_frame and to slow loops written here, and asks for identical
// output, not close output. A Size4 holds source width and height, then destination width and
// height; AreaResizePlan::build turns it into the plan that run_resize passes for every algorithm,
// while the nearest and bilinear references compute from the size itself. Frames are planar: gray
// is one plane, RGB is three planes one after the other. The generators have fixed seeds, so with
// the same standard library a failing frame comes back on the next run.
struct Size4 {
  uint64_t sw, sh, dw, dh;
};

// Sizes that cover reductions, enlargements, mixed axes and 1-pixel edges.
const Size4 kSizes[] = {
    {240, 224, 84, 84}, {240, 192, 84, 84}, {240, 224, 480, 448}, {1, 1, 5, 3},   {7, 5, 1, 1},
    {240, 224, 1, 84},  {240, 224, 84, 1},  {13, 9, 29, 17},      {5, 3, 2, 7},   {224, 224, 84, 84},
    {240, 224, 100, 60}, {1, 9, 4, 4},      {9, 1, 4, 4},         {3, 3, 3, 3},   {240, 193, 84, 84},
    {256, 5, 100, 2}, {300, 7, 50, 3},  // wider than the picture: the plain cell loop
};

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  // The distribution works on int because the standard does not define uniform_int_distribution
  // for 8-bit types.
  std::uniform_int_distribution<int> d(0, 255);
  for (auto& b : v) b = static_cast<uint8_t>(d(rng));
  return v;
}

// Frames that stress the sums: random, all 255, all 0, and random with only
// the extremes.
std::vector<std::vector<uint8_t>> test_frames(std::mt19937& rng, size_t n, int random_count) {
  // Returns random_count + 3 frames. The all-255 frame gives each cell its largest possible sum,
  // which is where a sum kept in too few bits would wrap.
  std::vector<std::vector<uint8_t>> frames;
  frames.emplace_back(n, 255);
  frames.emplace_back(n, 0);
  for (int i = 0; i < random_count; ++i) frames.push_back(random_bytes(rng, n));
  auto extremes = random_bytes(rng, n);
  // The low bit of each random byte picks 255 or 0, so neighbouring pixels often differ by the
  // full range and a pixel counted in the wrong cell changes the sum strongly.
  for (auto& b : extremes) b = b & 1 ? 255 : 0;
  frames.push_back(extremes);
  return frames;
}

// The plan's generic cell loop, plane by plane.
std::vector<uint8_t> reference_area(const AreaResizePlan& plan, const std::vector<uint8_t>& src, int planes) {
  const uint64_t sp = plan.src_width * plan.src_height, dp = plan.dst_width * plan.dst_height;
  std::vector<uint8_t> out(planes * dp);
  for (int k = 0; k < planes; ++k) {
    for (size_t c = 0; c < plan.cells.size(); ++c) {
      const auto& cell = plan.cells[c];
      // 32 bits are enough even when one cell takes the whole picture: 240 * 224 * 255 is
      // 13,708,800.
      uint32_t sum = 0;
      for (uint64_t y = cell.y0; y < cell.y1; ++y)
        for (uint64_t x = cell.x0; x < cell.x1; ++x) sum += src[k * sp + y * plan.src_width + x];
      // The mean is floored by integer division: nine pixels with the sum 26 give 2, not 3. Cells
      // are stored row by row, so index c is also the output position within the plane.
      out[k * dp + c] = static_cast<uint8_t>(sum / cell.count);
    }
  }
  return out;
}

std::vector<uint8_t> reference_nearest(const Size4& s, const std::vector<uint8_t>& src, int planes) {
  std::vector<uint8_t> out(planes * s.dw * s.dh);
  for (int k = 0; k < planes; ++k)
    for (uint64_t y = 0; y < s.dh; ++y)
      for (uint64_t x = 0; x < s.dw; ++x) {
        // Multiplying before dividing keeps the fraction until the end. From width 3 to width 7, x
        // = 2 gives 6 / 7 = 0 and x = 3 gives 9 / 7 = 1.
        const uint64_t sx = std::min(x * s.sw / s.dw, s.sw - 1);
        const uint64_t sy = std::min(y * s.sh / s.dh, s.sh - 1);
        out[k * s.dw * s.dh + y * s.dw + x] = src[k * s.sw * s.sh + sy * s.sw + sx];
      }
  return out;
}

// Bilinear in single precision, rounded by the standard library's halves away
// from zero.
std::vector<uint8_t> reference_bilinear(const Size4& s, const std::vector<uint8_t>& src, int planes) {
  std::vector<uint8_t> out(planes * s.dw * s.dh);
  for (int k = 0; k < planes; ++k) {
    const uint8_t* p = src.data() + k * s.sw * s.sh;
    for (uint64_t y = 0; y < s.dh; ++y) {
      for (uint64_t x = 0; x < s.dw; ++x) {
        uint64_t y0 = 0, y1 = 0, x0 = 0, x1 = 0;
        float fy = 0.0f, fx = 0.0f;
        // A destination height of 1 would divide by zero below, so it keeps y0 = y1 = 0 and weight
        // 0, which selects the first source row. The width is handled in the same way.
        if (s.dh != 1) {
          // The first and last destination rows land on the first and last source rows. Product
          // and quotient are separate float steps; since the test compares exact bytes, regrouping
          // them could move a value across a rounding edge.
          float pos = static_cast<float>(y) * static_cast<float>(s.sh - 1);
          pos = pos / static_cast<float>(s.dh - 1);
          y0 = static_cast<uint64_t>(std::floor(pos));
          // On the last source row there is no row below, so y1 stays on the same row instead of
          // reading past the plane.
          y1 = std::min(y0 + 1, s.sh - 1);
          fy = pos - static_cast<float>(y0);
        }
        if (s.dw != 1) {
          float pos = static_cast<float>(x) * static_cast<float>(s.sw - 1);
          pos = pos / static_cast<float>(s.dw - 1);
          x0 = static_cast<uint64_t>(std::floor(pos));
          x1 = std::min(x0 + 1, s.sw - 1);
          fx = pos - static_cast<float>(x0);
        }
        const float a = p[y0 * s.sw + x0], b = p[y0 * s.sw + x1], c = p[y1 * s.sw + x0], d = p[y1 * s.sw + x1];
        // Blends along x first, then along y. The order matters for the last bit of a float
        // result, and so for values close to a half.
        const float top = (1.0f - fx) * a + fx * b;
        const float bottom = (1.0f - fx) * c + fx * d;
        float v = (1.0f - fy) * top + fy * bottom;
        v = std::min(std::max(v, 0.0f), 255.0f);
        out[k * s.dw * s.dh + y * s.dw + x] = static_cast<uint8_t>(std::min(std::round(v), 255.0f));
      }
    }
  }
  return out;
}

std::vector<uint8_t> run_resize(uint8_t algorithm, bool gray, const AreaResizePlan& plan,
                                const std::vector<uint8_t>& src) {
  // The output starts as 0xA5 rather than 0, so pixels that the resize leaves unwritten are likely
  // to show up in the comparison.
  std::vector<uint8_t> out((gray ? 1 : 3) * plan.dst_width * plan.dst_height, 0xA5);
  vec::resize_frame(algorithm, gray, plan, src.data(), src.size(), out.data(), out.size());
  return out;
}

TEST(AreaResizePlan, ReductionsTileTheSourceAndEnlargementsPickSinglePixels) {
  for (const Size4& s : kSizes) {
    SCOPED_TRACE(testing::Message() << s.sw << "x" << s.sh << " -> " << s.dw << "x" << s.dh);
    const auto plan = AreaResizePlan::build(s.sw, s.sh, s.dw, s.dh);
    ASSERT_EQ(plan.cells.size(), s.dw * s.dh);
    EXPECT_EQ(plan.src_width, s.sw);
    EXPECT_EQ(plan.dst_height, s.dh);
    // Counts how many cells use each source pixel, to prove below that a reduction uses each pixel
    // exactly once.
    std::vector<int> cover(s.sw * s.sh, 0);
    for (size_t c = 0; c < plan.cells.size(); ++c) {
      const auto& cell = plan.cells[c];
      const uint64_t i = c / s.dw, j = c % s.dw;
      EXPECT_EQ(cell.y0, i * s.sh / s.dh);
      // Starts are floored products: from width 5 to width 2 the cells begin at columns 0 and 2.
      EXPECT_EQ(cell.x0, j * s.sw / s.dw);
      // These bounds are fatal assertions because the loops below index cover with them; a bad
      // cell has to stop the test before it writes outside the vector.
      ASSERT_LT(cell.x0, cell.x1);
      ASSERT_LT(cell.y0, cell.y1);
      ASSERT_LE(cell.x1, s.sw);
      ASSERT_LE(cell.y1, s.sh);
      EXPECT_EQ(cell.count, (cell.x1 - cell.x0) * (cell.y1 - cell.y0));
      if (s.dw >= s.sw) {
        EXPECT_EQ(cell.x1, cell.x0 + 1);
      }
      if (s.dh >= s.sh) {
        EXPECT_EQ(cell.y1, cell.y0 + 1);
      }
      for (uint64_t y = cell.y0; y < cell.y1; ++y)
        for (uint64_t x = cell.x0; x < cell.x1; ++x) ++cover[y * s.sw + x];
    }
    // Tiling holds only if neither axis is enlarged. An enlarged axis repeats source pixels, so
    // their count goes above 1.
    if (s.dw <= s.sw && s.dh <= s.sh) {
      EXPECT_TRUE(std::all_of(cover.begin(), cover.end(), [](int n) { return n == 1; }));
    }
  }
}

TEST(ResizeArea, Gray84PathsMatchTheCellLoop) {
  std::mt19937 rng(84);
  // Both heights have 2-row and 3-row cells in different patterns: 224 rows start cells at 0, 2,
  // 5, 8, while 192 rows start them at 0, 2, 4, 6, 9. The 240 columns repeat every 20 as one cell
  // of 2 and six of 3.
  for (uint64_t sh : {224, 192}) {
    SCOPED_TRACE(sh);
    const auto plan = AreaResizePlan::build(240, sh, 84, 84);
    for (const auto& frame : test_frames(rng, 240 * sh, 60)) {
      ASSERT_EQ(run_resize(vec::RESIZE_AREA, true, plan, frame), reference_area(plan, frame, 1));
    }
    // Sums near the 16-bit bound and just under every divisor's step: bytes
    // of 240..255, and frames where one column or one row stands out (the
    // edges of each 2- and 3-column cell, and of the 20-column groups).
    std::uniform_int_distribution<int> high(240, 255);
    for (int rep = 0; rep < 40; ++rep) {
      std::vector<uint8_t> frame(240 * sh);
      for (auto& b : frame) b = static_cast<uint8_t>(high(rng));
      ASSERT_EQ(run_resize(vec::RESIZE_AREA, true, plan, frame), reference_area(plan, frame, 1));
    }
    for (uint64_t x = 0; x < 240; ++x) {
      std::vector<uint8_t> frame(240 * sh, 0);
      // Values run from 255 down to 248 with the row, so a sum that takes a wrong row differs as
      // well as one that takes a wrong column.
      for (uint64_t y = 0; y < sh; ++y) frame[y * 240 + x] = static_cast<uint8_t>(255 - (y & 7));
      ASSERT_EQ(run_resize(vec::RESIZE_AREA, true, plan, frame), reference_area(plan, frame, 1)) << x;
    }
    for (uint64_t y = 0; y < sh; ++y) {
      std::vector<uint8_t> frame(240 * sh, 3);
      // 200 + x % 56 reaches 255 at most, so the cast loses nothing. The background of 3 keeps the
      // neighbouring cells from being plain zero.
      for (uint64_t x = 0; x < 240; ++x) frame[y * 240 + x] = static_cast<uint8_t>(200 + x % 56);
      ASSERT_EQ(run_resize(vec::RESIZE_AREA, true, plan, frame), reference_area(plan, frame, 1)) << y;
    }
  }
}

TEST(ResizeArea, Finish84RowDividesByTheCellCounts) {
  // Each sum is count * v + r with r in 0..count-1: the row must be v.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> value(0, 255);
  for (uint64_t h : {2, 3, 0, 7}) {  // every height but 2 counts as 3
    const uint32_t rows = h == 2 ? 2 : 3;
    for (int rep = 0; rep < 20; ++rep) {
      std::vector<uint16_t> sums(84);
      std::vector<uint8_t> expected(84), row(84);
      for (size_t j = 0; j < 84; ++j) {
        // Matches the column pattern of the plan for width 240: every seventh cell, from 0, is 2
        // wide and the others 3. With 2 or 3 rows the counts are 4, 6 or 9.
        const uint32_t count = rows * (j % 7 == 0 ? 2 : 3);
        expected[j] = static_cast<uint8_t>(value(rng));
        // The first round uses the largest remainder, where a division by approximate reciprocal
        // would first slip to v + 1. For count 9 and v = 255 the sum is 2303, which fits 16 bits
        // and must still give 255.
        sums[j] = static_cast<uint16_t>(count * expected[j] + (rep == 0 ? count - 1 : rng() % count));
      }
      vec::finish_area84_row(sums.data(), h, row.data());
      ASSERT_EQ(row, expected) << h;
    }
  }
}

TEST(ResizeArea, EveryPlaneOfRgbAndEveryOtherGraySizeFollowsTheCells) {
  std::mt19937 rng(3);
  for (const Size4& s : kSizes) {
    SCOPED_TRACE(testing::Message() << s.sw << "x" << s.sh << " -> " << s.dw << "x" << s.dh);
    const auto plan = AreaResizePlan::build(s.sw, s.sh, s.dw, s.dh);
    for (int planes : {1, 3}) {
      const auto frame = random_bytes(rng, planes * s.sw * s.sh);
      EXPECT_EQ(run_resize(vec::RESIZE_AREA, planes == 1, plan, frame), reference_area(plan, frame, planes));
    }
  }
}

TEST(ResizeArea, EnlargementEqualsNearestAndOnePixelIsTheFlooredMean) {
  std::mt19937 rng(5);
  // Doubling both axes makes every cell a single pixel, so the mean is that pixel, and its start j
  // * sw / dw is the nearest formula.
  const Size4 big{240, 224, 480, 448};
  const auto plan = AreaResizePlan::build(big.sw, big.sh, big.dw, big.dh);
  const auto rgb = random_bytes(rng, 3 * 240 * 224);
  EXPECT_EQ(run_resize(vec::RESIZE_AREA, false, plan, rgb), reference_nearest(big, rgb, 3));

  const auto one = AreaResizePlan::build(240, 224, 1, 1);
  for (const auto& frame : test_frames(rng, 240 * 224, 3)) {
    uint64_t sum = 0;
    for (uint8_t b : frame) sum += b;
    EXPECT_EQ(run_resize(vec::RESIZE_AREA, true, one, frame)[0], sum / (240 * 224));
  }
}

TEST(ResizeNearestAndBilinear, MatchThePerPixelFormulas) {
  std::mt19937 rng(7);
  for (const Size4& s : kSizes) {
    SCOPED_TRACE(testing::Message() << s.sw << "x" << s.sh << " -> " << s.dw << "x" << s.dh);
    const auto plan = AreaResizePlan::build(s.sw, s.sh, s.dw, s.dh);
    for (int planes : {1, 3}) {
      for (int rep = 0; rep < 3; ++rep) {
        const auto frame = random_bytes(rng, planes * s.sw * s.sh);
        EXPECT_EQ(run_resize(vec::RESIZE_NEAREST, planes == 1, plan, frame), reference_nearest(s, frame, planes));
        EXPECT_EQ(run_resize(vec::RESIZE_BILINEAR, planes == 1, plan, frame),
                  reference_bilinear(s, frame, planes));
        // Every code other than 0 and 1 is bilinear.
        EXPECT_EQ(run_resize(200, planes == 1, plan, frame), reference_bilinear(s, frame, planes));
      }
    }
  }
}

TEST(ResizeBilinear, HalvesRoundUpAndEdgesSampleTheEdges) {
  // 2 x 1 -> 3 x 1: the middle pixel weighs both sources by exactly one half.
  const auto plan = AreaResizePlan::build(2, 1, 3, 1);
  const struct {
    uint8_t a, b, mid;
  } cases[] = {{10, 11, 11}, {0, 1, 1}, {254, 255, 255}, {11, 10, 11}, {0, 0, 0}, {0, 255, 128}};
  for (const auto& c : cases) {
    const auto out = run_resize(vec::RESIZE_BILINEAR, true, plan, {c.a, c.b});
    EXPECT_EQ(out, (std::vector<uint8_t>{c.a, c.mid, c.b})) << int(c.a) << " " << int(c.b);
  }
  // To a width and height of 1 only source pixel (0, 0) counts.
  const auto point = AreaResizePlan::build(3, 2, 1, 1);
  EXPECT_EQ(run_resize(vec::RESIZE_BILINEAR, true, point, {7, 200, 200, 200, 200, 200})[0], 7);
  // Nearest: column 0 from column 0, no column beyond the last.
  const auto wide = AreaResizePlan::build(3, 1, 7, 1);
  EXPECT_EQ(run_resize(vec::RESIZE_NEAREST, true, wide, {1, 2, 3}), (std::vector<uint8_t>{1, 1, 1, 2, 2, 3, 3}));
}

TEST(ResizeBilinear, RoundingOfAnyWeightedValueIsHalvesAwayFromZero) {
  // With weights 0 the value is the first corner itself, so any float can be fed.
  std::vector<float> values = {-1000.0f, -0.5f, -0.0f, 0.0f, 255.0f, 255.49f, 255.5f, 256.0f, 1e9f};
  // For each k this adds the half, the floats just beside it, k itself and the float just below k.
  // The one just under 0.5 matters most: adding 0.5 to it in single precision rounds to 1.0, so a
  // plain add-and-truncate would return 1 instead of 0.
  for (int k = 0; k <= 255; ++k) {
    const float half = static_cast<float>(k) + 0.5f;
    values.insert(values.end(), {half, std::nextafter(half, 0.0f), std::nextafter(half, 1000.0f),
                                 static_cast<float>(k), std::nextafter(static_cast<float>(k), 0.0f)});
  }
  std::mt19937 rng(13);
  // The range goes past both ends, so clamping is exercised along with rounding.
  std::uniform_real_distribution<float> any(-20.0f, 280.0f);
  for (int i = 0; i < 20000; ++i) values.push_back(any(rng));
  for (float v : values) {
    // Clamping comes before the cast because converting a float outside the range of uint8_t is
    // undefined; 255.5 and 1e9 both become 255, and -1000 becomes 0.
    const float expected = std::round(std::min(std::max(v, 0.0f), 255.0f));
    EXPECT_EQ(vec::resize_kernels::bilinear_value(v, 1.0f, 2.0f, 3.0f, 0.0f, 0.0f), static_cast<uint8_t>(expected))
        << v;
  }
}

TEST(ResizeFrame, ShortBuffersAreDefects) {
  const auto plan = AreaResizePlan::build(240, 224, 84, 84);
  // The vectors have the full RGB size and only the lengths passed below are short, so the
  // exception has to come from the length check rather than from a real overrun.
  std::vector<uint8_t> src(3 * 240 * 224), dst(3 * 84 * 84);
  for (uint8_t algorithm : {0, 1, 2}) {
    EXPECT_THROW(vec::resize_frame(algorithm, true, plan, src.data(), 240 * 224 - 1, dst.data(), dst.size()),
                 vec::InternalDefect);
    // Two complete planes are still too few for RGB, so the check must count three planes when
    // gray is false.
    EXPECT_THROW(vec::resize_frame(algorithm, false, plan, src.data(), 2 * 240 * 224, dst.data(), dst.size()),
                 vec::InternalDefect);
    EXPECT_THROW(vec::resize_frame(algorithm, true, plan, src.data(), src.size(), dst.data(), 84 * 84 - 1),
                 vec::InternalDefect);
  }
}

}  // namespace
