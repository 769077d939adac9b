// The picture processor's event timeline and the status-bar split.
#include <limits>

#include "nes_core.h"

namespace nes {

bool Ppu::advance(uint64_t n) {
  if (n == 0) return false;
  const bool nmi_enabled = (ctrl & 0x80) != 0;
  bool ended = false;
  while (n != 0) {
    const uint64_t step = std::min(next_event_dot - frame_dot, n);
    frame_dot += step;
    n -= step;
    // Every event dot counts where the timeline lands, not only the next event
    // (they differ only in states decoded from outside).
    if (sprite0_hit_dot && frame_dot == *sprite0_hit_dot) {
      status |= 0x40;
      next_event_dot = FRAME_DOTS;
    } else if (frame_dot == VBLANK_START_DOT) {
      status |= 0x80;
      if (nmi_enabled) nmi_pending = true;
      next_event_dot = VBLANK_END_DOT;
    } else if (frame_dot == VBLANK_END_DOT) {
      status &= 0x3F;
      next_event_dot = sprite0_hit_dot ? *sprite0_hit_dot : FRAME_DOTS;
    } else if (frame_dot == FRAME_DOTS) {
      frame += 1;
      last_status_bar_split_x = current_status_bar_split_x;
      current_status_bar_split_x = 0;
      frame_dot = 0;
      next_event_dot = VBLANK_START_DOT;
      ended = true;
    }
  }
  return ended;
}

void Ppu::record_status_bar_split(uint64_t pending_dots) {
  if (!horizontal_scroll_write_pending) return;
  horizontal_scroll_write_pending = false;
  uint64_t dot = frame_dot + pending_dots;
  if (dot < frame_dot) dot = std::numeric_limits<uint64_t>::max();
  if (dot < STATUS_BAR_SPLIT_FIRST_DOT || dot > STATUS_BAR_SPLIT_LAST_DOT) return;
  const uint64_t x = dot - STATUS_BAR_SPLIT_FIRST_DOT;
  uint64_t split = x > 0 ? x - 1 : 0;
  if (split > 256) split = 256;
  current_status_bar_split_x = static_cast<uint16_t>(split);
}

}  // namespace nes
