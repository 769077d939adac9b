// Background and sprite renderers against a plain pixel-by-pixel reference,
// over many generated picture-processor states, plus hand-built priority and
// split cases.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "nes_core.h"

using nes::Ppu;

namespace {

// ---- Reference renderer: one pixel at a time, straight from the rules, reading
// the pattern bytes themselves (not the decoded rows). ----

struct RefBg {
  int pattern;
  // Entry in the background palettes, 0 to 15. Transparent pixels report 0 whatever their
  // attribute bits, which makes palette[0] the backdrop colour.
  int index;
};

// Turns a picture position into a position in the scrolled background, then goes from tile number
// to pattern bits to attribute bits. Only the first step depends on the scanline and on split; the
// rest is the same for the whole picture.
RefBg ref_background(const Ppu& p, uint32_t x, uint32_t y, bool split) {
  const uint32_t s = p.scroll_override_x_px.has_value() ? *p.scroll_override_x_px : p.scroll_x_px;
  uint32_t sx, sy;
  if (y < 32) {
    sx = x;
    sy = y;
  } else if (split && (p.palette[0] & 0x3F) == 0x22 && y == 32 && s == 299 &&
             x < p.last_status_bar_split_x) {
    // Left of the split point, scanline 32 is fetched like the lines above it, without either
    // scroll.
    sx = x;
    sy = 32;
  } else {
    sx = x + s;
    sy = y + p.scroll_y_px;
  }
  // Two nametables of 256 pixels side by side; x 255 with scroll 511 gives 766, which wraps to
  // 254.
  sx %= 512;
  const uint32_t n = p.vertical_mirroring ? (sx >> 8) & 1 : (sy / 240) & 1;
  const uint32_t row = sy % 240;
  const uint32_t t = p.vram[n * 1024 + (row / 8) * 32 + (sx / 8) % 32];
  // Each tile has 16 bytes, eight for the low bit plane and eight for the high one. The row is
  // below 8, so a | 8 is the same as adding 8.
  const uint32_t a = ((p.ctrl & 0x10) ? 0x1000 : 0) | t * 16 | (row % 8);
  const uint32_t lo = p.chr[a & p.chr_mask], hi = p.chr[(a | 8) & p.chr_mask];
  const uint32_t b = 7 - sx % 8;
  const int pat = static_cast<int>(((hi >> b) & 1) * 2 + ((lo >> b) & 1));
  if (pat == 0) return {0, 0};
  const uint32_t attr = p.vram[n * 1024 + 960 + (row / 32) * 8 + (sx / 32) % 8];
  // An attribute byte covers 32 by 32 pixels with two bits for each 16 by 16 quarter. For sx 16
  // and row 16 the shift is 2 + 4 = 6, the bottom right quarter.
  const uint32_t shift = ((sx / 8) & 2) + ((row / 8) & 2) * 2;
  return {pat, static_cast<int>(pat + ((attr >> shift) & 3) * 4)};
}

// Planar RGB of a window.
std::vector<uint8_t> ref_rgb(const Ppu& p, uint32_t y0, uint32_t x0, uint32_t w, uint32_t h,
                             bool split) {
  const size_t plane = size_t{w} * h;
  std::vector<uint8_t> out(3 * plane);
  auto put = [&](uint32_t x, uint32_t y, uint8_t palette_byte) {
    // Only the low six bits of a palette byte select a colour, so 0x62 draws as 0x22.
    const auto& c = nes::RGB_PALETTE[palette_byte % 64];
    const size_t pos = size_t{y - y0} * w + (x - x0);
    for (int k = 0; k < 3; ++k) out[k * plane + pos] = c[k];
  };
  const bool bg_on = p.mask & 0x08;
  for (uint32_t y = y0; y < y0 + h; ++y) {
    for (uint32_t x = x0; x < x0 + w; ++x) {
      put(x, y, bg_on ? p.palette[ref_background(p, x, y, split).index] : p.palette[0]);
    }
  }
  if (!(p.mask & 0x10)) return out;
  // Each line takes the first eight sprites in OAM order that touch it. Columns and window play no
  // part, so a sprite outside the window still uses up a place.
  int count[240] = {};
  bool listed[240][64] = {};
  for (int k = 0; k < 64; ++k) {
    for (int s = p.oam[4 * k] + 1; s <= p.oam[4 * k] + 8; ++s) {
      if (s <= 239 && count[s] < 8) {
        ++count[s];
        listed[s][k] = true;
      }
    }
  }
  // Going down from 63 lets a lower-numbered sprite overwrite a higher-numbered one.
  for (int k = 63; k >= 0; --k) {
    const uint32_t top = p.oam[4 * k], tile = p.oam[4 * k + 1], f = p.oam[4 * k + 2],
                   left = p.oam[4 * k + 3];
    for (uint32_t r = 0; r < 8; ++r) {
      const uint32_t y = top + 1 + r;
      if (y < y0 || y >= y0 + h || y > 239 || !listed[y][k]) continue;
      const uint32_t prow = (f & 0x80) ? 7 - r : r;
      const uint32_t a = ((p.ctrl & 0x08) ? 0x1000 : 0) | tile * 16 | prow;
      const uint32_t lo = p.chr[a & p.chr_mask], hi = p.chr[(a + 8) & p.chr_mask];
      for (uint32_t c = 0; c < 8; ++c) {
        const uint32_t x = left + c;
        if (x < x0 || x >= x0 + w) continue;
        const uint32_t bit = (f & 0x40) ? c : 7 - c;
        const int pat = static_cast<int>(((hi >> bit) & 1) * 2 + ((lo >> bit) & 1));
        if (pat == 0) continue;
        // A hidden pixel puts the background colour back instead of being skipped, since a
        // higher-numbered sprite in front may already be painted there. The lower number decides
        // first, and only then its priority bit.
        if ((f & 0x20) && bg_on) {
          // Priority is tested with the split rule on, also when the picture itself is drawn with
          // split false.
          const RefBg bg = ref_background(p, x, y, true);
          if (bg.pattern != 0) {
            put(x, y, p.palette[bg.index]);
            continue;
          }
        }
        put(x, y, p.palette[16 + (f & 3) * 4 + pat]);
      }
    }
  }
  return out;
}

std::vector<uint8_t> to_gray(const std::vector<uint8_t>& rgb) {
  const size_t plane = rgb.size() / 3;
  std::vector<uint8_t> g(plane);
  for (size_t i = 0; i < plane; ++i) {
    // The weights add up to 256, and 128 rounds to nearest: a pixel of 255, 255, 255 gives exactly
    // 255, so the result fits a byte.
    g[i] = static_cast<uint8_t>((77 * rgb[i] + 150 * rgb[plane + i] + 29 * rgb[2 * plane + i] + 128) >> 8);
  }
  return g;
}

// ---- Generated states ----

struct Gen {
  // One stream feeds a whole test, so a draw added or removed anywhere changes the states that
  // come after it.
  std::mt19937_64 rng;
  explicit Gen(uint64_t seed) : rng(seed) {}
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng() % n); }
  bool chance(uint32_t percent) { return below(100) < percent; }
  uint8_t byte() { return static_cast<uint8_t>(rng()); }
};

std::vector<uint8_t> random_chr(Gen& g) {
  std::vector<uint8_t> chr(8192);
  for (size_t tile = 0; tile < 512; ++tile) {
    const uint32_t kind = g.below(4);  // 0 blank, 1 sparse, 2-3 dense
    for (size_t i = 0; i < 16; ++i) {
      uint8_t b = g.byte();
      if (kind == 0) b = 0;
      // Three random bytes ANDed leave each bit set one time in eight.
      if (kind == 1) b &= g.byte() & g.byte();
      chr[tile * 16 + i] = b;
    }
  }
  return chr;
}

Ppu random_ppu(Gen& g) {
  Ppu p(random_chr(g), g.chance(50));
  for (auto& b : p.vram) b = g.byte();
  for (auto& b : p.palette) b = g.byte();  // bytes of 0x40 and above included
  // Gives 0x22, 0x62, 0xA2 or 0xE2, so the split rule's colour condition is met often and its
  // masking with 0x3F is exercised.
  if (g.chance(40)) p.palette[0] = static_cast<uint8_t>(0x22 | g.below(4) << 6);
  p.ctrl = g.byte();
  p.mask = static_cast<uint8_t>((g.byte() & ~0x18) | (g.chance(85) ? 0x08 : 0) | (g.chance(85) ? 0x10 : 0));
  p.scroll_x_px = static_cast<uint16_t>(g.chance(40) ? 299 : g.below(512));
  p.scroll_y_px = static_cast<uint16_t>(g.chance(30) ? 0 : g.below(256));
  if (g.chance(30)) p.scroll_override_x_px = static_cast<uint16_t>(g.chance(50) ? 299 : g.below(512));
  p.last_status_bar_split_x = static_cast<uint16_t>(g.below(257));
  // Sprites: a crowded band of lines, the bottom edge, the right edge, the rest anywhere.
  const uint32_t crowd_y = g.below(240);
  for (int k = 0; k < 64; ++k) {
    uint8_t* s = &p.oam[4 * k];
    const uint32_t kind = g.below(6);
    if (kind <= 1) {
      s[0] = static_cast<uint8_t>(crowd_y + g.below(5));
    } else if (kind == 2) {
      s[0] = static_cast<uint8_t>(0xE6 + g.below(26));  // 230..255
    } else {
      s[0] = g.byte();
    }
    s[1] = g.byte();
    s[2] = g.byte();
    s[3] = static_cast<uint8_t>(g.chance(20) ? 0xF0 + g.below(16) : g.byte());
  }
  // The palette bytes were written directly, so the caches must be rebuilt before rendering. Later
  // changes to mask are not followed by this call in these tests.
  p.refresh_palette_caches();
  return p;
}

struct Window {
  // Row before column, but width before height; the brace initialisers below depend on this order.
  uint32_t y0, x0, w, h;
};

Window random_window(Gen& g) {
  switch (g.below(4)) {
    case 0: return {8, 8, 240, 224};
    case 1: return {0, 0, 256, 240};
    default: {
      // The size is drawn first so that the offset can be limited to what is left: at w 256 only
      // x0 0 remains.
      const uint32_t w = 1 + g.below(256), h = 1 + g.below(240);
      return {g.below(240 - h + 1), g.below(256 - w + 1), w, h};
    }
  }
}

std::vector<uint8_t> rgb_of(const Ppu& p, Window win, bool split) {
  // Filled with 0xCD so that a pixel the renderer skips does not pass as a drawn black one.
  std::vector<uint8_t> out(3 * size_t{win.w} * win.h, 0xCD);
  p.render_rgb(out.data(), out.size(), win.y0, win.x0, win.w, win.h, split);
  return out;
}

std::vector<uint8_t> gray_of(const Ppu& p, Window win) {
  std::vector<uint8_t> out(size_t{win.w} * win.h, 0xCD);
  p.render_gray(out.data(), out.size(), win.y0, win.x0, win.w, win.h);
  return out;
}

// ---- Differential tests ----

TEST(Renderers, MatchPixelByPixelReferenceOnGeneratedStates) {
  Gen g(0x5EED1234);
  for (int n = 0; n < 400; ++n) {
    const Ppu p = random_ppu(g);
    const Window win = random_window(g);
    SCOPED_TRACE(testing::Message() << "state " << n << " window y0 " << win.y0 << " x0 " << win.x0
                                    << " " << win.w << "x" << win.h);
    for (bool split : {true, false}) {
      ASSERT_EQ(rgb_of(p, win, split), ref_rgb(p, win.y0, win.x0, win.w, win.h, split)) << split;
    }
    // render_gray takes no split argument and matches the picture with the rule off. The RGB side
    // was just checked against the reference, which ties gray to it as well.
    ASSERT_EQ(gray_of(p, win), to_gray(rgb_of(p, win, false)));
  }
}

TEST(Renderers, BackgroundRuleMatchesReferenceEverywhere) {
  Gen g(77);
  for (int n = 0; n < 20; ++n) {
    const Ppu p = random_ppu(g);
    for (uint32_t y = 0; y < 240; ++y) {
      for (uint32_t x = 0; x < 256; ++x) {
        for (bool split : {true, false}) {
          const nes::BackgroundPixel got = p.background_pixel(x, y, split);
          const RefBg want = ref_background(p, x, y, split);
          ASSERT_EQ(got.pattern, want.pattern) << x << "," << y;
          // Holds for transparent pixels too, where the index must be 0 and not the first entry of
          // the attribute's palette.
          ASSERT_EQ(got.palette_index, want.index) << x << "," << y;
        }
      }
    }
  }
}

TEST(Renderers, GraySpritesOverAnyPlaneMatchGrayRender) {
  // The fused path draws sprites over a band it made itself: the sprite pass over
  // the gray background must give render_gray's picture.
  Gen g(99);
  for (int n = 0; n < 100; ++n) {
    const Ppu p = random_ppu(g);
    Ppu bg_only = p;
    // Only the copy loses its sprite bit. If p has it off as well, the sprite pass must leave the
    // band untouched for the comparison to hold.
    bg_only.mask &= static_cast<uint8_t>(~0x10);
    std::vector<uint8_t> band(240 * 192);
    bg_only.render_gray(band.data(), band.size(), 40, 8, 240, 192);
    p.render_gray_sprites(band.data(), band.size(), 40, 8, 240, 192);
    ASSERT_EQ(band, gray_of(p, {40, 8, 240, 192}));
  }
}

// ---- Hand-built cases ----

// Tile 1: every pixel 1; tile 2: every pixel 2; tile 3: left half 3, right half
// transparent; tile 0 blank. Nametable 0 all tile `bg_tile`, palettes distinct.
struct Scene {
  Ppu p;
  explicit Scene(uint8_t bg_tile = 0, bool vertical = true) : p(make_chr(), vertical) {
    // The last 64 bytes of each nametable are attributes; 0 there gives background palette 0
    // everywhere.
    for (size_t i = 0; i < 2048; ++i) p.vram[i] = (i % 1024) < 960 ? bg_tile : 0;
    for (size_t i = 0; i < 32; ++i) p.palette[i] = static_cast<uint8_t>(i + 1);
    p.palette[0] = 0x0F;
    p.mask = 0x18;
    for (int k = 0; k < 64; ++k) p.oam[4 * k] = 0xFF;  // all hidden
    p.refresh_palette_caches();
  }
  static std::vector<uint8_t> make_chr() {
    std::vector<uint8_t> chr(8192, 0);
    for (int half : {0, 0x1000}) {
      for (int r = 0; r < 8; ++r) {
        chr[half + 16 + r] = 0xFF;
        chr[half + 32 + 8 + r] = 0xFF;
        chr[half + 48 + r] = 0xF0;
        chr[half + 48 + 8 + r] = 0xF0;
      }
    }
    return chr;
  }
  void sprite(int k, uint8_t y, uint8_t tile, uint8_t attr, uint8_t x) {
    p.oam[4 * k] = y;
    p.oam[4 * k + 1] = tile;
    p.oam[4 * k + 2] = attr;
    p.oam[4 * k + 3] = x;
  }
  // Palette byte shown at picture (x, y), read back from a full-picture RGB render.
  std::vector<uint8_t> full() const { return rgb_of(p, {0, 0, 256, 240}, true); }
  static std::array<uint8_t, 3> at(const std::vector<uint8_t>& rgb, uint32_t x, uint32_t y) {
    const size_t plane = 256 * 240, pos = y * 256 + x;
    return {rgb[pos], rgb[plane + pos], rgb[2 * plane + pos]};
  }
  std::array<uint8_t, 3> colour(uint8_t palette_byte) const {
    return nes::RGB_PALETTE[palette_byte & 0x3F];
  }
};

TEST(Sprites, PriorityBetweenSpritesAndBackground) {
  struct Case {
    const char* name;
    uint8_t bg_tile;
    uint8_t mask;
    int first, second;            // sprite numbers, both at (100, 50)
    uint8_t first_attr, second_attr;
    int expect_palette_index;     // -1: background colour of tile 1 (index 1)
  };
  // The sprite number is compared before the priority bit. In the second row sprite 3 beats sprite
  // 5 and then gives way to the opaque background, so sprite 5 does not show either. With a blank
  // tile or the layer off, sprite 3 shows with entry 16 + 2 * 4 + 1 = 25.
  const Case cases[] = {
      {"sprite 0 over sprite 1", 0, 0x18, 0, 1, 0x00, 0x01, 16 + 1},
      {"behind sprite 3 over front sprite 5, opaque background", 1, 0x18, 3, 5, 0x20, 0x01, -1},
      {"front sprite 3 over behind sprite 5, opaque background", 1, 0x18, 3, 5, 0x00, 0x21, 16 + 1},
      {"behind sprite over the backdrop", 0, 0x18, 3, 5, 0x22, 0x01, 16 + 8 + 1},
      {"behind sprite with the background off", 1, 0x10, 3, 5, 0x22, 0x01, 16 + 8 + 1},
  };
  for (const Case& c : cases) {
    Scene s(c.bg_tile);
    s.p.mask = c.mask;
    s.sprite(c.first, 49, 1, c.first_attr, 100);
    s.sprite(c.second, 49, 2, c.second_attr, 100);
    const auto rgb = s.full();
    const uint8_t want = c.expect_palette_index < 0 ? s.p.palette[1] : s.p.palette[c.expect_palette_index];
    EXPECT_EQ(Scene::at(rgb, 103, 52), s.colour(want)) << c.name;
    const auto gray = gray_of(s.p, {0, 0, 256, 240});
    EXPECT_EQ(gray[52 * 256 + 103], nes::LUMA[want & 0x3F]) << c.name;
  }
}

TEST(Sprites, EightPerLineLimitCountsSpritesOutsideTheWindow) {
  Scene s;
  for (int k = 0; k < 8; ++k) s.sprite(k, 99, 1, 0, 0);  // columns 0..7, outside the standard window
  s.sprite(8, 99, 1, 1, 120);                            // ninth on lines 100..107
  s.sprite(9, 103, 1, 2, 140);                           // lines 104..111: ninth on 104..107 only
  std::vector<uint8_t> rgb(3 * 240 * 224);
  s.p.render_rgb(rgb.data(), rgb.size(), 8, 8, 240, 224, true);
  auto at = [&](uint32_t x, uint32_t y) {
    const size_t plane = 240 * 224, pos = (y - 8) * 240 + (x - 8);
    return std::array<uint8_t, 3>{rgb[pos], rgb[plane + pos], rgb[2 * plane + pos]};
  };
  const auto backdrop = s.colour(0x0F), ninth = s.colour(s.p.palette[16 + 8 + 1]);
  ASSERT_NE(backdrop, ninth);
  for (uint32_t y = 100; y <= 107; ++y) EXPECT_EQ(at(120, y), backdrop) << y;
  for (uint32_t y = 104; y <= 107; ++y) EXPECT_EQ(at(140, y), backdrop) << y;
  for (uint32_t y = 108; y <= 111; ++y) EXPECT_EQ(at(140, y), ninth) << y;
}

TEST(Sprites, BottomAndRightEdges) {
  Scene s;
  s.sprite(0, 0xEF, 1, 0, 20);
  s.sprite(1, 0xE8, 1, 0, 40);
  s.sprite(2, 100, 1, 0, 0xF4);
  const auto rgb = s.full();
  const auto sprite = s.colour(s.p.palette[17]), backdrop = s.colour(0x0F);
  for (uint32_t y = 200; y < 240; ++y) EXPECT_EQ(Scene::at(rgb, 20, y), backdrop) << y;
  EXPECT_EQ(Scene::at(rgb, 40, 232), backdrop);
  for (uint32_t y = 233; y < 240; ++y) EXPECT_EQ(Scene::at(rgb, 40, y), sprite) << y;
  for (uint32_t x = 244; x < 252; ++x) EXPECT_EQ(Scene::at(rgb, x, 101), sprite) << x;
  EXPECT_EQ(Scene::at(rgb, 252, 101), backdrop);
  std::vector<uint8_t> win(240 * 224);
  s.p.render_gray(win.data(), win.size(), 8, 8, 240, 224);
  // Column 247 is the last of this window, so the sprite at 244 to 251 is cut by the window and
  // not by the picture.
  EXPECT_EQ(win[(101 - 8) * 240 + (247 - 8)], nes::LUMA[s.p.palette[17] & 0x3F]);
}

TEST(Sprites, FlipsAndHighPaletteBytes) {
  Scene s(1);
  s.p.palette[1] = 0x62;   // background colour drawn as 0x22
  s.p.palette[19] = 0x56;  // sprite colour (pattern pixel 3) drawn as 0x16
  s.p.refresh_palette_caches();
  s.sprite(0, 59, 3, 0x00, 100);  // left half opaque
  s.sprite(1, 79, 3, 0x40, 100);  // flipped: right half opaque
  s.sprite(2, 99, 3, 0x20, 100);  // behind, over opaque background (0x62)
  const auto rgb = s.full();
  EXPECT_EQ(Scene::at(rgb, 101, 62), s.colour(0x16));
  EXPECT_EQ(Scene::at(rgb, 106, 62), s.colour(0x22));
  EXPECT_EQ(Scene::at(rgb, 101, 82), s.colour(0x22));
  EXPECT_EQ(Scene::at(rgb, 106, 82), s.colour(0x16));
  EXPECT_EQ(Scene::at(rgb, 101, 102), s.colour(0x22));
  const auto gray = gray_of(s.p, {0, 0, 256, 240});
  EXPECT_EQ(gray[62 * 256 + 101], nes::LUMA[0x16]);
  EXPECT_EQ(gray[102 * 256 + 101], nes::LUMA[0x22]);
  EXPECT_EQ(gray[102 * 256 + 50], nes::LUMA[0x22]);
}

TEST(Sprites, BehindSpriteInStatusBarTestsUnscrolledBackground) {
  // Row 0 of nametable 0 (status bar) opaque at columns 0..7 only; scrolled by
  // 8 those pixels would fetch the blank column 8..15.
  Scene s(0);
  s.p.vram[1 * 32 + 0] = 1;  // tile row 1 (scanlines 8..15), column 0
  s.p.scroll_x_px = 8;
  s.sprite(0, 9, 2, 0x20, 0);  // lines 10..17, columns 0..7, behind
  const auto rgb = s.full();
  EXPECT_EQ(Scene::at(rgb, 3, 12), s.colour(s.p.palette[1]));   // unscrolled opaque background wins
  EXPECT_EQ(Scene::at(rgb, 3, 16), s.colour(s.p.palette[18]));  // line 16: blank tile row 2
}

TEST(SplitRule, ScanlineThirtyTwoConditions) {
  // A generated background: the unscrolled and scrolled fetches differ almost everywhere.
  Gen g(5);
  Ppu base = random_ppu(g);
  base.mask = 0x08;
  base.palette[0] = 0x62;
  base.scroll_override_x_px.reset();
  base.scroll_x_px = 299;
  base.scroll_y_px = 17;
  base.last_status_bar_split_x = 100;
  base.refresh_palette_caches();
  auto row = [](const Ppu& p, uint32_t y, bool split) {
    std::vector<uint8_t> out(3 * 256);
    p.render_rgb(out.data(), out.size(), y, 0, 256, 1, split);
    return out;
  };
  auto pixel = [](const std::vector<uint8_t>& r, uint32_t x) {
    return std::array<uint8_t, 3>{r[x], r[256 + x], r[512 + x]};
  };
  // What an unscrolled and a scrolled fetch of scanline 32 give.
  auto colour_at = [&](const Ppu& p, uint32_t sx, uint32_t sy) {
    Ppu q = p;
    // Reading at column 0 turns the override into the source column itself, and scroll_y_px
    // becomes the distance below row 32. The split argument is false so that the rule under test
    // has no part in the expected value.
    q.scroll_override_x_px = static_cast<uint16_t>(sx);
    q.scroll_y_px = static_cast<uint16_t>(sy);
    const nes::BackgroundPixel b = q.background_pixel(0, 32, false);
    return nes::RGB_PALETTE[(b.pattern ? p.palette[b.palette_index] : p.palette[0]) & 0x3F];
  };
  const auto split_row = row(base, 32, true);
  for (uint32_t x = 0; x < 256; ++x) {
    // x + 299 passes 511 from x 213 on and relies on the wrap at 512.
    const auto want = x < 100 ? colour_at(base, x, 0) : colour_at(base, x + 299, 17);
    ASSERT_EQ(pixel(split_row, x), want) << x;
  }
  // Without the rule the whole line is scrolled.
  const auto plain = row(base, 32, false);
  for (uint32_t x = 0; x < 256; ++x) ASSERT_EQ(pixel(plain, x), colour_at(base, x + 299, 17)) << x;
  // Each broken condition turns the rule off.
  struct Broken {
    const char* name;
    void (*apply)(Ppu&);
  };
  const Broken broken[] = {
      {"palette[0] 0x21", [](Ppu& p) { p.palette[0] = 0x21; }},
      {"scroll 298", [](Ppu& p) { p.scroll_x_px = 298; }},
      {"split x 0", [](Ppu& p) { p.last_status_bar_split_x = 0; }},
  };
  for (const Broken& b : broken) {
    Ppu p = base;
    b.apply(p);
    p.refresh_palette_caches();
    EXPECT_EQ(row(p, 32, true), row(p, 32, false)) << b.name;
  }
  // The override is the scroll the rule looks at.
  Ppu over = base;
  // The plain scroll of 0 alone would fail the rule, so equality shows that the override replaced
  // it in both the rule and the fetch.
  over.scroll_x_px = 0;
  over.scroll_override_x_px = 299;
  EXPECT_EQ(row(over, 32, true), split_row);
  // Scanline 33 is never split; gray never uses the rule.
  EXPECT_EQ(row(base, 33, true), row(base, 33, false));
  std::vector<uint8_t> gray(256);
  base.render_gray(gray.data(), gray.size(), 32, 0, 256, 1);
  EXPECT_EQ(gray, to_gray(plain));
  // Scanline 31 is the status bar: unscrolled whatever the scroll.
  const auto bar = row(base, 31, false);
  for (uint32_t x = 0; x < 256; ++x) {
    const nes::BackgroundPixel b = base.background_pixel(x, 31, false);
    Ppu q = base;
    q.scroll_x_px = 0;
    q.scroll_y_px = 0;
    const nes::BackgroundPixel u = q.background_pixel(x, 31, false);
    ASSERT_EQ(b.palette_index, u.palette_index);
    ASSERT_EQ(pixel(bar, x), nes::RGB_PALETTE[base.palette[b.palette_index] & 0x3F]);
  }
}

TEST(Renderers, DisabledLayers) {
  Gen g(11);
  Ppu p = random_ppu(g);
  p.mask = 0x00;
  p.palette[0] = 0x71;  // drawn as 0x31
  p.refresh_palette_caches();
  const auto rgb = rgb_of(p, {8, 8, 240, 224}, true);
  const size_t plane = 240 * 224;
  for (size_t i = 0; i < plane; ++i) {
    ASSERT_EQ(rgb[i], nes::RGB_PALETTE[0x31][0]);
    ASSERT_EQ(rgb[plane + i], nes::RGB_PALETTE[0x31][1]);
    ASSERT_EQ(rgb[2 * plane + i], nes::RGB_PALETTE[0x31][2]);
  }
  for (uint8_t v : gray_of(p, {8, 8, 240, 224})) ASSERT_EQ(v, nes::LUMA[0x31]);
}

TEST(RenderersDeathTest, WindowOutsideThePictureOrShortOutputAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Ppu p(std::vector<uint8_t>(8192, 0), false);
  // One line larger than the picture, so the first three calls can only abort over their window
  // and not over the length.
  std::vector<uint8_t> buf(3 * 256 * 241);
  EXPECT_DEATH(p.render_gray(buf.data(), buf.size(), 1, 0, 256, 240), "internal defect");
  EXPECT_DEATH(p.render_rgb(buf.data(), buf.size(), 0, 9, 248, 10, true), "internal defect");
  EXPECT_DEATH(p.render_gray_sprites(buf.data(), buf.size(), 239, 0, 1, 2), "internal defect");
  // The length passed is one byte short while the buffer itself is large enough, so the stated
  // length is what must be checked.
  EXPECT_DEATH(p.render_rgb(buf.data(), 3 * 240 * 224 - 1, 8, 8, 240, 224, true), "internal defect");
  EXPECT_DEATH(p.render_gray(buf.data(), 240 * 224 - 1, 8, 8, 240, 224), "internal defect");
}

}  // namespace
