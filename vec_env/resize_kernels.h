// The per-pixel rules of the nearest and bilinear resizes, shared by the resize
// of rendered frames and the gray conversion of the max-pooled frame.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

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
  const float fl = std::floor(pos);
  const uint64_t i0 = fl > 0.0f ? static_cast<uint64_t>(fl) : 0;
  const uint64_t i1 = std::min(i0 + 1, src - 1);
  return {i0, i1, pos - static_cast<float>(i0)};
}

// The weighted value of the four corners a (i0, i0), b (x1), c (y1), d (both),
// clamped, rounded with halves away from zero, clamped again.
inline uint8_t bilinear_value(float a, float b, float c, float d, float fx, float fy) {
  float v = (1.0f - fy) * ((1.0f - fx) * a + fx * b) + fy * ((1.0f - fx) * c + fx * d);
  v = std::clamp(v, 0.0f, 255.0f);
  v = std::round(v);
  return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

// The source position of output position o for nearest: floor(o * src / dst),
// never beyond the last source position.
inline uint64_t nearest_index(uint64_t o, uint64_t src, uint64_t dst) {
  return std::min(o * src / dst, src - 1);
}

}  // namespace vec::resize_kernels
