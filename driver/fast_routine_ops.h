// Small register and flag operations shared by the native wait-loop and game
// routines.
#pragma once

#include <cstdint>

#include "nes_core.h"

namespace game::ops {

constexpr uint8_t NZ = nes::FLAG_N | nes::FLAG_Z;

inline uint8_t nz_of(uint8_t v) {
  return static_cast<uint8_t>((v & nes::FLAG_N) | (v == 0 ? nes::FLAG_Z : 0));
}

// Replaces the flags in `mask` by `flags`; bit 5 always ends set.
inline void set_flags(nes::Cpu& cpu, uint8_t mask, uint8_t flags) {
  cpu.p = static_cast<uint8_t>((cpu.p & ~mask) | flags | nes::FLAG_U);
}

// The 6502 return from subroutine: pc from the two stack bytes above sp, plus 1.
inline void subroutine_return(nes::NesCore& core) {
  nes::Cpu& cpu = core.cpu;
  const uint8_t low = core.ram[0x100 + static_cast<uint8_t>(cpu.sp + 1)];
  const uint8_t high = core.ram[0x100 + static_cast<uint8_t>(cpu.sp + 2)];
  cpu.sp = static_cast<uint8_t>(cpu.sp + 2);
  cpu.pc = static_cast<uint16_t>((high << 8 | low) + 1);
}

inline void charge(uint64_t cycles, uint64_t& frame_cycles, uint64_t& pending_dots) {
  frame_cycles += cycles;
  pending_dots += 3 * cycles;
}

// Passes of a loop that walks an index down with DEX/DEY and BPL: from `start`
// while the decremented index is not negative.
inline unsigned countdown_passes(uint8_t start) {
  return start < 0x80 ? start + 1u : start == 0x80 ? 129u : 1u;
}

}  // namespace game::ops
