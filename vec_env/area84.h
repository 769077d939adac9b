// The grayscale 84 x 84 area reduction of a 240-column frame, a row band at a
// time: fixed tables of each output row's first source row and band height,
// 16-bit column sums, and groups of 20 source columns feeding 7 output
// columns of widths 2, 3, 3, 3, 3, 3, 3. Shared by the resize paths and the
// fused observation path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "resize.h"

namespace vec::area84 {

constexpr size_t OUT = 84;
constexpr size_t SRC_W = 240;

// The source rows of output row i: first[i] .. first[i] + height[i] - 1, with
// first[i] = floor(i * src_h / 84) (the plan's y0 and y1 of a reduction).
struct RowBands {
  std::array<uint16_t, OUT> first{};
  std::array<uint8_t, OUT> height{};
};

constexpr RowBands make_row_bands(uint64_t src_h) {
  RowBands b;
  for (uint64_t i = 0; i < OUT; ++i) {
    const uint64_t y0 = i * src_h / OUT;
    const uint64_t y1 = (i + 1) * src_h / OUT;
    b.first[i] = static_cast<uint16_t>(y0);
    b.height[i] = static_cast<uint8_t>(y1 - y0);
  }
  return b;
}

inline constexpr RowBands BANDS_224 = make_row_bands(224);  // 2, 3, 3 repeating
inline constexpr RowBands BANDS_192 = make_row_bands(192);  // 2, 2, 2, 3, 2, 2, 3 repeating

// Adds the band's rows (2 or 3 rows of 240 bytes, `stride` apart) into 84
// column sums and writes the output row.
inline void reduce_band(const uint8_t* rows, size_t stride, uint32_t height, uint8_t* out_row) {
  uint16_t col[SRC_W];
  const uint8_t* r0 = rows;
  const uint8_t* r1 = rows + stride;
  if (height == 2) {
    for (size_t x = 0; x < SRC_W; ++x) col[x] = static_cast<uint16_t>(r0[x] + r1[x]);
  } else {
    const uint8_t* r2 = rows + 2 * stride;
    for (size_t x = 0; x < SRC_W; ++x) col[x] = static_cast<uint16_t>(r0[x] + r1[x] + r2[x]);
  }
  uint16_t sums[OUT];
  for (size_t g = 0; g < 12; ++g) {
    const uint16_t* c = col + 20 * g;
    uint16_t* s = sums + 7 * g;
    s[0] = static_cast<uint16_t>(c[0] + c[1]);
    s[1] = static_cast<uint16_t>(c[2] + c[3] + c[4]);
    s[2] = static_cast<uint16_t>(c[5] + c[6] + c[7]);
    s[3] = static_cast<uint16_t>(c[8] + c[9] + c[10]);
    s[4] = static_cast<uint16_t>(c[11] + c[12] + c[13]);
    s[5] = static_cast<uint16_t>(c[14] + c[15] + c[16]);
    s[6] = static_cast<uint16_t>(c[17] + c[18] + c[19]);
  }
  finish_area84_row(sums, height, out_row);
}

// Output rows first_out .. 83 of a gray frame of 240 columns whose row y
// starts at frame + y * 240, with the given bands.
inline void reduce_rows(const RowBands& bands, const uint8_t* frame, size_t first_out, uint8_t* dst) {
  for (size_t i = first_out; i < OUT; ++i) {
    reduce_band(frame + size_t{bands.first[i]} * SRC_W, SRC_W, bands.height[i], dst + i * OUT);
  }
}

}  // namespace vec::area84
