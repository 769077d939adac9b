// The 6502 executor's building blocks: code fetch, addressing modes, the stack,
// flag helpers and the instructions that more than one opcode shares. Inline so
// that the executor and the native routines compile them into their own bodies.
// Included at the end of nes_core.h.
#pragma once

#include "nes_core.h"

namespace nes {

// Code-fetch rule: at $8000 and above straight from PRG, below through the bus.
NES_ALWAYS_INLINE uint8_t NesCore::fetch_operand() {
  const uint16_t pc = cpu.pc;
  cpu.pc = static_cast<uint16_t>(pc + 1);
  if (pc >= 0x8000) [[likely]] return prg_byte(pc);
  return bus_read(pc);
}

NES_ALWAYS_INLINE uint16_t NesCore::fetch_absolute() {
  const uint8_t lo = fetch_operand();
  const uint8_t hi = fetch_operand();
  return static_cast<uint16_t>(lo | hi << 8);
}

NES_ALWAYS_INLINE uint8_t NesCore::addr_zero_page_x() {
  return static_cast<uint8_t>(fetch_operand() + cpu.x);
}

NES_ALWAYS_INLINE uint8_t NesCore::addr_zero_page_y() {
  return static_cast<uint8_t>(fetch_operand() + cpu.y);
}

NES_ALWAYS_INLINE uint16_t NesCore::zero_page_pointer(uint8_t q) const {
  return static_cast<uint16_t>(ram[q] | ram[static_cast<uint8_t>(q + 1)] << 8);
}

NES_ALWAYS_INLINE uint16_t NesCore::addr_indexed_indirect() {
  return zero_page_pointer(static_cast<uint8_t>(fetch_operand() + cpu.x));
}

NES_ALWAYS_INLINE IndexedAddress NesCore::addr_indirect_indexed() {
  const uint16_t base = zero_page_pointer(fetch_operand());
  const uint16_t address = static_cast<uint16_t>(base + cpu.y);
  return {address, ((base ^ address) & 0xFF00) != 0};
}

NES_ALWAYS_INLINE IndexedAddress NesCore::addr_absolute_indexed(uint8_t index) {
  const uint16_t base = fetch_absolute();
  const uint16_t address = static_cast<uint16_t>(base + index);
  return {address, ((base ^ address) & 0xFF00) != 0};
}

// Data accesses: work RAM needs only a mask, everything else goes to the bus.
NES_ALWAYS_INLINE uint8_t NesCore::read(uint16_t address) {
  if (address < 0x2000) [[likely]] return ram[address & 0x07FF];
  return bus_read(address);
}

NES_ALWAYS_INLINE void NesCore::write(uint16_t address, uint8_t value) {
  if (address < 0x2000) [[likely]] {
    ram[address & 0x07FF] = value;
    return;
  }
  bus_write(address, value);
}

NES_ALWAYS_INLINE void NesCore::push(uint8_t value) {
  ram[0x100 + cpu.sp] = value;
  cpu.sp = static_cast<uint8_t>(cpu.sp - 1);
}

NES_ALWAYS_INLINE uint8_t NesCore::pull() {
  cpu.sp = static_cast<uint8_t>(cpu.sp + 1);
  return ram[0x100 + cpu.sp];
}

NES_ALWAYS_INLINE void NesCore::set_nz(uint8_t value) {
  cpu.p = static_cast<uint8_t>((cpu.p & ~(FLAG_N | FLAG_Z)) | (value & FLAG_N) |
                               (value == 0 ? FLAG_Z : 0) | FLAG_U);
}

NES_ALWAYS_INLINE uint8_t NesCore::branch(bool taken) {
  const int8_t offset = static_cast<int8_t>(fetch_operand());
  if (!taken) return 2;
  const uint16_t from = cpu.pc;
  cpu.pc = static_cast<uint16_t>(from + offset);
  return ((from ^ cpu.pc) & 0xFF00) ? 4 : 3;
}

NES_ALWAYS_INLINE void NesCore::adc(uint8_t m) {
  const unsigned a = cpu.a;
  const unsigned r = a + m + (cpu.p & FLAG_C);
  const uint8_t v = ((~(a ^ m)) & (a ^ r) & 0x80) ? FLAG_V : 0;
  cpu.a = static_cast<uint8_t>(r);
  cpu.p = static_cast<uint8_t>((cpu.p & ~(FLAG_N | FLAG_V | FLAG_Z | FLAG_C)) | (r & FLAG_N) |
                               v | ((r & 0xFF) == 0 ? FLAG_Z : 0) | (r > 0xFF ? FLAG_C : 0) |
                               FLAG_U);
}

NES_ALWAYS_INLINE void NesCore::compare(uint8_t reg, uint8_t m) {
  const uint8_t d = static_cast<uint8_t>(reg - m);
  cpu.p = static_cast<uint8_t>((cpu.p & ~(FLAG_N | FLAG_Z | FLAG_C)) | (d & FLAG_N) |
                               (reg == m ? FLAG_Z : 0) | (reg >= m ? FLAG_C : 0) | FLAG_U);
}

NES_ALWAYS_INLINE void NesCore::bit(uint8_t m) {
  cpu.p = static_cast<uint8_t>((cpu.p & ~(FLAG_N | FLAG_V | FLAG_Z)) | (m & (FLAG_N | FLAG_V)) |
                               ((cpu.a & m) == 0 ? FLAG_Z : 0) | FLAG_U);
}

// Shifts and rotates of a value: carry and N/Z set, result returned.
NES_ALWAYS_INLINE uint8_t NesCore::asl_value(uint8_t v) {
  const uint8_t r = static_cast<uint8_t>(v << 1);
  cpu.p = static_cast<uint8_t>((cpu.p & ~FLAG_C) | (v >> 7));
  set_nz(r);
  return r;
}

NES_ALWAYS_INLINE uint8_t NesCore::lsr_value(uint8_t v) {
  const uint8_t r = static_cast<uint8_t>(v >> 1);
  cpu.p = static_cast<uint8_t>((cpu.p & ~FLAG_C) | (v & 1));
  set_nz(r);
  return r;
}

NES_ALWAYS_INLINE uint8_t NesCore::rol_value(uint8_t v) {
  const uint8_t r = static_cast<uint8_t>(v << 1 | (cpu.p & FLAG_C));
  cpu.p = static_cast<uint8_t>((cpu.p & ~FLAG_C) | (v >> 7));
  set_nz(r);
  return r;
}

NES_ALWAYS_INLINE uint8_t NesCore::ror_value(uint8_t v) {
  const uint8_t r = static_cast<uint8_t>(v >> 1 | (cpu.p & FLAG_C) << 7);
  cpu.p = static_cast<uint8_t>((cpu.p & ~FLAG_C) | (v & 1));
  set_nz(r);
  return r;
}

NES_ALWAYS_INLINE uint8_t NesCore::inc_value(uint8_t v) {
  const uint8_t r = static_cast<uint8_t>(v + 1);
  set_nz(r);
  return r;
}

NES_ALWAYS_INLINE uint8_t NesCore::dec_value(uint8_t v) {
  const uint8_t r = static_cast<uint8_t>(v - 1);
  set_nz(r);
  return r;
}

// Read-modify-write at a bus address: one read, then one write of the new value.
NES_ALWAYS_INLINE void NesCore::asl_memory(uint16_t address) { write(address, asl_value(read(address))); }
NES_ALWAYS_INLINE void NesCore::lsr_memory(uint16_t address) { write(address, lsr_value(read(address))); }
NES_ALWAYS_INLINE void NesCore::rol_memory(uint16_t address) { write(address, rol_value(read(address))); }
NES_ALWAYS_INLINE void NesCore::ror_memory(uint16_t address) { write(address, ror_value(read(address))); }
NES_ALWAYS_INLINE void NesCore::inc_memory(uint16_t address) { write(address, inc_value(read(address))); }
NES_ALWAYS_INLINE void NesCore::dec_memory(uint16_t address) { write(address, dec_value(read(address))); }

NES_ALWAYS_INLINE void NesCore::brk() {
  cpu.pc = static_cast<uint16_t>(cpu.pc + 1);
  push(static_cast<uint8_t>(cpu.pc >> 8));
  push(static_cast<uint8_t>(cpu.pc));
  push(cpu.p | FLAG_B | FLAG_U);
  cpu.p |= FLAG_I | FLAG_U;
  cpu.pc = static_cast<uint16_t>(prg[0x7FFE & prg_mask] | prg[0x7FFF & prg_mask] << 8);
}

}  // namespace nes
