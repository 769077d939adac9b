// Background fetch shared by the renderers and the cached gray band: one span of
// a picture row drawn a tile run at a time from the decoded pattern rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

// Draws picture columns [x_begin, x_end) of one row fetched at vertical position
// sy with horizontal scroll `scroll` (fetch column = x + scroll). The sink gets
// either a whole tile row (sub-palette and decoded pattern row, pixel c in bits
// 2c..2c+1) or single pixels as palette indices 0..15; `pos` is the output
// position of x_begin, advanced pixel by pixel.
template <class Sink>
inline void draw_background_span(const Ppu& p, Sink& sink, size_t pos, uint32_t x_begin,
                                 uint32_t x_end, uint32_t scroll, uint32_t sy) {
  const uint32_t row = sy % 240;
  const uint32_t nt_by_row = (sy / 240) & 1;
  const uint32_t pattern_base = (static_cast<uint32_t>(p.ctrl & 0x10) << 8) | (row & 7);
  const uint32_t tile_row = (row >> 3) * 32;
  const uint32_t attr_row = 960 + (row >> 5) * 8;
  const uint32_t attr_shift_y = ((row >> 3) & 2) << 1;
  const bool vertical = p.vertical_mirroring;
  const uint8_t* vram = p.vram.data();
  const uint16_t* rows = p.chr_rows.data();
  const uint64_t chr_mask = p.chr_mask;

  uint32_t x = x_begin;
  while (x < x_end) {
    const uint32_t sx = (x + scroll) & 511;
    const uint32_t n = vertical ? (sx >> 8) & 1 : nt_by_row;
    const uint8_t* nt = vram + n * 1024;
    const uint32_t t = nt[tile_row + ((sx >> 3) & 31)];
    const uint32_t attr = nt[attr_row + ((sx >> 5) & 7)];
    const uint32_t sub = (attr >> (((sx >> 3) & 2) | attr_shift_y)) & 3;
    const uint16_t e = rows[(pattern_base | t << 4) & chr_mask];
    const uint32_t fine = sx & 7;
    const uint32_t run = std::min(8 - fine, x_end - x);
    if (run == 8) {
      sink.tile(pos, sub, e);
    } else {
      for (uint32_t i = 0; i < run; ++i) {
        const uint32_t code = (e >> (2 * (fine + i))) & 3;
        sink.pixel(pos + i, code ? (sub << 2 | code) : 0);
      }
    }
    x += run;
    pos += run;
  }
}

}  // namespace nes
