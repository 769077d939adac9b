// Helpers of the picture-path tests: a lane built from the test game's
// cartridge, generated picture-processor states, and plain reference versions
// of the area cell loop and the crop mask.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "env_config.h"
#include "game_machine.h"
#include "nes_core.h"
#include "resize.h"
#include "test_util.h"

namespace picture_states {

using Bytes = std::vector<uint8_t>;

inline game::GameMachine test_game_machine() { return game::GameMachine(test_util::load_cart_core("testgame")); }

inline Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A random picture state: video memory, palette (its caches rebuilt), sprites
// (many on the status-bar scanlines 8..39), scroll, override, split and
// registers, with background and sprites mostly on.
inline void randomize_ppu(nes::Ppu& p, std::mt19937& rng) {
  for (auto& b : p.vram) b = static_cast<uint8_t>(rng());
  for (auto& b : p.palette) b = static_cast<uint8_t>(rng());
  for (size_t k = 0; k < 64; ++k) {
    const uint32_t r = rng();
    switch (r % 4) {
      case 0: p.oam[4 * k] = static_cast<uint8_t>(rng() % 40); break;         // scanlines 1..47
      case 1: p.oam[4 * k] = static_cast<uint8_t>(24 + rng() % 24); break;    // around the band's top
      default: p.oam[4 * k] = static_cast<uint8_t>(rng()); break;
    }
    p.oam[4 * k + 1] = static_cast<uint8_t>(rng());
    p.oam[4 * k + 2] = static_cast<uint8_t>(rng());
    p.oam[4 * k + 3] = static_cast<uint8_t>(rng());
  }
  p.ctrl = static_cast<uint8_t>(rng());
  const uint32_t on = rng() % 8;
  p.mask = static_cast<uint8_t>((rng() & ~0x18u) | (on == 0 ? 0x00 : on == 1 ? 0x08 : on == 2 ? 0x10 : 0x18));
  p.scroll_x_px = static_cast<uint16_t>(rng() % 512);
  p.scroll_y_px = static_cast<uint16_t>(rng() % 240);
  if (rng() % 3 == 0) {
    p.scroll_override_x_px = static_cast<uint16_t>(rng() % 512);
  } else {
    p.scroll_override_x_px.reset();
  }
  p.last_status_bar_split_x = static_cast<uint16_t>(rng() % 256);
  if (rng() % 4 == 0) {  // the status-bar split's conditions
    p.palette[0] = 0x22;
    p.scroll_override_x_px = 299;
  }
  p.refresh_palette_caches();
}

// The plan's generic cell loop over one plane.
inline Bytes area_by_cells(const vec::AreaResizePlan& plan, const uint8_t* src) {
  Bytes out(plan.cells.size());
  for (size_t c = 0; c < plan.cells.size(); ++c) {
    const auto& cell = plan.cells[c];
    uint32_t sum = 0;
    for (uint64_t y = cell.y0; y < cell.y1; ++y)
      for (uint64_t x = cell.x0; x < cell.x1; ++x) sum += src[y * plan.src_width + x];
    out[c] = static_cast<uint8_t>(sum / cell.count);
  }
  return out;
}

// Pixel (x, y) of a width x height plane is a crop margin.
inline bool in_margin(const vec::EnvConfig& c, uint64_t x, uint64_t y, uint64_t width, uint64_t height) {
  return y < c.crop_top || y >= height - c.crop_bottom || x < c.crop_left || x >= width - c.crop_right;
}

// A config with the given crop, mode and output.
inline vec::EnvConfig picture_config(uint8_t mode, uint64_t top, uint64_t bottom, uint64_t left, uint64_t right,
                                     uint64_t w, uint64_t h, bool gray, uint8_t algorithm, uint8_t fill) {
  vec::EnvConfig c;
  c.crop_mode = mode;
  c.crop_top = top;
  c.crop_bottom = bottom;
  c.crop_left = left;
  c.crop_right = right;
  c.resize_width = w;
  c.resize_height = h;
  c.grayscale = gray;
  c.resize_algorithm = algorithm;
  c.crop_fill = fill;
  return c;
}

}  // namespace picture_states
