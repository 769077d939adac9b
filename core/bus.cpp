// The CPU's view of the console: RAM and mirrors, picture-processor ports,
// sprite DMA, the first controller port and PRG.
#include "nes_core.h"

namespace nes {

namespace {

inline uint16_t palette_index(uint16_t a) {
  uint16_t i = a & 0x1F;
  if ((i & 0x13) == 0x10) i &= 0x0F;  // 0x10, 0x14, 0x18, 0x1C mirror 0x00, 0x04, 0x08, 0x0C
  return i;
}

// The mirroring mode picks the address bit that selects the 1024-byte table: 0x2405 gives offset
// 1029 with vertical mirroring (bit 10 set) and 5 otherwise (bit 11 clear).
inline size_t nametable_offset(const Ppu& ppu, uint16_t a) {
  const size_t n = ppu.vertical_mirroring ? (a >> 10) & 1 : (a >> 11) & 1;
  return n * 1024 + (a & 0x3FF);
}

inline uint16_t data_increment(const Ppu& ppu) { return (ppu.ctrl & 0x04) ? 32 : 1; }

// Reads below 0x3F00 return the byte fetched by the previous such read and refill the buffer, so
// the first read after setting an address gives old data. Palette reads answer at once and leave
// the buffer alone.
uint8_t ppu_data_read(Ppu& ppu) {
  const uint16_t a = ppu.addr;
  const uint16_t v = a & 0x3FFF;
  ppu.addr = static_cast<uint16_t>((a + data_increment(ppu)) & 0x3FFF);
  if (v >= 0x3F00) return ppu.palette[palette_index(a)];
  const uint8_t result = ppu.data_buffer;
  if (v < 0x2000) {
    ppu.data_buffer = ppu.chr[v & ppu.chr_mask];
  } else {
    ppu.data_buffer = ppu.vram[nametable_offset(ppu, a)];
  }
  return result;
}

void ppu_data_write(Ppu& ppu, uint8_t d) {
  const uint16_t a = ppu.addr;
  const uint16_t v = a & 0x3FFF;
  if (v >= 0x3F00) {
    const uint16_t i = palette_index(a);
    ppu.palette[i] = d;
    ppu.gray_palette[i] = LUMA[d & 0x3F];
    // Entry 0 is part of all four sub-palette tables, so it marks them all stale. Another
    // background entry marks its own: index 6 sets bit 1. Indices 4, 8, 12 and those from 16 up
    // mark none.
    if (i == 0) {
      ppu.gray_lut_dirty.store(0x0F, std::memory_order_relaxed);
    } else if (i < 16 && (i & 3) != 0) {
      ppu.gray_lut_dirty.fetch_or(static_cast<uint8_t>(1u << (i >> 2)), std::memory_order_relaxed);
    }
  } else if (v >= 0x2000) {
    ppu.vram[nametable_offset(ppu, a)] = d;
  }
  // The address advances after a write below 0x2000 too, although that byte is dropped.
  ppu.addr = static_cast<uint16_t>((a + data_increment(ppu)) & 0x3FFF);
}

void ppu_port_write(Ppu& ppu, uint16_t port, uint8_t d) {
  switch (port) {
    case 0: {
      const uint8_t old = ppu.ctrl;
      ppu.ctrl = d;
      ppu.temp_addr = static_cast<uint16_t>((ppu.temp_addr & 0xF3FF) | (d & 3) << 10);
      ppu.scroll_addr = static_cast<uint16_t>((ppu.scroll_addr & 0xF3FF) | (d & 3) << 10);
      ppu.scroll_x_px = static_cast<uint16_t>((d & 1) << 8 | ppu.scroll_x_low);
      // The interrupt is raised on the 0 to 1 change of bit 7 while the status flag is set;
      // writing the bit again when it is already set raises nothing.
      if ((d & 0x80) && !(old & 0x80) && (ppu.status & 0x80)) ppu.nmi_pending = true;
      break;
    }
    case 1:
      ppu.mask = d;
      break;
    case 2:
      break;
    case 3:
      ppu.oam_addr = d;
      break;
    case 4:
      ppu.oam[ppu.oam_addr] = d;
      ppu.oam_addr = static_cast<uint8_t>(ppu.oam_addr + 1);
      break;
    case 5:
      if (ppu.first_write) {
        ppu.fine_x = d & 7;
        ppu.scroll_x_px = static_cast<uint16_t>((ppu.ctrl & 1) << 8 | d);
        // This must compare before scroll_x_low is overwritten, or the change would never be seen.
        ppu.horizontal_scroll_write_pending = (d != ppu.scroll_x_low);
        ppu.scroll_x_low = d;
        // The low three bits went to fine_x and the rest become the tile column: 43 gives fine_x 3
        // and column 5.
        const uint16_t t = static_cast<uint16_t>((ppu.temp_addr & 0xFFE0) | (d >> 3));
        ppu.temp_addr = ppu.scroll_addr = t;
        ppu.first_write = false;
      } else {
        ppu.scroll_y_px = d;
        // The row splits the same way: 43 puts 3 in bits 12 to 14 and 5 in bits 5 to 9, giving
        // 0x30A0.
        const uint16_t t =
            static_cast<uint16_t>((ppu.temp_addr & 0x8C1F) | (((d & 7) << 12) | ((d >> 3) << 5)));
        ppu.temp_addr = ppu.scroll_addr = t;
        ppu.first_write = true;
      }
      break;
    case 6:
      // Ports 5 and 6 share first_write, so a lone write to one makes the next write to the other
      // its second half. The address takes effect on the second byte: 0x23 then 0xC0 gives 0x23C0.
      if (ppu.first_write) {
        ppu.temp_addr = static_cast<uint16_t>((ppu.temp_addr & 0x00FF) | (d & 0x3F) << 8);
        ppu.first_write = false;
      } else {
        const uint16_t t = static_cast<uint16_t>((ppu.temp_addr & 0xFF00) | d);
        ppu.addr = ppu.temp_addr = t;
        ppu.first_write = true;
      }
      break;
    default:
      ppu_data_write(ppu, d);
      break;
  }
}

}  // namespace

uint8_t NesCore::bus_read(uint16_t a) {
  if (a < 0x2000) return ram[a & 0x07FF];
  if (a >= 0x8000) return prg[a & 0x7FFF & prg_mask];
  if (a < 0x4000) {
    switch (a & 7) {
      case 2: {
        const uint8_t s = ppu.status;
        // The caller gets the flag as it was before this clear. Resetting first_write lets a
        // program start a two-byte port write from a known half.
        ppu.status &= 0x7F;
        ppu.first_write = true;
        return s;
      }
      case 4:
        return ppu.oam[ppu.oam_addr];
      case 7:
        return ppu_data_read(ppu);
      default:
        return 0;
    }
  }
  if (a == 0x4016) {
    if (controller_strobe) return static_cast<uint8_t>((controller_state & 1) | 0x40);
    const uint8_t bit = controller_shift & 1;
    // Buttons leave lowest bit first while ones enter at the top, so from the ninth read after a
    // strobe the result stays 0x41.
    controller_shift = static_cast<uint8_t>((controller_shift >> 1) | 0x80);
    return static_cast<uint8_t>(bit | 0x40);
  }
  return 0;
}

void NesCore::bus_write(uint16_t a, uint8_t d) {
  if (a < 0x2000) {
    ram[a & 0x07FF] = d;
  } else if (a < 0x4000) {
    ppu_port_write(ppu, a & 7, d);
  } else if (a == 0x4014) {
    const uint16_t base = static_cast<uint16_t>(d << 8);
    for (uint16_t i = 0; i < 256; ++i) {
      const uint8_t value = bus_read(static_cast<uint16_t>(base | i));
      // The copy starts at oam_addr and wraps at 256, leaving oam_addr itself unchanged.
      ppu.oam[(ppu.oam_addr + i) & 0xFF] = value;
    }
    extra_cycles = static_cast<uint16_t>(extra_cycles + OAM_DMA_STALL_CYCLES);
  } else if (a == 0x4016) {
    controller_strobe = (d & 1) != 0;
    if (controller_strobe) controller_shift = controller_state;
  }
}

}  // namespace nes
