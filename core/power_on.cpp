// Assembly of a lane's console and its power-on state.
#include "nes_core.h"

namespace nes {

// Builds a console around the cartridge images and puts it in its power-on state, ending with the
// program counter loaded from PRG. prg_mask must be set before power_on, which indexes PRG through
// it; it wraps addresses correctly only when the PRG size is a power of two.
NesCore::NesCore(std::vector<uint8_t> prg_bytes, std::vector<uint8_t> chr_bytes, bool vertical)
    : ppu(std::move(chr_bytes), vertical), prg(std::move(prg_bytes)) {
  prg_mask = prg.size() - 1;
  ram.fill(0);
  power_on();
}

void NesCore::power_on() {
  cpu = Cpu{0, 0, 0, 0, 0xFD, 0x24};
  ppu.oam.fill(0);
  ppu.vram.fill(0);
  ppu.palette.fill(0);
  ppu.ctrl = ppu.mask = ppu.status = ppu.oam_addr = 0;
  ppu.refresh_palette_caches();
  ppu.data_buffer = 0;
  ppu.fine_x = 0;
  ppu.addr = ppu.temp_addr = ppu.scroll_addr = ppu.render_addr = 0;
  ppu.scroll_x_px = ppu.scroll_y_px = 0;
  ppu.current_status_bar_split_x = ppu.last_status_bar_split_x = 0;
  ppu.first_write = true;
  ppu.scroll_x_low = 0;
  ppu.scroll_override_x_px.reset();
  ppu.horizontal_scroll_write_pending = false;
  ppu.nmi_pending = false;
  ppu.frame_dot = 0;
  ppu.next_event_dot = VBLANK_START_DOT;
  ppu.frame = 0;
  ram.fill(0xFF);
  extra_cycles = 0;
  controller_strobe = false;
  controller_state = 0;
  controller_shift = 0;
  // Reset vector, low byte first; a 16 KB PRG has mask 0x3FFF, so 0x7FFC reads offset 0x3FFC.
  cpu.pc = static_cast<uint16_t>(prg[0x7FFC & prg_mask] | prg[0x7FFD & prg_mask] << 8);
}

}  // namespace nes
