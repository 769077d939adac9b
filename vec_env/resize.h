// Resizing a rendered source frame into an observation slot: area (with the
// plan of every output pixel's source rectangle, built once), nearest and
// bilinear, and the dedicated grayscale 84 x 84 area paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vec {

// The half-open source rectangle of one output pixel.
struct AreaCell {
  uint64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  uint32_t count = 0;
};

struct AreaResizePlan {
  std::vector<AreaCell> cells;  // row-major, one per output pixel
  uint64_t src_width = 0;
  uint64_t src_height = 0;
  uint64_t dst_width = 0;
  uint64_t dst_height = 0;

  static AreaResizePlan build(uint64_t src_width, uint64_t src_height, uint64_t dst_width,
                              uint64_t dst_height);
};

// Resizes one gray plane, or three planar RGB planes, from `src` into `dst`
// with the algorithm code (0 area, 1 nearest, anything else bilinear) and the
// plan's sizes.
void resize_frame(uint8_t algorithm, bool grayscale, const AreaResizePlan& plan, const uint8_t* src,
                  size_t src_len, uint8_t* dst, size_t dst_len);

// The last step of the 84 x 84 area paths: 84 column sums of a band of h source
// rows (2 or 3) into one output row.
void finish_area84_row(const uint16_t* sums, uint64_t band_height, uint8_t* out_row);

}  // namespace vec
