// The grayscale 84 x 84 area reduction of a 240-column frame, a row band at a
// time: fixed tables of each output row's first source row and band height,
// 16-bit column sums, and groups of 20 source columns feeding 7 output
// columns of widths 2, 3, 3, 3, 3, 3, 3. Shared by the resize paths and the
// fused observation path.
//
// On x86-64 (SSE2 is always there) the column sums, the 3-column sums and the
// division are done 8 or 16 lanes at a time; other targets take the same
// arithmetic one column at a time. Every sum fits 16 bits (at most 9 x 255),
// so both give the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// floor(sum / d) as (sum * ceil(65536 / d)) >> 16: exact for every sum a band
// can hold (at most 9 x 255), which lets a row be divided with 16-bit
// high-half multiplies.
constexpr uint32_t reciprocal16(uint32_t d) { return (65536 + d - 1) / d; }
constexpr bool reciprocal16_exact(uint32_t d) {
  for (uint32_t s = 0; s <= 9 * 255; ++s) {
    if (((s * reciprocal16(d)) >> 16) != s / d) return false;
  }
  return true;
}
static_assert(reciprocal16_exact(4) && reciprocal16_exact(6) && reciprocal16_exact(9));

// Per output column of an 84-wide row: the multipliers of bands of 2 rows
// (cells of 4 and 6 pixels) and of 3 rows (6 and 9 pixels); each row is
// padded to 88 entries so that both start on a 16-byte boundary.
struct Multipliers {
  alignas(16) uint16_t of[2][OUT + 4];
  constexpr Multipliers() : of() {
    for (size_t j = 0; j < OUT; ++j) {
      const bool narrow = j % 7 == 0;  // the 2-column cell of each group of 7
      of[0][j] = static_cast<uint16_t>(reciprocal16(narrow ? 4 : 6));
      of[1][j] = static_cast<uint16_t>(reciprocal16(narrow ? 6 : 9));
    }
  }
};
inline constexpr Multipliers MULTIPLIERS{};

// 84 column sums of a band of h source rows (2, or anything else for 3) into
// one output row.
inline void finish_row(const uint16_t* sums, uint64_t band_height, uint8_t* out_row) {
  const uint16_t* m = MULTIPLIERS.of[band_height == 2 ? 0 : 1];
#if defined(__SSE2__)
  for (size_t j = 0; j < 80; j += 16) {
    const __m128i a = _mm_mulhi_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + j)),
                                      _mm_load_si128(reinterpret_cast<const __m128i*>(m + j)));
    const __m128i b = _mm_mulhi_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + j + 8)),
                                      _mm_load_si128(reinterpret_cast<const __m128i*>(m + j + 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out_row + j), _mm_packus_epi16(a, b));
  }
  for (size_t j = 80; j < OUT; ++j) out_row[j] = static_cast<uint8_t>((uint32_t{sums[j]} * m[j]) >> 16);
#else
  for (size_t j = 0; j < OUT; ++j) out_row[j] = static_cast<uint8_t>((uint32_t{sums[j]} * m[j]) >> 16);
#endif
}

// Adds the band's rows (2 or 3 rows of 240 bytes, `stride` apart) into 84
// column sums and writes the output row.
inline void reduce_band(const uint8_t* rows, size_t stride, uint32_t height, uint8_t* out_row) {
  const uint8_t* r0 = rows;
  const uint8_t* r1 = rows + stride;
#if defined(__SSE2__)
  // col[8 + x]: the sum of source column x; col[7] and col[248] are 0, so the
  // 3-column sum around every column x is one unaligned load either side.
  alignas(16) uint16_t col[SRC_W + 16];
  alignas(16) uint16_t triple[SRC_W];
  const __m128i zero = _mm_setzero_si128();
  _mm_store_si128(reinterpret_cast<__m128i*>(col), zero);
  _mm_store_si128(reinterpret_cast<__m128i*>(col + 8 + SRC_W), zero);
  for (size_t x = 0; x < SRC_W; x += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + x));
    __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
    __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
    if (height != 2) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + 2 * stride + x));
      lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(c, zero));
      hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(c, zero));
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(col + 8 + x), lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(col + 16 + x), hi);
  }
  for (size_t x = 0; x < SRC_W; x += 8) {
    const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(col + 7 + x));
    const __m128i mid = _mm_load_si128(reinterpret_cast<const __m128i*>(col + 8 + x));
    const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(col + 9 + x));
    _mm_store_si128(reinterpret_cast<__m128i*>(triple + x), _mm_add_epi16(_mm_add_epi16(left, mid), right));
  }
  // Group g: the 2-wide cell of columns 20g, 20g + 1, then the 3-wide cells
  // centred on columns 20g + 3, 6, ..., 18.
  uint16_t sums[OUT];
  for (size_t g = 0; g < 12; ++g) {
    const uint16_t* t = triple + 20 * g;
    uint16_t* s = sums + 7 * g;
    s[0] = static_cast<uint16_t>(col[8 + 20 * g] + col[9 + 20 * g]);
    s[1] = t[3];
    s[2] = t[6];
    s[3] = t[9];
    s[4] = t[12];
    s[5] = t[15];
    s[6] = t[18];
  }
#else
  uint16_t col[SRC_W];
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
#endif
  finish_row(sums, height, out_row);
}

// Output rows first_out .. 83 of a gray frame of 240 columns whose row y
// starts at frame + y * 240, with the given bands.
inline void reduce_rows(const RowBands& bands, const uint8_t* frame, size_t first_out, uint8_t* dst) {
  for (size_t i = first_out; i < OUT; ++i) {
    reduce_band(frame + size_t{bands.first[i]} * SRC_W, SRC_W, bands.height[i], dst + i * OUT);
  }
}

}  // namespace vec::area84
