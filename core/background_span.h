// Background fetch shared by the renderers and the cached gray band: one span of
// a picture row drawn a tile run at a time from the decoded pattern rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nes_core.h"

namespace nes {

[[noreturn]] inline void picture_defect(const char* what, uint64_t a, uint64_t b, uint64_t c,
                                        uint64_t d, uint64_t e) {
  std::fprintf(stderr, "internal defect: %s (%llu, %llu, %llu, %llu, %llu)\n", what,
               static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
               static_cast<unsigned long long>(c), static_cast<unsigned long long>(d),
               static_cast<unsigned long long>(e));
  std::fflush(stderr);
  std::abort();
}

inline uint16_t effective_scroll_x(const Ppu& p) {
  return p.scroll_override_x_px ? *p.scroll_override_x_px : p.scroll_x_px;
}

// True when the scanline-32 split draws the start of scanline 32 unscrolled.
inline bool split_rule_active(const Ppu& p, uint16_t scroll) {
  return (p.palette[0] & 0x3F) == 0x22 && scroll == 299;
}

// Eight pixels of a decoded pattern row through one sub-palette's 256 words of
// a byte table (four 2-bit codes -> four bytes): pixel c in byte c.
inline uint64_t tile_bytes(const uint32_t* lut, uint16_t e) {
  return uint64_t{lut[e & 0xFF]} | uint64_t{lut[e >> 8]} << 32;
}

// Pixels first .. first + count - 1 of eight tile bytes, stored from dst.
inline void store_part(uint8_t* dst, uint64_t bytes, uint32_t first, uint32_t count) {
  bytes >>= 8 * first;
  for (uint32_t i = 0; i < count; ++i) dst[i] = static_cast<uint8_t>(bytes >> (8 * i));
}

// Tile runs of one plane through a byte table of the four sub-palettes.
struct LutSink {
  uint8_t* out;
  const GrayLut* lut;
  void tile(size_t pos, uint32_t sub, uint16_t e) {
    const uint64_t v = tile_bytes((*lut)[sub].data(), e);
    std::memcpy(out + pos, &v, 8);
  }
  void part(size_t pos, uint32_t sub, uint16_t e, uint32_t first, uint32_t count) {
    store_part(out + pos, tile_bytes((*lut)[sub].data(), e), first, count);
  }
};

// The fetch rule for one background row at vertical fetch position sy: tile
// columns 0..63 run across both nametables (column = fetch x >> 3, modulo 64).
struct BackgroundRowFetch {
  uint32_t row, nt_by_row, tile_row, attr_row, attr_shift_y;
  bool vertical;
  const uint8_t* vram;
  const uint16_t* rows;  // decoded pattern rows of this row's line within a tile

  BackgroundRowFetch(const Ppu& p, uint32_t sy)
      : row(sy % 240),
        nt_by_row((sy / 240) & 1),
        tile_row((row >> 3) * 32),
        attr_row(960 + (row >> 5) * 8),
        attr_shift_y(((row >> 3) & 2) << 1),
        vertical(p.vertical_mirroring),
        vram(p.vram.data()),
        // Pattern address (ctrl bit 4) << 8 | t << 4 | (row & 7) never exceeds
        // 0x1FF7, inside the 8192 decoded rows, so chr_mask changes nothing here.
        rows(p.chr_rows.data() + (static_cast<uint32_t>(p.ctrl & 0x10) << 8 | (row & 7))) {}

  // Pattern offset (tile << 4) and sub-palette of tile column `col`.
  void fetch(uint32_t col, uint32_t& offset, uint32_t& sub) const {
    const uint32_t n = vertical ? (col >> 5) & 1 : nt_by_row;
    const uint8_t* nt = vram + n * 1024;
    const uint32_t c = col & 31;
    sub = (nt[attr_row + (c >> 2)] >> ((c & 2) | attr_shift_y)) & 3;
    offset = uint32_t{nt[tile_row + c]} << 4;
  }
};

// The whole tiles of one span of a tile row: pattern offset (tile << 4) and
// sub-palette of each, kept for the following picture rows of the same tile row
// (up to eight), which differ only in the pattern row they read.
struct TileRowCache {
  uint32_t key = UINT32_MAX;
  uint16_t tile_offset[33];
  uint8_t sub[33];
};

// Draws picture columns [x_begin, x_end) of one row fetched at vertical position
// sy with horizontal scroll `scroll` (fetch column = x + scroll). The sink gets
// whole tile rows, tile(pos, sub-palette, decoded pattern row with pixel c in
// bits 2c..2c+1), or parts of one, part(pos, sub-palette, pattern row, first
// pixel, count); `pos` is the output position of x_begin, advanced pixel by pixel. Runs end at tile boundaries, so
// only the first and the last run of a span can be partial. The sink is taken
// by value so that its pointers stay in registers across the stores; `cache`
// belongs to one drawing call (the Ppu does not change during it).
template <class Sink>
inline void draw_background_span(const Ppu& p, Sink sink, TileRowCache& cache, size_t pos,
                                 uint32_t x_begin, uint32_t x_end, uint32_t scroll, uint32_t sy) {
  if (x_begin >= x_end) return;
  const BackgroundRowFetch f(p, sy);
  const uint32_t start = x_begin + scroll;
  const uint32_t fine = start & 7;
  const uint32_t width = x_end - x_begin;
  const uint32_t first_col = (start >> 3) & 63;
  const uint32_t columns = (fine + width + 7) / 8;  // at most 33
  const uint32_t key = (f.row >> 3) | f.nt_by_row << 5 | first_col << 6 | columns << 12;
  if (cache.key != key) {
    for (uint32_t i = 0; i < columns; ++i) {
      uint32_t offset, sub;
      f.fetch(first_col + i, offset, sub);
      cache.tile_offset[i] = static_cast<uint16_t>(offset);
      cache.sub[i] = static_cast<uint8_t>(sub);
    }
    cache.key = key;
  }
  uint32_t i = 0;
  uint32_t remaining = width;
  if (fine != 0 || width < 8) {
    const uint32_t count = std::min(8 - fine, width);
    sink.part(pos, cache.sub[0], f.rows[cache.tile_offset[0]], fine, count);
    pos += count;
    remaining -= count;
    i = 1;
  }
  const uint32_t end = i + remaining / 8;
  for (; i < end; ++i) {
    sink.tile(pos, cache.sub[i], f.rows[cache.tile_offset[i]]);
    pos += 8;
  }
  remaining &= 7;
  if (remaining != 0) sink.part(pos, cache.sub[i], f.rows[cache.tile_offset[i]], 0, remaining);
}

// One gray plane, rows fetched at sy_first, sy_first + 1, ... (`rows` of them,
// `stride` bytes apart from `out`), picture columns [x_begin, x_end) with
// horizontal scroll `scroll`, through the four sub-palette tables `lut`. The
// rows are taken in runs that lie on one tile row (at most eight, ending where
// the fetch row reaches a multiple of 8, so also at the wrap of 240: the
// nametable by row cannot change inside a run), and each tile of a run is
// fetched once and drawn down the run's rows. The same bytes as
// draw_background_span row by row through a LutSink.
inline void draw_gray_rows(const Ppu& p, const GrayLut& lut, uint8_t* out, size_t stride, uint32_t x_begin,
                           uint32_t x_end, uint32_t scroll, uint32_t sy_first, uint32_t rows) {
  if (x_begin >= x_end) return;
  const uint32_t start = x_begin + scroll;
  const uint32_t fine = start & 7;
  const uint32_t width = x_end - x_begin;
  const uint32_t first_col = (start >> 3) & 63;
  // Output columns [0, head) come from the first tile when it is partial, then
  // `whole` whole tiles, then `tail` columns of one more tile.
  const uint32_t head = fine != 0 || width < 8 ? std::min(8 - fine, width) : 0;
  const uint32_t whole = (width - head) / 8;
  const uint32_t tail = (width - head) & 7;
  uint32_t l = 0;
  while (l < rows) {
    const BackgroundRowFetch f(p, sy_first + l);
    const uint32_t run = std::min<uint32_t>(8 - (f.row & 7), rows - l);
    uint8_t* base = out + size_t{l} * stride;
    uint32_t col = first_col;
    if (head != 0) {
      uint32_t offset, sub;
      f.fetch(col++, offset, sub);
      const uint16_t* pattern = f.rows + offset;
      const uint32_t* table = lut[sub].data();
      for (uint32_t r = 0; r < run; ++r) store_part(base + r * stride, tile_bytes(table, pattern[r]), fine, head);
    }
    uint8_t* dst = base + head;
    for (uint32_t i = 0; i < whole; ++i, dst += 8) {
      uint32_t offset, sub;
      f.fetch(col++, offset, sub);
      const uint16_t* pattern = f.rows + offset;
      const uint32_t* table = lut[sub].data();
      for (uint32_t r = 0; r < run; ++r) {
        const uint64_t v = tile_bytes(table, pattern[r]);
        std::memcpy(dst + r * stride, &v, 8);
      }
    }
    if (tail != 0) {
      uint32_t offset, sub;
      f.fetch(col, offset, sub);
      const uint16_t* pattern = f.rows + offset;
      const uint32_t* table = lut[sub].data();
      for (uint32_t r = 0; r < run; ++r) store_part(dst + r * stride, tile_bytes(table, pattern[r]), 0, tail);
    }
    l += run;
  }
}

}  // namespace nes
