// Resizing a source frame into an observation slot: the area plan, the generic
// area cell loop, nearest, bilinear, and the two grayscale 84 x 84 area paths.
#include "resize.h"

#include <algorithm>

#include "area84.h"
#include "env_config.h"
#include "internal_defect.h"
#include "resize_kernels.h"

namespace vec {

using resize_kernels::bilinear_value;
using resize_kernels::BilinearAxis;

// Scales gray or planar RGB frames, one plane at a time, to the sizes held in a plan. The area
// path walks the plan's cells, while nearest and bilinear read only its four sizes. resize_frame
// compares both buffer lengths with the plan before it writes, then picks the algorithm; the plane
// functions test no lengths themselves. The cells must stay row-major, since the area loop finds
// an output row's cells by index.
AreaResizePlan AreaResizePlan::build(uint64_t src_width, uint64_t src_height, uint64_t dst_width,
                                     uint64_t dst_height) {
  AreaResizePlan plan;
  plan.src_width = src_width;
  plan.src_height = src_height;
  plan.dst_width = dst_width;
  plan.dst_height = dst_height;
  plan.cells.reserve(dst_width * dst_height);
  for (uint64_t i = 0; i < dst_height; ++i) {
    const uint64_t y0 = i * src_height / dst_height;
    // Taking at least y0 + 1 keeps a cell from being empty when enlarging: 2 source rows to 4 give
    // row 0 the range 0..1 instead of 0..0, so its count is never a zero divisor.
    const uint64_t y1 = std::min(src_height, std::max((i + 1) * src_height / dst_height, y0 + 1));
    for (uint64_t j = 0; j < dst_width; ++j) {
      const uint64_t x0 = j * src_width / dst_width;
      // Columns 240 to 84: cell 0 covers 0..2 and cell 1 covers 2..5, so widths vary and each cell
      // needs its own count.
      const uint64_t x1 = std::min(src_width, std::max((j + 1) * src_width / dst_width, x0 + 1));
      plan.cells.push_back(AreaCell{x0, x1, y0, y1, static_cast<uint32_t>((x1 - x0) * (y1 - y0))});
    }
  }
  return plan;
}

void finish_area84_row(const uint16_t* sums, uint64_t band_height, uint8_t* out_row) {
  area84::finish_row(sums, band_height, out_row);
}

namespace {

void area_generic_plane(const AreaResizePlan& plan, const uint8_t* src, uint8_t* dst) {
  const uint64_t sw = plan.src_width;
  resize_kernels::area_by_cells(plan, dst, [&](uint64_t x, uint64_t y) -> uint32_t { return src[y * sw + x]; });
}

void nearest_plane(const AreaResizePlan& plan, const uint8_t* src, uint8_t* dst) {
  const uint64_t sw = plan.src_width, sh = plan.src_height;
  const uint64_t dw = plan.dst_width, dh = plan.dst_height;
  // For 240 to 84 the step is 2 remainder 72: x = 1 reads column 2, and at x = 2 the remainder 144
  // wraps to 60 and carries, giving column 5 = floor(480 / 84).
  const uint64_t step_q = sw / dw, step_r = sw % dw;
  for (uint64_t y = 0; y < dh; ++y) {
    const uint8_t* row = src + std::min(y * sh / dh, sh - 1) * sw;
    uint8_t* out = dst + y * dw;
    // q = floor(x * sw / dw) kept incrementally: r is the remainder.
    uint64_t q = 0, r = 0;
    for (uint64_t x = 0; x < dw; ++x) {
      out[x] = row[std::min(q, sw - 1)];
      q += step_q;
      r += step_r;
      if (r >= dw) {
        r -= dw;
        ++q;
      }
    }
  }
}

void bilinear_plane(const AreaResizePlan& plan, const uint8_t* src, uint8_t* dst) {
  const uint64_t sw = plan.src_width;
  resize_kernels::bilinear_by_pixels(
      sw, plan.src_height, plan.dst_width, plan.dst_height, dst, [&](const BilinearAxis& ax, const BilinearAxis& ay) {
        const uint8_t* r0 = src + ay.i0 * sw;
        const uint8_t* r1 = src + ay.i1 * sw;
        return bilinear_value(r0[ax.i0], r0[ax.i1], r1[ax.i0], r1[ax.i1], ax.f, ay.f);
      });
}

}  // namespace

void resize_frame(uint8_t algorithm, bool grayscale, const AreaResizePlan& plan, const uint8_t* src,
                  size_t src_len, uint8_t* dst, size_t dst_len) {
  const uint64_t src_plane = plan.src_width * plan.src_height;
  const uint64_t dst_plane = plan.dst_width * plan.dst_height;
  const uint64_t planes = grayscale ? 1 : 3;
  defect_unless(src_len >= planes * src_plane, "resize_frame: source shorter than the plan's frame");
  defect_unless(dst_len >= planes * dst_plane, "resize_frame: destination shorter than the output");
  if (algorithm == RESIZE_AREA) {
    // Checked for area alone, because the other two algorithms never touch the cells.
    defect_unless(plan.cells.size() == dst_plane, "resize_frame: plan cells do not match its sizes");
    // The dedicated paths exist only for gray at these sizes; any other source height falls
    // through to the generic loop below.
    if (grayscale && plan.src_width == 240 && plan.dst_width == 84 && plan.dst_height == 84) {
      if (plan.src_height == 224) {
        area84::reduce_rows(area84::BANDS_224, src, 0, dst);
        return;
      }
      if (plan.src_height == 192) {
        area84::reduce_rows(area84::BANDS_192, src, 0, dst);
        return;
      }
    }
    // Planes lie back to back in both buffers, so plane k starts at k whole planes; gray runs
    // once.
    for (uint64_t k = 0; k < planes; ++k) area_generic_plane(plan, src + k * src_plane, dst + k * dst_plane);
  } else if (algorithm == RESIZE_NEAREST) {
    for (uint64_t k = 0; k < planes; ++k) nearest_plane(plan, src + k * src_plane, dst + k * dst_plane);
  } else {
    for (uint64_t k = 0; k < planes; ++k) bilinear_plane(plan, src + k * src_plane, dst + k * dst_plane);
  }
}

}  // namespace vec
