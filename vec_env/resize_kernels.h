// The pixel rules of the area, nearest and bilinear resizes, shared by the
// resize of rendered frames and the gray conversion of the max-pooled frame.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "resize.h"

namespace vec::resize_kernels {

// One axis of a bilinear sample: the two source positions and the weight of
// the second. The first and last output positions land on the first and last
// source positions exactly.
struct BilinearAxis {
  uint64_t i0, i1;
  float f;
};

// Output position o of `dst` positions over `src` source positions, in single
// precision: multiplied first, then divided.
inline BilinearAxis bilinear_axis(uint64_t o, uint64_t src, uint64_t dst) {
  if (dst == 1) return {0, 0, 0.0f};
  const float pos = static_cast<float>(o) * static_cast<float>(src - 1) / static_cast<float>(dst - 1);
  // Truncation is the floor of a non-negative value.
  const uint64_t i0 = pos > 0.0f ? static_cast<uint64_t>(pos) : 0;
  const uint64_t i1 = std::min(i0 + 1, src - 1);
  return {i0, i1, pos - static_cast<float>(i0)};
}

// The weighted value of the four corners a at (x0, y0), b at (x1, y0), c at
// (x0, y1) and d at (x1, y1), in single precision, clamped to 0..255, rounded
// with halves away from zero, clamped again.
inline uint8_t bilinear_value(float a, float b, float c, float d, float fx, float fy) {
  float v = (1.0f - fy) * ((1.0f - fx) * a + fx * b) + fy * ((1.0f - fx) * c + fx * d);
  v = std::clamp(v, 0.0f, 255.0f);
  // Halves away from zero on a non-negative value: the integer part, plus one
  // when the (exact) fraction is at least one half.
  float r = static_cast<float>(static_cast<uint32_t>(v));
  if (v - r >= 0.5f) r += 1.0f;
  return static_cast<uint8_t>(std::clamp(r, 0.0f, 255.0f));
}

// Every output pixel of a dw x dh bilinear resize: out = sample(x axis, y axis),
// with the column axes computed once per block of columns.
template <class Sample>
inline void bilinear_by_pixels(uint64_t sw, uint64_t sh, uint64_t dw, uint64_t dh, uint8_t* out, Sample sample) {
  constexpr uint64_t BLOCK = 256;
  BilinearAxis columns[BLOCK];
  for (uint64_t first = 0; first < dw; first += BLOCK) {
    const uint64_t n = std::min(BLOCK, dw - first);
    for (uint64_t k = 0; k < n; ++k) columns[k] = bilinear_axis(first + k, sw, dw);
    for (uint64_t y = 0; y < dh; ++y) {
      const BilinearAxis ay = bilinear_axis(y, sh, dh);
      uint8_t* row = out + y * dw + first;
      for (uint64_t k = 0; k < n; ++k) row[k] = sample(columns[k], ay);
    }
  }
}

// The source position of output position o for nearest: floor(o * src / dst),
// never beyond the last source position.
inline uint64_t nearest_index(uint64_t o, uint64_t src, uint64_t dst) {
  return std::min(o * src / dst, src - 1);
}

// The widest source whose column sums fit the stack buffer (the picture's width).
constexpr uint64_t BAND_SUM_WIDTH = 256;

// Area by the plan's cells: out[c] = (unsigned 32-bit sum of value(x, y) over
// cell c's rectangle) / count. Every cell of an output row spans the same
// source rows, so their column sums are added once per output row and each
// cell then adds its columns; sources wider than the buffer go cell by cell.
template <class Value>
inline void area_by_cells(const AreaResizePlan& plan, uint8_t* out, Value value) {
  const uint64_t sw = plan.src_width, dw = plan.dst_width;
  if (sw > BAND_SUM_WIDTH) {
    for (size_t k = 0; k < plan.cells.size(); ++k) {
      const AreaCell& c = plan.cells[k];
      uint32_t sum = 0;
      for (uint64_t y = c.y0; y < c.y1; ++y)
        for (uint64_t x = c.x0; x < c.x1; ++x) sum += value(x, y);
      out[k] = static_cast<uint8_t>(sum / c.count);
    }
    return;
  }
  uint32_t col[BAND_SUM_WIDTH];
  for (uint64_t i = 0; i < plan.dst_height; ++i) {
    const AreaCell* cells = plan.cells.data() + i * dw;
    const uint64_t y0 = cells[0].y0, y1 = cells[0].y1;
    for (uint64_t x = 0; x < sw; ++x) col[x] = value(x, y0);
    for (uint64_t y = y0 + 1; y < y1; ++y)
      for (uint64_t x = 0; x < sw; ++x) col[x] += value(x, y);
    uint8_t* row = out + i * dw;
    for (uint64_t j = 0; j < dw; ++j) {
      const AreaCell& c = cells[j];
      uint32_t sum = 0;
      for (uint64_t x = c.x0; x < c.x1; ++x) sum += col[x];
      row[j] = static_cast<uint8_t>(sum / c.count);
    }
  }
}

}  // namespace vec::resize_kernels
