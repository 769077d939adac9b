// Construction and copying of a lane's picture processor.
#include <mutex>

#include "nes_core.h"

namespace nes {

// Sets up a picture processor from its pattern data and defines what copying and moving one means.
// Pattern rows are decoded once at construction into chr_rows, which then travels with chr. Copies
// and moves both go through copy_from, which drops the cached band; a move then takes the band
// over from its source.
static std::vector<uint16_t> decode_chr_rows(const std::vector<uint8_t>& chr) {
  std::vector<uint16_t> rows(chr.size(), 0);
  for (size_t tile = 0; tile + 16 <= chr.size(); tile += 16) {
    for (size_t r = 0; r < 8; ++r) {
      const uint8_t lo = chr[tile + r];
      const uint8_t hi = chr[tile + r + 8];
      uint16_t row = 0;
      for (int x = 0; x < 8; ++x) {
        // The leftmost pixel is bit 7 of both planes but lands in the lowest two bits of the row:
        // lo = 0x80, hi = 0x80 gives row = 3.
        const uint16_t px = static_cast<uint16_t>((((hi >> (7 - x)) & 1) << 1) | ((lo >> (7 - x)) & 1));
        row |= static_cast<uint16_t>(px << (2 * x));
      }
      // Indexed by the low plane's byte address; the entries at the high plane's addresses stay 0.
      rows[tile + r] = row;
    }
  }
  return rows;
}

Ppu::Ppu(std::vector<uint8_t> chr_bytes, bool vertical)
    : sprite0_hit_dot(SPRITE0_HIT_DOT),
      vertical_mirroring(vertical),
      chr(std::move(chr_bytes)) {
  chr_rows = decode_chr_rows(chr);
  chr_mask = chr.size() - 1;
  // 0x72 (114) is LUMA[0], so the gray caches already match the zeroed palette.
  gray_palette.fill(0x72);
  gray_lut = build_gray_lut(gray_palette.data());
}

// Copies field by field because the locks and the atomic cannot be copied; a new state field must
// be added here, or copies and moves lose it.
void Ppu::copy_from(const Ppu& o) {
  ctrl = o.ctrl;
  mask = o.mask;
  status = o.status;
  oam_addr = o.oam_addr;
  oam = o.oam;
  vram = o.vram;
  palette = o.palette;
  data_buffer = o.data_buffer;
  addr = o.addr;
  temp_addr = o.temp_addr;
  scroll_addr = o.scroll_addr;
  render_addr = o.render_addr;
  first_write = o.first_write;
  fine_x = o.fine_x;
  scroll_x_px = o.scroll_x_px;
  scroll_y_px = o.scroll_y_px;
  scroll_x_low = o.scroll_x_low;
  scroll_override_x_px = o.scroll_override_x_px;
  frame_dot = o.frame_dot;
  next_event_dot = o.next_event_dot;
  frame = o.frame;
  nmi_pending = o.nmi_pending;
  horizontal_scroll_write_pending = o.horizontal_scroll_write_pending;
  current_status_bar_split_x = o.current_status_bar_split_x;
  last_status_bar_split_x = o.last_status_bar_split_x;
  sprite0_hit_dot = o.sprite0_hit_dot;
  vertical_mirroring = o.vertical_mirroring;
  chr = o.chr;
  chr_rows = o.chr_rows;
  chr_mask = o.chr_mask;
  gray_palette = o.gray_palette;
  {
    std::shared_lock lock(o.gray_lut_lock);
    gray_lut = o.gray_lut;
    gray_lut_dirty.store(o.gray_lut_dirty.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  // An empty frame means no cached band, so the old key can stay.
  background_cache.frame.clear();
  background_cache.frame.shrink_to_fit();
}

Ppu::Ppu(const Ppu& other) { copy_from(other); }

Ppu& Ppu::operator=(const Ppu& other) {
  if (this != &other) copy_from(other);
  return *this;
}

// A move keeps the cached band: nothing about the state changes, only its place.
Ppu::Ppu(Ppu&& other) noexcept { *this = std::move(other); }

Ppu& Ppu::operator=(Ppu&& o) noexcept {
  if (this == &o) return *this;
  // Must come first: it clears the band and reads the source's vectors, which the moves below
  // empty.
  copy_from(o);  // copies scalars and tables; the vectors are then taken over below
  chr = std::move(o.chr);
  chr_rows = std::move(o.chr_rows);
  background_cache.frame = std::move(o.background_cache.frame);
  background_cache.key = o.background_cache.key;
  return *this;
}

}  // namespace nes
