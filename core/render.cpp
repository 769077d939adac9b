// Background and sprite renderers: windows of the 256 x 240 picture drawn on
// demand from the final state of a picture processor, as planar RGB or as one
// gray plane. Pure reads of the Ppu; no allocation, no lock.
#include <bit>
#include <cstring>

#include "background_span.h"
#include "nes_core.h"

namespace nes {

static_assert(std::endian::native == std::endian::little,
              "tile runs store pixel 0 in the lowest byte of a word");

namespace {

void check_window(const char* who, size_t out_len, uint64_t planes, uint32_t y0, uint32_t x0,
                  uint32_t width, uint32_t height) {
  if (uint64_t{x0} + width > PICTURE_WIDTH || uint64_t{y0} + height > PICTURE_HEIGHT) {
    picture_defect(who, y0, x0, width, height, out_len);
  }
  if (out_len < planes * width * height) picture_defect(who, y0, x0, width, height, out_len);
}

// Background of a window through the fetch rule, with the status bar unscrolled
// and, when `split` allows it, the start of scanline 32 unscrolled as well.
template <class Sink>
void draw_background_window(const Ppu& p, Sink sink, uint32_t y0, uint32_t x0, uint32_t width,
                            uint32_t height, bool split) {
  const uint16_t scroll = effective_scroll_x(p);
  const bool split_on = split && split_rule_active(p, scroll);
  const uint32_t x1 = x0 + width;
  TileRowCache cache;
  for (uint32_t r = 0; r < height; ++r) {
    const uint32_t y = y0 + r;
    const size_t pos = size_t{r} * width;
    if (y < 32) {
      draw_background_span(p, sink, cache, pos, x0, x1, 0, y);
    } else if (y == 32 && split_on) {
      const uint32_t xs = std::clamp<uint32_t>(p.last_status_bar_split_x, x0, x1);
      draw_background_span(p, sink, cache, pos, x0, xs, 0, 32);
      draw_background_span(p, sink, cache, pos + (xs - x0), xs, x1, scroll, 32u + p.scroll_y_px);
    } else {
      draw_background_span(p, sink, cache, pos, x0, x1, scroll, y + p.scroll_y_px);
    }
  }
}

struct RgbSink {
  uint8_t* out;
  size_t plane;
  const GrayLut* lut;  // three, one per plane
  void tile(size_t pos, uint32_t sub, uint16_t e) {
    for (int c = 0; c < 3; ++c) {
      const uint64_t v = tile_bytes(lut[c][sub].data(), e);
      std::memcpy(out + c * plane + pos, &v, 8);
    }
  }
  void part(size_t pos, uint32_t sub, uint16_t e, uint32_t first, uint32_t count) {
    for (int c = 0; c < 3; ++c) {
      store_part(out + c * plane + pos, tile_bytes(lut[c][sub].data(), e), first, count);
    }
  }
};

// Reverses the order of the eight 2-bit pixels of a decoded pattern row.
inline uint16_t mirror_pixels(uint32_t e) {
  e = ((e & 0x3333) << 2) | ((e >> 2) & 0x3333);
  e = ((e & 0x0F0F) << 4) | ((e >> 4) & 0x0F0F);
  return static_cast<uint16_t>((e << 8) | (e >> 8));
}

// Byte b of decoded pixels (four 2-bit codes) -> four bytes, 0xFF where the code
// is not 0.
struct OpaqueMasks {
  uint32_t of[256];
  constexpr OpaqueMasks() : of() {
    for (uint32_t b = 0; b < 256; ++b) {
      for (uint32_t j = 0; j < 4; ++j) {
        if ((b >> (2 * j)) & 3) of[b] |= 0xFFu << (8 * j);
      }
    }
  }
};
constexpr OpaqueMasks OPAQUE_MASKS;

inline uint64_t opaque_mask8(uint32_t e) {
  return uint64_t{OPAQUE_MASKS.of[e & 0xFF]} | uint64_t{OPAQUE_MASKS.of[e >> 8]} << 32;
}

// Two pixels (a nibble of decoded codes) -> two colour bytes, for the four
// background sub-palettes (groups 0..3) and the four sprite palettes (groups
// 4..7). A code of 0 gives a byte that the opaque masks discard.
using PairTables = uint16_t[8][16];

void build_pair_tables(const uint8_t* colours, PairTables& pairs) {
  for (uint32_t g = 0; g < 8; ++g) {
    uint8_t c[4];
    for (uint32_t code = 0; code < 4; ++code) {
      c[code] = g < 4 ? colours[code ? 4 * g + code : 0] : colours[16 + 4 * (g - 4) + code];
    }
    for (uint32_t b = 0; b < 16; ++b) pairs[g][b] = static_cast<uint16_t>(c[b & 3] | c[b >> 2] << 8);
  }
}

inline uint64_t colours8(const uint16_t* pairs, uint32_t e) {
  return uint64_t{pairs[e & 15]} | uint64_t{pairs[(e >> 4) & 15]} << 16 |
         uint64_t{pairs[(e >> 8) & 15]} << 32 | uint64_t{pairs[e >> 12]} << 48;
}

// Eight bytes at dst take `colours` where `mask` is 0xFF.
inline void blend8(uint8_t* dst, uint64_t colours, uint64_t mask) {
  uint64_t old;
  std::memcpy(&old, dst, 8);
  old = (old & ~mask) | (colours & mask);
  std::memcpy(dst, &old, 8);
}

// Sprite pass: line lists of at most eight sprites per scanline over the whole
// picture, then sprites 63 down to 0 so the lowest-numbered opaque sprite wins;
// a behind-background winner shows the background where it is opaque.
// Sink: row8(pos, pixels, palette group) draws a whole in-front sprite row that
// lies inside the window; row8_behind(pos, pixels, group, background pixels,
// their sub-palettes before and after the tile boundary, fine offset) a whole
// behind-background row; put(pos, opaque, palette index) one pixel, leaving it
// unchanged when not `opaque` (without a branch on `opaque`).
template <class Sink>
void draw_sprites(const Ppu& p, Sink sink, uint32_t y0, uint32_t x0, uint32_t width,
                  uint32_t height) {
  if (!(p.mask & 0x10)) return;
  uint8_t counts[PICTURE_HEIGHT] = {};
  uint64_t sets[PICTURE_HEIGHT] = {};
  for (uint32_t k = 0; k < 64; ++k) {
    const uint32_t top = p.oam[4 * k];
    if (top >= 239) continue;
    const uint32_t last = std::min<uint32_t>(top, 231) + 8;
    for (uint32_t s = top + 1; s <= last; ++s) {
      if (counts[s] < 8) {
        ++counts[s];
        sets[s] |= uint64_t{1} << k;
      }
    }
  }

  const bool bg_on = (p.mask & 0x08) != 0;
  const uint16_t scroll = effective_scroll_x(p);
  // On scanline 32 the split may change the fetch within a sprite's eight
  // pixels; those rows take the background rule pixel by pixel.
  const bool split_line = split_rule_active(p, scroll) && p.last_status_bar_split_x > 0;
  const uint32_t y1 = y0 + height;
  const uint32_t x1 = x0 + width;
  const uint32_t pattern_base = static_cast<uint32_t>(p.ctrl & 0x08) << 9;
  for (int k = 63; k >= 0; --k) {
    const uint32_t top = p.oam[4 * k];
    if (top >= 239) continue;
    const uint32_t left = p.oam[4 * k + 3];
    if (left >= x1 || left + 8 <= x0) continue;
    const uint32_t tile = p.oam[4 * k + 1];
    const uint32_t attr = p.oam[4 * k + 2];
    const uint32_t first_row = std::max(top + 1, y0);
    const uint32_t end_row = std::min(top + 9, y1);
    const uint32_t c_begin = left < x0 ? x0 - left : 0;
    const uint32_t c_end = std::min<uint32_t>(8, x1 - left);
    const bool whole = c_begin == 0 && c_end == 8;
    const uint32_t group = attr & 3;
    const uint32_t colour_base = 16 + group * 4;
    const bool behind = (attr & 0x20) && bg_on;
    for (uint32_t y = first_row; y < end_row; ++y) {
      if (!((sets[y] >> k) & 1)) continue;
      const uint32_t r = y - top - 1;
      const uint32_t pattern_row = (attr & 0x80) ? 7 - r : r;
      uint32_t e = p.chr_rows[(pattern_base | tile << 4 | pattern_row) & p.chr_mask];
      if (e == 0) continue;
      if (attr & 0x40) e = mirror_pixels(e);  // now pixel c of the sprite is at bits 2c
      // Output position of sprite column 0 (it may lie left of the window, in
      // which case only columns from c_begin are written; the sum wraps back).
      const size_t row_pos = size_t{y - y0} * width + left - x0;
      if (!behind) {
        if (whole) {
          sink.row8(row_pos, e, group);
        } else {
          for (uint32_t c = c_begin; c < c_end; ++c) {
            const uint32_t code = (e >> (2 * c)) & 3;
            sink.put(row_pos + c, code != 0, colour_base + code);
          }
        }
      } else if (y == 32 && split_line) {
        for (uint32_t c = c_begin; c < c_end; ++c) {
          const uint32_t code = (e >> (2 * c)) & 3;
          if (code == 0) continue;
          const BackgroundPixel bg = p.background_pixel(left + c, y, true);
          sink.put(row_pos + c, true, bg.pattern ? bg.palette_index : colour_base + code);
        }
      } else {
        // The sprite's eight pixels lie on two background tiles.
        const BackgroundRowFetch f(p, y < 32 ? y : y + p.scroll_y_px);
        const uint32_t sx = (left + (y < 32 ? 0 : scroll)) & 511;
        uint32_t offset0, sub0, offset1, sub1;
        f.fetch(sx >> 3, offset0, sub0);
        f.fetch((sx >> 3) + 1, offset1, sub1);
        const uint32_t bg = uint32_t{f.rows[offset0]} | uint32_t{f.rows[offset1]} << 16;
        const uint32_t fine = sx & 7;
        if (whole) {
          sink.row8_behind(row_pos, e, group, (bg >> (2 * fine)) & 0xFFFF, sub0, sub1, fine);
          continue;
        }
        for (uint32_t c = c_begin; c < c_end; ++c) {
          const uint32_t code = (e >> (2 * c)) & 3;
          const uint32_t b = fine + c;
          const uint32_t bg_code = (bg >> (2 * b)) & 3;
          const uint32_t bg_index = (b < 8 ? sub0 : sub1) << 2 | bg_code;
          sink.put(row_pos + c, code != 0, bg_code ? bg_index : colour_base + code);
        }
      }
    }
  }
}

// Colours of a behind-background sprite row: the background where its pixel is
// opaque, else the sprite. The first 8 - fine background pixels belong to the
// tile of sub-palette sub0, the rest to sub1.
inline uint64_t behind_colours8(const PairTables& pairs, uint32_t e, uint32_t group, uint32_t bg,
                                uint32_t sub0, uint32_t sub1, uint32_t fine) {
  const uint64_t first = fine == 0 ? ~uint64_t{0} : (uint64_t{1} << (8 * (8 - fine))) - 1;
  const uint64_t bg_colours = (colours8(pairs[sub0], bg) & first) | (colours8(pairs[sub1], bg) & ~first);
  const uint64_t bg_opaque = opaque_mask8(bg);
  return (bg_colours & bg_opaque) | (colours8(pairs[4 + group], e) & ~bg_opaque);
}

struct GraySpriteSink {
  uint8_t* out;
  const uint8_t* gray;  // gray_palette, which equals LUMA of every palette byte
  const PairTables* pairs;
  void row8(size_t pos, uint32_t e, uint32_t group) {
    blend8(out + pos, colours8((*pairs)[4 + group], e), opaque_mask8(e));
  }
  void row8_behind(size_t pos, uint32_t e, uint32_t group, uint32_t bg, uint32_t sub0,
                   uint32_t sub1, uint32_t fine) {
    blend8(out + pos, behind_colours8(*pairs, e, group, bg, sub0, sub1, fine), opaque_mask8(e));
  }
  void put(size_t pos, bool opaque, uint32_t index) {
    const uint8_t m = static_cast<uint8_t>(-static_cast<int>(opaque));
    out[pos] = static_cast<uint8_t>((gray[index] & m) | (out[pos] & ~m));
  }
};

struct RgbSpriteSink {
  uint8_t* out;
  size_t plane;
  const uint8_t (*colours)[32];
  const PairTables* pairs;  // one per plane
  void row8(size_t pos, uint32_t e, uint32_t group) {
    const uint64_t m = opaque_mask8(e);
    for (int c = 0; c < 3; ++c) blend8(out + c * plane + pos, colours8(pairs[c][4 + group], e), m);
  }
  void row8_behind(size_t pos, uint32_t e, uint32_t group, uint32_t bg, uint32_t sub0,
                   uint32_t sub1, uint32_t fine) {
    const uint64_t m = opaque_mask8(e);
    for (int c = 0; c < 3; ++c) {
      blend8(out + c * plane + pos, behind_colours8(pairs[c], e, group, bg, sub0, sub1, fine), m);
    }
  }
  void put(size_t pos, bool opaque, uint32_t index) {
    const uint8_t m = static_cast<uint8_t>(-static_cast<int>(opaque));
    for (int c = 0; c < 3; ++c) {
      uint8_t& o = out[c * plane + pos];
      o = static_cast<uint8_t>((colours[c][index] & m) | (o & ~m));
    }
  }
};

}  // namespace

BackgroundPixel Ppu::background_pixel(uint64_t x, uint64_t y, bool split) const {
  const uint16_t scroll = effective_scroll_x(*this);
  uint64_t sx, sy;
  if (y < 32) {
    sx = x;
    sy = y;
  } else if (split && y == 32 && split_rule_active(*this, scroll) && x < last_status_bar_split_x) {
    sx = x;
    sy = 32;
  } else {
    sx = x + scroll;
    sy = y + scroll_y_px;
  }
  sx &= 511;
  const uint64_t n = vertical_mirroring ? (sx >> 8) & 1 : (sy / 240) & 1;
  const uint64_t row = sy % 240;
  const uint8_t* nt = vram.data() + n * 1024;
  const uint64_t t = nt[(row >> 3) * 32 + ((sx >> 3) & 31)];
  const uint64_t a = uint64_t{static_cast<uint8_t>(ctrl & 0x10)} << 8 | t << 4 | (row & 7);
  const uint8_t lo = chr[a & chr_mask];
  const uint8_t hi = chr[(a | 8) & chr_mask];
  const uint32_t b = 7 - (sx & 7);
  const uint8_t pattern = static_cast<uint8_t>(((hi >> b) & 1) << 1 | ((lo >> b) & 1));
  if (pattern == 0) return {0, 0};
  const uint32_t attr = nt[960 + (row >> 5) * 8 + ((sx >> 5) & 7)];
  const uint32_t shift = ((sx >> 3) & 2) | (((row >> 3) & 2) << 1);
  return {pattern, static_cast<uint8_t>(pattern | ((attr >> shift) & 3) << 2)};
}

void Ppu::render_rgb(uint8_t* out, size_t out_len, uint32_t y0, uint32_t x0, uint32_t width,
                     uint32_t height, bool apply_split_rule) const {
  check_window("render_rgb: window outside the picture or output too short", out_len, 3, y0, x0,
               width, height);
  const size_t plane = size_t{width} * height;
  uint8_t colours[3][32];
  for (uint32_t i = 0; i < 32; ++i) {
    const auto& c = RGB_PALETTE[palette[i] & 0x3F];
    colours[0][i] = c[0];
    colours[1][i] = c[1];
    colours[2][i] = c[2];
  }
  if (mask & 0x08) {
    GrayLut lut[3];
    for (int c = 0; c < 3; ++c) build_gray_lut_into(colours[c], lut[c]);
    RgbSink sink{out, plane, lut};
    draw_background_window(*this, sink, y0, x0, width, height, apply_split_rule);
  } else {
    for (int c = 0; c < 3; ++c) std::memset(out + c * plane, colours[c][0], plane);
  }
  if (mask & 0x10) {
    PairTables pairs[3];
    for (int c = 0; c < 3; ++c) build_pair_tables(colours[c], pairs[c]);
    draw_sprites(*this, RgbSpriteSink{out, plane, colours, pairs}, y0, x0, width, height);
  }
}

void Ppu::render_gray(uint8_t* out, size_t out_len, uint32_t y0, uint32_t x0, uint32_t width,
                      uint32_t height) const {
  check_window("render_gray: window outside the picture or output too short", out_len, 1, y0, x0,
               width, height);
  if (mask & 0x08) {
    GrayLut lut;
    build_gray_lut_into(gray_palette.data(), lut);
    // Rows above 32 unscrolled, the rest scrolled (this renderer never applies
    // the split), each part a tile at a time.
    const uint32_t y1 = y0 + height;
    const uint32_t top_end = std::clamp<uint32_t>(32, y0, y1);
    draw_gray_rows(*this, lut, out, width, x0, x0 + width, 0, y0, top_end - y0);
    draw_gray_rows(*this, lut, out + size_t{top_end - y0} * width, width, x0, x0 + width, effective_scroll_x(*this),
                   top_end + scroll_y_px, y1 - top_end);
  } else {
    std::memset(out, gray_palette[0], size_t{width} * height);
  }
  render_gray_sprites(out, out_len, y0, x0, width, height);
}

void Ppu::render_gray_sprites(uint8_t* out, size_t out_len, uint32_t y0, uint32_t x0,
                              uint32_t width, uint32_t height) const {
  check_window("render_gray_sprites: window outside the picture or output too short", out_len, 1,
               y0, x0, width, height);
  if (!(mask & 0x10)) return;
  PairTables pairs;
  build_pair_tables(gray_palette.data(), pairs);
  draw_sprites(*this, GraySpriteSink{out, gray_palette.data(), &pairs}, y0, x0, width, height);
}

}  // namespace nes
