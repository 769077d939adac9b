// Speed of the renderers on a busy generated picture: a full nametable of
// textured tiles, 24 sprites on screen (three behind the background), scrolled
// by 299 with the status-bar split, background and sprites on.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "nes_core.h"

namespace {

nes::Ppu busy_ppu() {
  std::mt19937_64 rng(2024);
  std::vector<uint8_t> chr(8192);
  for (auto& b : chr) b = static_cast<uint8_t>(rng());
  nes::Ppu p(std::move(chr), true);
  for (auto& b : p.vram) b = static_cast<uint8_t>(rng());
  for (size_t i = 0; i < 32; ++i) p.palette[i] = static_cast<uint8_t>(rng() % 0x40);
  p.palette[0] = 0x22;
  for (int k = 0; k < 64; ++k) {
    p.oam[4 * k] = k < 24 ? static_cast<uint8_t>(30 + rng() % 190) : 0xF8;
    p.oam[4 * k + 1] = static_cast<uint8_t>(rng());
    // Flipped both ways; every eighth sprite behind the background.
    p.oam[4 * k + 2] = static_cast<uint8_t>((rng() & 0xC3) | (k % 8 == 7 ? 0x20 : 0));
    p.oam[4 * k + 3] = static_cast<uint8_t>(rng() % 240);
  }
  p.ctrl = 0x10;
  p.mask = 0x18;
  p.scroll_x_px = 299;
  p.scroll_y_px = 0;
  p.last_status_bar_split_x = 120;
  p.refresh_palette_caches();
  return p;
}

void BM_RenderGray(benchmark::State& state) {
  const nes::Ppu p = busy_ppu();
  std::vector<uint8_t> out(240 * 224);
  for (auto _ : state) {
    p.render_gray(out.data(), out.size(), 8, 8, 240, 224);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RenderGray);

void BM_RenderRgb(benchmark::State& state) {
  const nes::Ppu p = busy_ppu();
  std::vector<uint8_t> out(3 * 240 * 224);
  for (auto _ : state) {
    p.render_rgb(out.data(), out.size(), 8, 8, 240, 224, true);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RenderRgb);

void BM_BandHit(benchmark::State& state) {
  const nes::Ppu p = busy_ppu();
  std::vector<uint8_t> out(nes::BAND_BYTES);
  p.render_gray_background_cached(out.data());
  for (auto _ : state) {
    p.render_gray_background_cached(out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BandHit);

// Every call misses: the vertical scroll alternates between two values.
void BM_BandMiss(benchmark::State& state) {
  nes::Ppu p = busy_ppu();
  std::vector<uint8_t> out(nes::BAND_BYTES);
  p.render_gray_background_cached(out.data());
  for (auto _ : state) {
    p.scroll_y_px ^= 1;
    p.render_gray_background_cached(out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BandMiss);

}  // namespace

BENCHMARK_MAIN();
