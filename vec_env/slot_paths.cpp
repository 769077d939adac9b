// The newest slot of a step by max-pool of the last two frames (with the gray
// conversion applied together with the resize), and the fused grayscale
// 84 x 84 path that draws only the band below the status bar.
#include "slot_paths.h"

#include <algorithm>
#include <cstring>

#include "area84.h"
#include "internal_defect.h"
#include "resize_kernels.h"

namespace vec {

namespace {

// Byte-wise max of two buffers into the first, 32 bytes per block so the
// compiler turns each block into vector max instructions.
void max_bytes(uint8_t* __restrict a, const uint8_t* __restrict b, size_t n) {
  constexpr size_t BLOCK = 32;
  size_t i = 0;
  for (; i + BLOCK <= n; i += BLOCK) {
    uint8_t* pa = a + i;
    const uint8_t* pb = b + i;
    for (size_t k = 0; k < BLOCK; ++k) pa[k] = pa[k] > pb[k] ? pa[k] : pb[k];
  }
  for (; i < n; ++i) a[i] = a[i] > b[i] ? a[i] : b[i];
}

// Gray of one pixel of a planar RGB frame (planes `plane` bytes apart).
inline uint32_t gray_at(const uint8_t* rgb, size_t plane, size_t i) {
  return (77u * rgb[i] + 150u * rgb[plane + i] + 29u * rgb[2 * plane + i] + 128u) >> 8;
}

void gray_same_size(const uint8_t* rgb, size_t plane, uint8_t* __restrict out) {
  const uint8_t* r = rgb;
  const uint8_t* g = rgb + plane;
  const uint8_t* b = rgb + 2 * plane;
  for (size_t i = 0; i < plane; ++i) {
    out[i] = static_cast<uint8_t>((77u * r[i] + 150u * g[i] + 29u * b[i] + 128u) >> 8);
  }
}

void gray_nearest(const AreaResizePlan& plan, const uint8_t* rgb, uint8_t* out) {
  const uint64_t sw = plan.src_width, sh = plan.src_height, dw = plan.dst_width, dh = plan.dst_height;
  const size_t plane = sw * sh;
  for (uint64_t y = 0; y < dh; ++y) {
    const size_t row = resize_kernels::nearest_index(y, sh, dh) * sw;
    for (uint64_t x = 0; x < dw; ++x) {
      out[y * dw + x] = static_cast<uint8_t>(gray_at(rgb, plane, row + resize_kernels::nearest_index(x, sw, dw)));
    }
  }
}

void gray_bilinear(const AreaResizePlan& plan, const uint8_t* rgb, uint8_t* out) {
  const uint64_t sw = plan.src_width;
  const size_t plane = sw * plan.src_height;
  resize_kernels::bilinear_by_pixels(
      sw, plan.src_height, plan.dst_width, plan.dst_height, out,
      [&](const resize_kernels::BilinearAxis& ax, const resize_kernels::BilinearAxis& ay) {
        const size_t r0 = ay.i0 * sw, r1 = ay.i1 * sw;
        const float a = static_cast<float>(gray_at(rgb, plane, r0 + ax.i0));
        const float b = static_cast<float>(gray_at(rgb, plane, r0 + ax.i1));
        const float c = static_cast<float>(gray_at(rgb, plane, r1 + ax.i0));
        const float d = static_cast<float>(gray_at(rgb, plane, r1 + ax.i1));
        return resize_kernels::bilinear_value(a, b, c, d, ax.f, ay.f);
      });
}

// Area by the plan's cells, summing the gray of every pixel of the cell.
void gray_area(const AreaResizePlan& plan, const uint8_t* rgb, uint8_t* out) {
  const uint64_t sw = plan.src_width;
  const size_t plane = sw * plan.src_height;
  const uint8_t* r = rgb;
  const uint8_t* g = rgb + plane;
  const uint8_t* b = rgb + 2 * plane;
  resize_kernels::area_by_cells(plan, out, [&](uint64_t x, uint64_t y) -> uint32_t {
    const size_t i = y * sw + x;
    return (77u * r[i] + 150u * g[i] + 29u * b[i] + 128u) >> 8;
  });
}

}  // namespace

void maxpool_and_finish(const EnvConfig& config, const AreaResizePlan& plan, uint8_t* half0, size_t half0_len,
                        const uint8_t* half1, size_t half1_len, uint64_t frames_run, uint8_t* obs,
                        size_t obs_len) {
  const size_t plane = config.source_width() * config.source_height();
  const size_t frame = 3 * plane;
  const size_t slot_bytes = config.slot_bytes();
  defect_unless(config.frame_stack >= 1, "maxpool_and_finish: no frame-stack slot");
  defect_unless(half0_len >= frame && half1_len >= frame, "maxpool_and_finish: max-pool half shorter than a frame");
  defect_unless(obs_len >= config.lane_obs_len(), "maxpool_and_finish: observation shorter than the frame stack");
  defect_unless(plan.src_width * plan.src_height == plane &&
                    plan.dst_width * plan.dst_height * config.planes() == slot_bytes,
                "maxpool_and_finish: plan sizes do not match the configuration");
  if (frames_run == 0) return;
  if (frames_run >= 2) max_bytes(half0, half1, frame);
  uint8_t* slot = obs + (config.frame_stack - 1) * slot_bytes;
  if (!config.grayscale) {
    if (!config.resize_needed()) {
      std::memcpy(slot, half0, frame);
    } else {
      resize_frame(config.resize_algorithm, false, plan, half0, frame, slot, slot_bytes);
    }
    return;
  }
  if (!config.resize_needed()) {
    gray_same_size(half0, plane, slot);
  } else if (config.resize_algorithm == RESIZE_AREA) {
    gray_area(plan, half0, slot);
  } else if (config.resize_algorithm == RESIZE_NEAREST) {
    gray_nearest(plan, half0, slot);
  } else {
    gray_bilinear(plan, half0, slot);
  }
}

void render_gray84_fast(uint8_t crop_fill, const game::GameMachine& machine, uint8_t* scratch,
                        size_t scratch_len, uint8_t* slot, size_t slot_len) {
  // Frame rows 0..31 are the masked status bar: the band of row 32 on is the
  // cached band (picture rows 40..231) with its sprites.
  constexpr size_t MASKED_ROWS = 32;
  constexpr size_t BAND_OFFSET = MASKED_ROWS * VISIBLE_W;  // 7,680
  constexpr size_t MASKED_OUT_ROWS = 12;
  static_assert(BAND_OFFSET + nes::BAND_BYTES == GRAY_FRAME_BYTES);
  static_assert(area84::BANDS_224.first[MASKED_OUT_ROWS] == MASKED_ROWS &&
                    area84::BANDS_224.first[MASKED_OUT_ROWS - 1] + area84::BANDS_224.height[MASKED_OUT_ROWS - 1] ==
                        MASKED_ROWS,
                "output rows 0..11 read only masked rows, rows 12.. only band rows");
  defect_unless(scratch_len >= GRAY_FRAME_BYTES, "render_gray84_fast: render scratch shorter than a gray frame");
  defect_unless(slot_len >= area84::OUT * area84::OUT, "render_gray84_fast: slot shorter than 84 x 84");
  const nes::Ppu& ppu = machine.core.ppu;
  uint8_t* band = scratch + BAND_OFFSET;
  ppu.render_gray_background_cached(band);
  ppu.render_gray_sprites(band, nes::BAND_BYTES, nes::BAND_FIRST_ROW, 8, VISIBLE_W, nes::BAND_ROWS);
  // Every source row of output rows 0..11 is crop_fill, so is their mean.
  std::memset(slot, crop_fill, MASKED_OUT_ROWS * area84::OUT);
  area84::reduce_rows(area84::BANDS_224, scratch, MASKED_OUT_ROWS, slot);
}

}  // namespace vec
