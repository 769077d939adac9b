// The cached gray background band against the gray renderer, across sequences
// of port writes, with the hit or miss of every call checked.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "nes_core.h"

using nes::NesCore;
using nes::Ppu;

namespace {

std::vector<uint8_t> random_chr(std::mt19937_64& rng) {
  std::vector<uint8_t> chr(8192);
  for (size_t i = 0; i < chr.size(); ++i) {
    const uint8_t b = static_cast<uint8_t>(rng());
    chr[i] = (i / 16) % 5 == 0 ? 0 : b;  // some blank tiles
  }
  return chr;
}

// The band the cache must hold: render_gray's background of rows 40..231 and
// columns 8..247 (sprites off).
std::vector<uint8_t> expected_band(const Ppu& ppu) {
  Ppu copy = ppu;
  copy.mask &= static_cast<uint8_t>(~0x10);
  std::vector<uint8_t> out(nes::BAND_BYTES);
  copy.render_gray(out.data(), out.size(), 40, 8, 240, 192);
  return out;
}

// The same band one pixel at a time through the background rule.
std::vector<uint8_t> per_pixel_band(const Ppu& ppu) {
  std::vector<uint8_t> out(nes::BAND_BYTES);
  for (uint32_t l = 0; l < nes::BAND_ROWS; ++l) {
    for (uint32_t x = 0; x < 240; ++x) {
      const nes::BackgroundPixel bg = ppu.background_pixel(8 + x, nes::BAND_FIRST_ROW + l, false);
      out[l * 240 + x] = ppu.gray_palette[bg.pattern ? bg.palette_index : 0];
    }
  }
  return out;
}

enum class Outcome { hit, miss };

// Calls the cached renderer once, checks its output and tells a hit from a
// miss: the cached bytes are inverted beforehand, so a hit returns the inverted
// bytes (which are then put back and must be the right band) and a miss redraws.
Outcome render_band(const Ppu& ppu) {
  const std::vector<uint8_t> want = expected_band(ppu);
  std::vector<uint8_t>& cached = ppu.background_cache.frame;
  const std::vector<uint8_t> saved = cached;
  for (auto& b : cached) b = static_cast<uint8_t>(~b);
  const std::vector<uint8_t> inverted = cached;
  const uint8_t* buffer_before = cached.empty() ? nullptr : cached.data();
  std::vector<uint8_t> out(nes::BAND_BYTES, 0x5A);
  ppu.render_gray_background_cached(out.data());
  EXPECT_EQ(cached.size(), nes::BAND_BYTES);
  if (!saved.empty() && out == inverted) {
    EXPECT_EQ(cached, inverted) << "a hit stores nothing";
    cached = saved;
    EXPECT_EQ(saved, want) << "a hit returned a band that does not match the state";
    return Outcome::hit;
  }
  EXPECT_EQ(out, want) << "a redrawn band differs from the gray renderer";
  EXPECT_EQ(cached, out) << "a miss must store what it drew";
  if (buffer_before != nullptr) {
    EXPECT_EQ(cached.data(), buffer_before) << "the band buffer is reused";
  }
  return Outcome::miss;
}

// Port writes through the bus.
struct Ports {
  NesCore& core;
  void ppu_address(uint16_t a) {
    core.bus_read(0x2002);
    core.bus_write(0x2006, static_cast<uint8_t>(a >> 8));
    core.bus_write(0x2006, static_cast<uint8_t>(a));
  }
  void data(uint16_t a, uint8_t v) {
    ppu_address(a);
    core.bus_write(0x2007, v);
  }
  void scroll(uint8_t x, uint8_t y) {
    core.bus_read(0x2002);
    core.bus_write(0x2005, x);
    core.bus_write(0x2005, y);
  }
  void ctrl(uint8_t v) { core.bus_write(0x2000, v); }
  void mask(uint8_t v) { core.bus_write(0x2001, v); }
  void oam(uint8_t index, uint8_t v) {
    core.bus_write(0x2003, index);
    core.bus_write(0x2004, v);
  }
};

NesCore make_core(uint64_t seed, bool vertical) {
  std::mt19937_64 rng(seed);
  NesCore core(std::vector<uint8_t>(32768, 0xEA), random_chr(rng), vertical);
  Ports ports{core};
  for (uint16_t a = 0x2000; a < 0x3000; ++a) ports.data(a, static_cast<uint8_t>(rng()));
  for (uint16_t i = 0; i < 32; ++i) ports.data(0x3F00 + i, static_cast<uint8_t>(rng()));
  ports.data(0x3F00, 0x21);
  ports.mask(0x18);
  ports.scroll(13, 70);
  return core;
}

TEST(BackgroundCache, HitsAndMissesFollowTheKey) {
  NesCore core = make_core(1, true);
  Ports ports{core};
  const Ppu& ppu = core.ppu;
  struct Step {
    const char* name;
    std::function<void()> change;
    Outcome expect;
  };
  const Step steps[] = {
      {"first call", [] {}, Outcome::miss},
      {"nothing changed", [] {}, Outcome::hit},
      {"an OAM byte", [&] { ports.oam(5, 0x77); }, Outcome::hit},
      {"sprites off", [&] { ports.mask(0x08); }, Outcome::hit},
      {"sprites on", [&] { ports.mask(0x18); }, Outcome::hit},
      {"a sprite palette entry", [&] { ports.data(0x3F11, 0x30); }, Outcome::hit},
      {"palette entry 0", [&] { ports.data(0x3F00, 0x2C); }, Outcome::miss},
      {"palette entry 0 through $3F10, same colour", [&] { ports.data(0x3F10, 0x2C); }, Outcome::hit},
      {"palette entry 5", [&] { ports.data(0x3F05, 0x16); }, Outcome::miss},
      {"a VRAM byte", [&] { ports.data(0x2000 + 40, static_cast<uint8_t>(ppu.vram[40] ^ 1)); }, Outcome::miss},
      {"the same VRAM byte again", [&] { ports.data(0x2000 + 40, ppu.vram[40]); }, Outcome::hit},
      {"horizontal scroll", [&] { ports.scroll(14, 70); }, Outcome::miss},
      {"vertical scroll", [&] { ports.scroll(14, 71); }, Outcome::miss},
      {"scroll rewritten with the same values", [&] { ports.scroll(14, 71); }, Outcome::hit},
      {"ctrl bit 0 (scroll 256 + 14)", [&] { ports.ctrl(0x01); }, Outcome::miss},
      {"ctrl bit 4 (background patterns)", [&] { ports.ctrl(0x11); }, Outcome::miss},
      {"ctrl bit 2 only (still in the key)", [&] { ports.ctrl(0x15); }, Outcome::miss},
      {"background off", [&] { ports.mask(0x10); }, Outcome::miss},
      {"background still off", [] {}, Outcome::hit},
      {"background on", [&] { ports.mask(0x18); }, Outcome::miss},
  };
  for (const Step& s : steps) {
    s.change();
    EXPECT_EQ(render_band(ppu), s.expect) << s.name;
  }
}

TEST(BackgroundCache, PaletteMarksAndLazyTableRebuild) {
  NesCore core = make_core(2, false);
  Ports ports{core};
  Ppu& ppu = core.ppu;
  ppu.refresh_palette_caches();
  ASSERT_EQ(render_band(ppu), Outcome::miss);

  // Entry 0: all four sub-palettes stale, rebuilt by the next miss.
  ports.data(0x3F00, 0x30);
  EXPECT_EQ(ppu.gray_lut_dirty.load(), 0x0F);
  EXPECT_EQ(render_band(ppu), Outcome::miss);
  EXPECT_EQ(ppu.gray_lut_dirty.load(), 0);
  EXPECT_EQ(ppu.gray_lut, nes::build_gray_lut(ppu.gray_palette.data()));

  // Entry 4 with another gray: no mark, yet a redraw with identical pixels.
  std::vector<uint8_t> before = ppu.background_cache.frame;
  ports.data(0x3F04, static_cast<uint8_t>(ppu.palette[4] == 0x20 ? 0x0D : 0x20));
  EXPECT_EQ(ppu.gray_lut_dirty.load(), 0);
  EXPECT_EQ(render_band(ppu), Outcome::miss);
  EXPECT_EQ(ppu.background_cache.frame, before);

  // A stale sub-palette with the background off is left for a later miss.
  ports.mask(0x00);
  ports.data(0x3F0A, 0x11);
  EXPECT_EQ(ppu.gray_lut_dirty.load(), 0x04);
  EXPECT_EQ(render_band(ppu), Outcome::miss);
  for (uint8_t b : ppu.background_cache.frame) ASSERT_EQ(b, ppu.gray_palette[0]);
  EXPECT_EQ(ppu.gray_lut_dirty.load(), 0x04);
  ports.mask(0x08);
  EXPECT_EQ(render_band(ppu), Outcome::miss);
  EXPECT_EQ(ppu.gray_lut_dirty.load(), 0);
  EXPECT_EQ(ppu.gray_lut, nes::build_gray_lut(ppu.gray_palette.data()));
}

TEST(BackgroundCache, CloneStartsEmptyAndOverrideSharesTheKey) {
  NesCore core = make_core(3, true);
  Ports ports{core};
  ASSERT_EQ(render_band(core.ppu), Outcome::miss);
  const Ppu copy = core.ppu.clone();
  EXPECT_TRUE(copy.background_cache.frame.empty());
  EXPECT_EQ(render_band(copy), Outcome::miss);
  EXPECT_EQ(render_band(copy), Outcome::hit);
  EXPECT_EQ(render_band(core.ppu), Outcome::hit);

  // Scroll 100 by the registers, then the same scroll by the override.
  ports.ctrl(0x00);
  ports.scroll(100, 70);
  ASSERT_EQ(render_band(core.ppu), Outcome::miss);
  ports.scroll(37, 70);
  core.ppu.scroll_override_x_px = 100;
  EXPECT_EQ(render_band(core.ppu), Outcome::hit);
  core.ppu.scroll_override_x_px = 101;
  EXPECT_EQ(render_band(core.ppu), Outcome::miss);
}

// Every horizontal fetch offset (0..511, so every fine offset and both
// nametable halves) against the gray renderer, with vertical scrolls that
// put the wrap of 240 at every position in a tile row, for both mirrorings
// and both background pattern tables: each call is a redraw.
TEST(BackgroundCache, RedrawMatchesTheRendererAtEveryScroll) {
  for (const bool vertical : {true, false}) {
    NesCore core = make_core(vertical ? 41 : 42, vertical);
    Ports ports{core};
    Ppu& ppu = core.ppu;
    for (const uint8_t ctrl : {uint8_t{0x00}, uint8_t{0x10}}) {
      ports.ctrl(ctrl);
      for (const uint16_t sy : {0, 1, 7, 8, 13, 100, 191, 192, 196, 199, 200, 231, 239}) {
        ppu.scroll_y_px = sy;
        for (uint16_t sx = 0; sx < 512; ++sx) {
          ppu.scroll_override_x_px = sx;
          std::vector<uint8_t> out(nes::BAND_BYTES, 0x5A);
          ppu.render_gray_background_cached(out.data());
          ASSERT_EQ(out, expected_band(ppu)) << "vertical " << vertical << " ctrl " << int{ctrl} << " sy " << sy
                                             << " sx " << sx;
          if (ctrl == 0x10 && (sy == 0 || sy == 196 || sy == 239)) {
            ASSERT_EQ(out, per_pixel_band(ppu)) << "vertical " << vertical << " sy " << sy << " sx " << sx;
          }
        }
      }
    }
  }
}

// Random port writes; the hit or miss of each call is predicted from a model of
// the key the test keeps itself.
TEST(BackgroundCache, GeneratedWriteSequences) {
  struct ModelKey {
    std::array<uint8_t, 2048> vram;
    std::array<uint8_t, 16> gray;
    uint16_t scroll_x, scroll_y;
    uint8_t ctrl, bg;
    bool operator==(const ModelKey&) const = default;
  };
  auto model_key = [](const Ppu& p) {
    ModelKey k{};
    k.vram = p.vram;
    std::copy_n(p.gray_palette.begin(), 16, k.gray.begin());
    k.scroll_x = p.scroll_override_x_px ? *p.scroll_override_x_px : p.scroll_x_px;
    k.scroll_y = p.scroll_y_px;
    k.ctrl = p.ctrl;
    k.bg = p.mask & 0x08;
    return k;
  };
  std::mt19937_64 rng(0xBA4D);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  int hits = 0, misses = 0;
  for (int run = 0; run < 6; ++run) {
    NesCore core = make_core(100 + run, run % 2 == 0);
    Ports ports{core};
    std::optional<ModelKey> stored;
    for (int step = 0; step < 150; ++step) {
      const int writes = static_cast<int>(below(3));
      for (int w = 0; w < writes; ++w) {
        switch (below(9)) {
          case 0: ports.data(static_cast<uint16_t>(0x3F00 + below(32)), static_cast<uint8_t>(rng())); break;
          case 1: ports.data(static_cast<uint16_t>(0x3F00 + 4 * below(8)), static_cast<uint8_t>(rng())); break;
          case 2: ports.data(static_cast<uint16_t>(0x2000 + below(0x1000)), static_cast<uint8_t>(rng())); break;
          case 3: ports.scroll(static_cast<uint8_t>(rng()), static_cast<uint8_t>(below(240))); break;
          case 4: ports.ctrl(static_cast<uint8_t>(rng() & 0x7F)); break;
          case 5: ports.mask(static_cast<uint8_t>(rng())); break;
          case 6: ports.oam(static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())); break;
          case 7:
            if (below(2)) core.ppu.scroll_override_x_px = static_cast<uint16_t>(below(512));
            else core.ppu.scroll_override_x_px.reset();
            break;
          default: break;  // no change: the next call repeats the last state
        }
      }
      const ModelKey now = model_key(core.ppu);
      const Outcome want = stored && *stored == now ? Outcome::hit : Outcome::miss;
      const Outcome got = render_band(core.ppu);
      ASSERT_EQ(got, want) << "run " << run << " step " << step;
      (got == Outcome::hit ? hits : misses)++;
      stored = now;
      if (below(25) == 0) {
        Ppu copy = core.ppu.clone();
        ASSERT_EQ(render_band(copy), Outcome::miss) << "a clone's first band";
        ASSERT_EQ(render_band(copy), Outcome::hit);
      }
    }
  }
  EXPECT_GT(hits, 100);
  EXPECT_GT(misses, 100);
}

}  // namespace
