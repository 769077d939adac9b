// The cached gray background band (picture rows 40..231, columns 8..247) of the
// fused observation path: redrawn only when the state it depends on changed.
#include <cstring>
#include <mutex>

#include "background_span.h"
#include "nes_core.h"

namespace nes {

namespace {

constexpr uint32_t BAND_X0 = 8;
constexpr uint32_t BAND_WIDTH = 240;

void build_key(const Ppu& p, BackgroundCacheKey& key) {
  key.vram = p.vram;
  std::memcpy(key.bg_gray_palette.data(), p.gray_palette.data(), 16);
  key.first_row = BAND_FIRST_ROW;
  key.rows = BAND_ROWS;
  key.scroll_x = effective_scroll_x(p);
  key.scroll_y = p.scroll_y_px;
  key.ctrl = p.ctrl;
  key.bg_enabled = p.mask & 0x08;
}

bool same_key(const BackgroundCacheKey& a, const BackgroundCacheKey& b) {
  return a.ctrl == b.ctrl && a.bg_enabled == b.bg_enabled && a.scroll_x == b.scroll_x &&
         a.scroll_y == b.scroll_y && a.vram == b.vram && a.bg_gray_palette == b.bg_gray_palette &&
         a.first_row == b.first_row && a.rows == b.rows;
}

// The band, through the background rule's scrolled case, a tile at a time:
// band rows are taken in runs that lie on one tile row (at most eight, ending
// where the fetch row reaches a multiple of 8, so also at the wrap of 240),
// and each tile of the run is fetched once and drawn down the run's rows.
// The same bytes as draw_background_span row by row, with fewer fetches.
void draw_band(const Ppu& p, const GrayLut& lut, uint8_t* out) {
  const uint32_t start = BAND_X0 + effective_scroll_x(p);  // fetch x of band column 0
  const uint32_t fine = start & 7;
  const uint32_t first_col = (start >> 3) & 63;
  const uint32_t full_end = BAND_WIDTH / 8;  // 30
  uint32_t l = 0;
  while (l < BAND_ROWS) {
    const BackgroundRowFetch f(p, static_cast<uint32_t>(BAND_FIRST_ROW) + l + p.scroll_y_px);
    const uint32_t run = std::min<uint32_t>(8 - (f.row & 7), static_cast<uint32_t>(BAND_ROWS) - l);
    uint8_t* base = out + size_t{l} * BAND_WIDTH;
    if (fine == 0) {
      for (uint32_t i = 0; i < full_end; ++i) {
        uint32_t offset, sub;
        f.fetch(first_col + i, offset, sub);
        const uint16_t* pattern = f.rows + offset;
        const uint32_t* table = lut[sub].data();
        uint8_t* dst = base + 8 * i;
        for (uint32_t r = 0; r < run; ++r) {
          const uint64_t v = tile_bytes(table, pattern[r]);
          std::memcpy(dst + size_t{r} * BAND_WIDTH, &v, 8);
        }
      }
    } else {
      // Tile 0 gives band columns 0 .. 7 - fine, tiles 1 .. 29 whole columns
      // from 8 - fine on, tile 30 the last `fine` columns.
      {
        uint32_t offset, sub;
        f.fetch(first_col, offset, sub);
        const uint16_t* pattern = f.rows + offset;
        const uint32_t* table = lut[sub].data();
        for (uint32_t r = 0; r < run; ++r) {
          store_part(base + size_t{r} * BAND_WIDTH, tile_bytes(table, pattern[r]), fine, 8 - fine);
        }
      }
      for (uint32_t i = 1; i < full_end; ++i) {
        uint32_t offset, sub;
        f.fetch(first_col + i, offset, sub);
        const uint16_t* pattern = f.rows + offset;
        const uint32_t* table = lut[sub].data();
        uint8_t* dst = base + 8 * i - fine;
        for (uint32_t r = 0; r < run; ++r) {
          const uint64_t v = tile_bytes(table, pattern[r]);
          std::memcpy(dst + size_t{r} * BAND_WIDTH, &v, 8);
        }
      }
      {
        uint32_t offset, sub;
        f.fetch(first_col + full_end, offset, sub);
        const uint16_t* pattern = f.rows + offset;
        const uint32_t* table = lut[sub].data();
        uint8_t* dst = base + BAND_WIDTH - fine;
        for (uint32_t r = 0; r < run; ++r) {
          store_part(dst + size_t{r} * BAND_WIDTH, tile_bytes(table, pattern[r]), 0, fine);
        }
      }
    }
    l += run;
  }
}

}  // namespace

void Ppu::render_gray_background_cached(uint8_t* out) const {
  BackgroundCacheKey key;
  build_key(*this, key);

  {
    std::shared_lock lock(background_cache_lock);
    const std::vector<uint8_t>& frame = background_cache.frame;
    if (!frame.empty()) {
      if (frame.size() != BAND_BYTES) {
        picture_defect("cached background band of the wrong length", frame.size(), BAND_BYTES, 0,
                       0, 0);
      }
      if (same_key(background_cache.key, key)) {
        std::memcpy(out, frame.data(), BAND_BYTES);
        return;
      }
    }
  }

  if (!(mask & 0x08)) {
    std::memset(out, gray_palette[0], BAND_BYTES);
  } else {
    if (gray_lut_dirty.load(std::memory_order_acquire) != 0) {
      std::unique_lock lock(gray_lut_lock);
      const uint8_t stale = gray_lut_dirty.exchange(0, std::memory_order_acq_rel);
      for (int k = 0; k < 4; ++k) {
        if (stale & (1u << k)) build_gray_lut_subpalette(gray_palette.data(), k, gray_lut[k]);
      }
    }
    std::shared_lock lock(gray_lut_lock);  // the shared table, read lock held
    draw_band(*this, gray_lut, out);
  }

  std::unique_lock lock(background_cache_lock);
  std::vector<uint8_t>& frame = background_cache.frame;
  if (frame.size() != BAND_BYTES) {
    frame.clear();
    frame.shrink_to_fit();
    frame.resize(BAND_BYTES);
  }
  std::memcpy(frame.data(), out, BAND_BYTES);
  background_cache.key = key;
}

}  // namespace nes
