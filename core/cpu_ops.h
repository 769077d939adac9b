// The 6502 executor's building blocks: code fetch, addressing modes, the stack,
// flag helpers and the instructions that more than one opcode shares.
//
// They are members of `BasicExecutor`, a view of one console that works on a register
// file given by reference. The frame loop hands it a local copy of the registers
// so that the compiler keeps them in machine registers across the bus calls (which
// never touch the CPU registers) and writes them back only where other code looks
// at them. The NesCore members of the same names are the same operations on
// `NesCore::cpu`. Included at the end of nes_core.h.
#pragma once

#include "nes_core.h"

namespace nes {

// With `PrgCode` the caller guarantees that every code byte of the instruction
// (opcode and operands) lies at $8000-$FFFF, so operand bytes are read from PRG
// without a test; without it every code byte follows the code-fetch rule.
// `FixedMask`, when not 0, is the console's prg_mask & 0x7FFF known at compile
// time (0x7FFF for a 32 KB PRG).
// The N and Z flags of a result byte, with U set: one lookup instead of a test
// and a merge per flag.
inline constexpr std::array<uint8_t, 256> NZ_FLAGS = [] {
  std::array<uint8_t, 256> flags{};
  for (unsigned v = 0; v < 256; ++v) flags[v] = static_cast<uint8_t>((v & FLAG_N) | (v == 0 ? FLAG_Z : 0) | FLAG_U);
  return flags;
}();

template <bool PrgCode, uint64_t FixedMask = 0>
struct BasicExecutor {
  NesCore& core;
  Cpu& r;
  const uint8_t* prg;  // the PRG image
  uint64_t prg_mask;   // NesCore::prg_mask & 0x7FFF
  // Set by every data write that went to the bus (not to work RAM): only such a
  // write can add stall cycles, request an NMI or mark a scroll change.
  bool io_written = false;

  NES_ALWAYS_INLINE BasicExecutor(NesCore& console, Cpu& registers)
      : core(console), r(registers), prg(console.prg.data()), prg_mask(console.prg_mask & 0x7FFF) {}

  NES_ALWAYS_INLINE uint64_t mask() const { return FixedMask != 0 ? FixedMask : prg_mask; }
  NES_ALWAYS_INLINE uint8_t prg_byte(uint16_t address) const { return prg[address & mask()]; }

  // Code-fetch rule: at $8000 and above straight from PRG, below through the bus.
  NES_ALWAYS_INLINE uint8_t code_byte(uint16_t address) {
    if (PrgCode || address >= 0x8000) [[likely]] return prg_byte(address);
    return core.bus_read(address);
  }

  NES_ALWAYS_INLINE uint8_t fetch_operand() {
    const uint16_t pc = r.pc;
    r.pc = static_cast<uint16_t>(pc + 1);
    return code_byte(pc);
  }

  NES_ALWAYS_INLINE uint16_t fetch_absolute() {
    const uint16_t pc = r.pc;
    if (PrgCode || (pc >= 0x8000 && pc != 0xFFFF)) [[likely]] {
      r.pc = static_cast<uint16_t>(pc + 2);
      return static_cast<uint16_t>(prg_byte(pc) | prg_byte(static_cast<uint16_t>(pc + 1)) << 8);
    }
    const uint8_t lo = fetch_operand();
    const uint8_t hi = fetch_operand();
    return static_cast<uint16_t>(lo | hi << 8);
  }

  NES_ALWAYS_INLINE uint8_t addr_zero_page_x() { return static_cast<uint8_t>(fetch_operand() + r.x); }
  NES_ALWAYS_INLINE uint8_t addr_zero_page_y() { return static_cast<uint8_t>(fetch_operand() + r.y); }

  NES_ALWAYS_INLINE uint16_t zero_page_pointer(uint8_t q) const {
    return static_cast<uint16_t>(core.ram[q] | core.ram[static_cast<uint8_t>(q + 1)] << 8);
  }

  NES_ALWAYS_INLINE uint16_t addr_indexed_indirect() {
    return zero_page_pointer(static_cast<uint8_t>(fetch_operand() + r.x));
  }

  NES_ALWAYS_INLINE IndexedAddress addr_indirect_indexed() {
    const uint16_t base = zero_page_pointer(fetch_operand());
    const uint16_t address = static_cast<uint16_t>(base + r.y);
    return {address, ((base ^ address) & 0xFF00) != 0};
  }

  // Data accesses: work RAM needs only a mask and PRG reads have no side effect;
  // everything else goes to the bus.
  NES_ALWAYS_INLINE uint8_t read(uint16_t address) {
    if (address < 0x2000) [[likely]] return core.ram[address & 0x07FF];
    if (address >= 0x8000) return prg_byte(address);
    return core.bus_read(address);
  }

  NES_ALWAYS_INLINE void write(uint16_t address, uint8_t value) {
    if (address < 0x2000) [[likely]] {
      core.ram[address & 0x07FF] = value;
      return;
    }
    core.bus_write(address, value);
    io_written = true;
  }

  NES_ALWAYS_INLINE void push(uint8_t value) {
    core.ram[0x100 + r.sp] = value;
    r.sp = static_cast<uint8_t>(r.sp - 1);
  }

  NES_ALWAYS_INLINE uint8_t pull() {
    r.sp = static_cast<uint8_t>(r.sp + 1);
    return core.ram[0x100 + r.sp];
  }

  NES_ALWAYS_INLINE void set_nz(uint8_t value) {
    r.p = static_cast<uint8_t>((r.p & ~(FLAG_N | FLAG_Z)) | NZ_FLAGS[value]);
  }

  // Fetches the offset; returns 2 (not taken), 3 (same page) or 4 cycles.
  NES_ALWAYS_INLINE uint8_t branch(bool taken) {
    const int8_t offset = static_cast<int8_t>(fetch_operand());
    if (!taken) return 2;
    const uint16_t from = r.pc;
    r.pc = static_cast<uint16_t>(from + offset);
    return ((from ^ r.pc) & 0xFF00) ? 4 : 3;
  }

  NES_ALWAYS_INLINE void adc(uint8_t m) {
    const unsigned a = r.a;
    const unsigned sum = a + m + (r.p & FLAG_C);
    const uint8_t v = ((~(a ^ m)) & (a ^ sum) & 0x80) ? FLAG_V : 0;
    r.a = static_cast<uint8_t>(sum);
    r.p = static_cast<uint8_t>((r.p & ~(FLAG_N | FLAG_V | FLAG_Z | FLAG_C)) | NZ_FLAGS[sum & 0xFF] | v |
                               (sum >> 8));  // the carry: sum is at most 0x1FF
  }

  NES_ALWAYS_INLINE void compare(uint8_t reg, uint8_t m) {
    const uint8_t d = static_cast<uint8_t>(reg - m);
    r.p = static_cast<uint8_t>((r.p & ~(FLAG_N | FLAG_Z | FLAG_C)) | NZ_FLAGS[d] |
                               (reg >= m ? FLAG_C : 0));
  }

  NES_ALWAYS_INLINE void bit(uint8_t m) {
    r.p = static_cast<uint8_t>((r.p & ~(FLAG_N | FLAG_V | FLAG_Z)) | (m & (FLAG_N | FLAG_V)) |
                               ((r.a & m) == 0 ? FLAG_Z : 0) | FLAG_U);
  }

  // Shifts, rotates, increments of a value: flags set, result returned.
  NES_ALWAYS_INLINE uint8_t asl_value(uint8_t v) {
    const uint8_t res = static_cast<uint8_t>(v << 1);
    r.p = static_cast<uint8_t>((r.p & ~FLAG_C) | (v >> 7));
    set_nz(res);
    return res;
  }

  NES_ALWAYS_INLINE uint8_t lsr_value(uint8_t v) {
    const uint8_t res = static_cast<uint8_t>(v >> 1);
    r.p = static_cast<uint8_t>((r.p & ~FLAG_C) | (v & 1));
    set_nz(res);
    return res;
  }

  NES_ALWAYS_INLINE uint8_t rol_value(uint8_t v) {
    const uint8_t res = static_cast<uint8_t>(v << 1 | (r.p & FLAG_C));
    r.p = static_cast<uint8_t>((r.p & ~FLAG_C) | (v >> 7));
    set_nz(res);
    return res;
  }

  NES_ALWAYS_INLINE uint8_t ror_value(uint8_t v) {
    const uint8_t res = static_cast<uint8_t>(v >> 1 | (r.p & FLAG_C) << 7);
    r.p = static_cast<uint8_t>((r.p & ~FLAG_C) | (v & 1));
    set_nz(res);
    return res;
  }

  NES_ALWAYS_INLINE uint8_t inc_value(uint8_t v) {
    const uint8_t res = static_cast<uint8_t>(v + 1);
    set_nz(res);
    return res;
  }

  NES_ALWAYS_INLINE uint8_t dec_value(uint8_t v) {
    const uint8_t res = static_cast<uint8_t>(v - 1);
    set_nz(res);
    return res;
  }

  // Read-modify-write at a bus address: one read, then one write of the new value.
  NES_ALWAYS_INLINE void asl_memory(uint16_t a) { write(a, asl_value(read(a))); }
  NES_ALWAYS_INLINE void lsr_memory(uint16_t a) { write(a, lsr_value(read(a))); }
  NES_ALWAYS_INLINE void rol_memory(uint16_t a) { write(a, rol_value(read(a))); }
  NES_ALWAYS_INLINE void ror_memory(uint16_t a) { write(a, ror_value(read(a))); }
  NES_ALWAYS_INLINE void inc_memory(uint16_t a) { write(a, inc_value(read(a))); }
  NES_ALWAYS_INLINE void dec_memory(uint16_t a) { write(a, dec_value(read(a))); }

  NES_ALWAYS_INLINE void brk() {
    r.pc = static_cast<uint16_t>(r.pc + 1);
    push(static_cast<uint8_t>(r.pc >> 8));
    push(static_cast<uint8_t>(r.pc));
    push(r.p | FLAG_B | FLAG_U);
    r.p |= FLAG_I | FLAG_U;
    r.pc = static_cast<uint16_t>(prg[0x7FFE & mask()] | prg[0x7FFF & mask()] << 8);
  }

  // NMI entry: costs no cycles; the I flag does not block it.
  NES_ALWAYS_INLINE void enter_nmi() {
    core.ppu.nmi_pending = false;
    push(static_cast<uint8_t>(r.pc >> 8));
    push(static_cast<uint8_t>(r.pc));
    push(static_cast<uint8_t>((r.p & 0xCF) | FLAG_U));
    r.p |= FLAG_I | FLAG_U;
    r.pc = static_cast<uint16_t>(prg[0x7FFA & mask()] | prg[0x7FFB & mask()] << 8);
  }

  // cpu_exec.h: runs one instruction whose opcode byte has been fetched and
  // returns its own cycles, without the pending stall.
  inline unsigned execute_instruction(uint8_t opcode);

  // The same for an opcode known at compile time: a function of its own, so that
  // the switch folds to the one case before the caller inlines it.
  template <uint8_t Opcode>
  NES_ALWAYS_INLINE unsigned instruction() { return execute_instruction(Opcode); }

  // The instruction's cycles plus the pending stall, capped at 65535; the stall
  // is cleared.
  NES_ALWAYS_INLINE uint16_t add_stall(unsigned cycles) {
    if (core.extra_cycles == 0) [[likely]] return static_cast<uint16_t>(cycles);
    const unsigned total = cycles + core.extra_cycles;
    core.extra_cycles = 0;
    return static_cast<uint16_t>(total > 0xFFFF ? 0xFFFF : total);
  }

  // cpu_exec.h: both together.
  inline uint16_t execute(uint8_t opcode);
};

using Executor = BasicExecutor<false>;
template <uint64_t FixedMask>
using PrgCodeExecutor = BasicExecutor<true, FixedMask>;

// True when all code bytes of an instruction at pc (up to three) lie in PRG.
NES_ALWAYS_INLINE bool code_in_prg(uint16_t pc) { return static_cast<uint16_t>(pc - 0x8000) <= 0x7FFC; }

// The same operations on the console's own registers.
NES_ALWAYS_INLINE uint8_t NesCore::fetch_operand() { return Executor(*this, cpu).fetch_operand(); }
NES_ALWAYS_INLINE uint16_t NesCore::fetch_absolute() { return Executor(*this, cpu).fetch_absolute(); }
NES_ALWAYS_INLINE uint8_t NesCore::addr_zero_page_x() { return Executor(*this, cpu).addr_zero_page_x(); }
NES_ALWAYS_INLINE uint8_t NesCore::addr_zero_page_y() { return Executor(*this, cpu).addr_zero_page_y(); }
NES_ALWAYS_INLINE uint16_t NesCore::addr_indexed_indirect() {
  return Executor(*this, cpu).addr_indexed_indirect();
}
NES_ALWAYS_INLINE IndexedAddress NesCore::addr_indirect_indexed() {
  return Executor(*this, cpu).addr_indirect_indexed();
}
NES_ALWAYS_INLINE uint8_t NesCore::branch(bool taken) { return Executor(*this, cpu).branch(taken); }
NES_ALWAYS_INLINE void NesCore::adc(uint8_t m) { Executor(*this, cpu).adc(m); }
NES_ALWAYS_INLINE void NesCore::asl_memory(uint16_t a) { Executor(*this, cpu).asl_memory(a); }
NES_ALWAYS_INLINE void NesCore::rol_memory(uint16_t a) { Executor(*this, cpu).rol_memory(a); }
NES_ALWAYS_INLINE void NesCore::ror_memory(uint16_t a) { Executor(*this, cpu).ror_memory(a); }
NES_ALWAYS_INLINE void NesCore::brk() { Executor(*this, cpu).brk(); }

}  // namespace nes
