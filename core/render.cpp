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
void draw_background_window(const Ppu& p, Sink& sink, uint32_t y0, uint32_t x0, uint32_t width,
                            uint32_t height, bool split) {
  const uint16_t scroll = effective_scroll_x(p);
  const bool split_on = split && split_rule_active(p, scroll);
  const uint32_t x1 = x0 + width;
  for (uint32_t r = 0; r < height; ++r) {
    const uint32_t y = y0 + r;
    const size_t pos = size_t{r} * width;
    if (y < 32) {
      draw_background_span(p, sink, pos, x0, x1, 0, y);
    } else if (y == 32 && split_on) {
      const uint32_t xs = std::clamp<uint32_t>(p.last_status_bar_split_x, x0, x1);
      draw_background_span(p, sink, pos, x0, xs, 0, 32);
      draw_background_span(p, sink, pos + (xs - x0), xs, x1, scroll, 32u + p.scroll_y_px);
    } else {
      draw_background_span(p, sink, pos, x0, x1, scroll, y + p.scroll_y_px);
    }
  }
}

// Byte b of decoded pattern pixels (four 2-bit codes) -> four output bytes, for
// each background sub-palette, from the 16 colours of the background palette.
using ByteLut = std::array<std::array<uint32_t, 256>, 4>;

void build_byte_lut(const uint8_t* colours, ByteLut& lut) {
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t c[4] = {colours[0], colours[4 * k + 1], colours[4 * k + 2], colours[4 * k + 3]};
    uint32_t pair[16];
    for (uint32_t b = 0; b < 16; ++b) pair[b] = c[b & 3] | c[b >> 2] << 8;
    for (uint32_t b = 0; b < 256; ++b) lut[k][b] = pair[b & 15] | pair[b >> 4] << 16;
  }
}

inline void store_tile(uint8_t* dst, const std::array<uint32_t, 256>& lut, uint16_t e) {
  const uint64_t v = uint64_t{lut[e & 0xFF]} | uint64_t{lut[e >> 8]} << 32;
  std::memcpy(dst, &v, 8);
}

struct GraySink {
  uint8_t* out;
  const ByteLut* lut;
  const uint8_t* gray;
  void tile(size_t pos, uint32_t sub, uint16_t e) { store_tile(out + pos, (*lut)[sub], e); }
  void pixel(size_t pos, uint32_t index) { out[pos] = gray[index]; }
};

struct RgbSink {
  uint8_t* out;
  size_t plane;
  const ByteLut* lut;            // three, one per plane
  const uint8_t (*colours)[32];  // three planes of the 32 palette colours
  void tile(size_t pos, uint32_t sub, uint16_t e) {
    store_tile(out + pos, lut[0][sub], e);
    store_tile(out + plane + pos, lut[1][sub], e);
    store_tile(out + 2 * plane + pos, lut[2][sub], e);
  }
  void pixel(size_t pos, uint32_t index) {
    out[pos] = colours[0][index];
    out[plane + pos] = colours[1][index];
    out[2 * plane + pos] = colours[2][index];
  }
};

// Sprite pass: line lists of at most eight sprites per scanline over the whole
// picture, then sprites 63 down to 0 so the lowest-numbered opaque sprite wins;
// a behind-background winner shows the background where it is opaque.
// Sink: sprite(pos, palette index 16..31) and background(pos, palette index).
template <class Sink>
void draw_sprites(const Ppu& p, Sink& sink, uint32_t y0, uint32_t x0, uint32_t width,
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
  const uint32_t y1 = y0 + height;
  const uint32_t x1 = x0 + width;
  const uint32_t pattern_base = static_cast<uint32_t>(p.ctrl & 0x08) << 9;
  for (int k = 63; k >= 0; --k) {
    const uint32_t top = p.oam[4 * k];
    if (top >= 239) continue;
    const uint32_t tile = p.oam[4 * k + 1];
    const uint32_t attr = p.oam[4 * k + 2];
    const uint32_t left = p.oam[4 * k + 3];
    if (left >= x1 || left + 8 <= x0) continue;
    const uint32_t first_row = std::max(top + 1, y0);
    const uint32_t end_row = std::min(top + 9, y1);
    const uint32_t c_begin = left < x0 ? x0 - left : 0;
    const uint32_t c_end = std::min<uint32_t>(8, x1 - left);
    const uint32_t colour_base = 16 + (attr & 3) * 4;
    const bool behind = (attr & 0x20) && bg_on;
    for (uint32_t y = first_row; y < end_row; ++y) {
      if (!((sets[y] >> k) & 1)) continue;
      const uint32_t r = y - top - 1;
      const uint32_t pattern_row = (attr & 0x80) ? 7 - r : r;
      const uint16_t e = p.chr_rows[(pattern_base | tile << 4 | pattern_row) & p.chr_mask];
      if (e == 0) continue;
      const size_t row_pos = size_t{y - y0} * width;
      for (uint32_t c = c_begin; c < c_end; ++c) {
        const uint32_t pixel = (attr & 0x40) ? 7 - c : c;
        const uint32_t code = (e >> (2 * pixel)) & 3;
        if (code == 0) continue;
        const uint32_t x = left + c;
        const size_t pos = row_pos + (x - x0);
        if (behind) {
          const BackgroundPixel bg = p.background_pixel(x, y, true);
          if (bg.pattern != 0) {
            sink.background(pos, bg.palette_index);
            continue;
          }
        }
        sink.sprite(pos, colour_base + code);
      }
    }
  }
}

struct GraySpriteSink {
  uint8_t* out;
  const Ppu* p;
  void sprite(size_t pos, uint32_t index) { out[pos] = p->gray_palette[index]; }
  void background(size_t pos, uint32_t index) { out[pos] = LUMA[p->palette[index] & 0x3F]; }
};

struct RgbSpriteSink {
  uint8_t* out;
  size_t plane;
  const Ppu* p;
  void sprite(size_t pos, uint32_t index) {
    const auto& c = RGB_PALETTE[p->palette[index] & 0x3F];
    out[pos] = c[0];
    out[plane + pos] = c[1];
    out[2 * plane + pos] = c[2];
  }
  void background(size_t pos, uint32_t index) { sprite(pos, index); }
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
    ByteLut lut[3];
    for (int c = 0; c < 3; ++c) build_byte_lut(colours[c], lut[c]);
    RgbSink sink{out, plane, lut, colours};
    draw_background_window(*this, sink, y0, x0, width, height, apply_split_rule);
  } else {
    for (int c = 0; c < 3; ++c) std::memset(out + c * plane, colours[c][0], plane);
  }
  RgbSpriteSink sprites{out, plane, this};
  draw_sprites(*this, sprites, y0, x0, width, height);
}

void Ppu::render_gray(uint8_t* out, size_t out_len, uint32_t y0, uint32_t x0, uint32_t width,
                      uint32_t height) const {
  check_window("render_gray: window outside the picture or output too short", out_len, 1, y0, x0,
               width, height);
  if (mask & 0x08) {
    ByteLut lut;
    build_byte_lut(gray_palette.data(), lut);
    GraySink sink{out, &lut, gray_palette.data()};
    draw_background_window(*this, sink, y0, x0, width, height, false);
  } else {
    std::memset(out, gray_palette[0], size_t{width} * height);
  }
  render_gray_sprites(out, out_len, y0, x0, width, height);
}

void Ppu::render_gray_sprites(uint8_t* out, size_t out_len, uint32_t y0, uint32_t x0,
                              uint32_t width, uint32_t height) const {
  check_window("render_gray_sprites: window outside the picture or output too short", out_len, 1,
               y0, x0, width, height);
  GraySpriteSink sink{out, this};
  draw_sprites(*this, sink, y0, x0, width, height);
}

}  // namespace nes
