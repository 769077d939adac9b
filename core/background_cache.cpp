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
  // Just the first 16 gray entries enter the key, so a port write to palette indices 16 to 31
  // leaves the cached band valid.
  std::memcpy(key.bg_gray_palette.data(), p.gray_palette.data(), 16);
  key.first_row = BAND_FIRST_ROW;
  key.rows = BAND_ROWS;
  key.scroll_x = effective_scroll_x(p);
  key.scroll_y = p.scroll_y_px;
  key.ctrl = p.ctrl;
  key.bg_enabled = p.mask & 0x08;
}

// The short fields come first, so a changed scroll is refused before the long vram comparison
// starts.
bool same_key(const BackgroundCacheKey& a, const BackgroundCacheKey& b) {
  return a.ctrl == b.ctrl && a.bg_enabled == b.bg_enabled && a.scroll_x == b.scroll_x &&
         a.scroll_y == b.scroll_y && a.vram == b.vram && a.bg_gray_palette == b.bg_gray_palette &&
         a.first_row == b.first_row && a.rows == b.rows;
}

}  // namespace

void Ppu::render_gray_background_cached(uint8_t* out) const {
  BackgroundCacheKey key;
  build_key(*this, key);

  {
    // Key and pixels are read under one shared lock, so they belong to the same store; several
    // threads can copy at once. An empty frame counts as a miss.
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
      // The exchange happens with the exclusive lock held, so a thread that already sees 0 still
      // waits at the shared lock below until the tables are rebuilt. A value of 0x05 rebuilds
      // sub-palettes 0 and 2.
      const uint8_t stale = gray_lut_dirty.exchange(0, std::memory_order_acq_rel);
      for (int k = 0; k < 4; ++k) {
        if (stale & (1u << k)) build_gray_lut_subpalette(gray_palette.data(), k, gray_lut[k]);
      }
    }
    std::shared_lock lock(gray_lut_lock);  // the shared table, read lock held
    draw_gray_rows(*this, gray_lut, out, BAND_WIDTH, BAND_X0, BAND_X0 + BAND_WIDTH, effective_scroll_x(*this),
                   static_cast<uint32_t>(BAND_FIRST_ROW) + scroll_y_px, static_cast<uint32_t>(BAND_ROWS));
  }

  // Drawing went straight to the caller's buffer without this lock. Threads that miss together
  // each draw, and the last one stores its frame and key as a pair.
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
