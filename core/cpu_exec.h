// The 6502 instruction executor: one switch over the opcode byte. Documented NMOS
// opcodes with their documented cycle counts, binary arithmetic only; every other
// opcode byte is a one-byte, two-cycle no-op. Inline so that the frame loop
// compiles each instruction into its own handler (on its local copy of the
// registers); NesCore::execute (cpu.cpp) is the out-of-line form on the
// console's registers.
#pragma once

#include "nes_core.h"

namespace nes {

// Operand forms of the read instructions (loads, ALU, compares, BIT). Each case
// binds the operand to `m`, runs the body and sets the cycle count `c`.
#define NES_IMM(code, ...) \
  case code: { const uint8_t m = fetch_operand(); __VA_ARGS__; c = 2; break; }
#define NES_ZP(code, ...) \
  case code: { const uint8_t m = core.ram[fetch_operand()]; __VA_ARGS__; c = 3; break; }
#define NES_ZPX(code, ...) \
  case code: { const uint8_t m = core.ram[addr_zero_page_x()]; __VA_ARGS__; c = 4; break; }
#define NES_ZPY(code, ...) \
  case code: { const uint8_t m = core.ram[addr_zero_page_y()]; __VA_ARGS__; c = 4; break; }
#define NES_ABS(code, ...) \
  case code: { const uint8_t m = read(fetch_absolute()); __VA_ARGS__; c = 4; break; }
// Indexed reads cost one more cycle when the low byte of the base plus the index
// carries into the high byte (a base of $FFxx wrapping to $00xx included).
#define NES_ABS_INDEXED(code, index, ...)                              \
  case code: {                                                         \
    const uint16_t base = fetch_absolute();                            \
    const unsigned crossed = ((base & 0xFF) + (index)) >> 8;           \
    const uint8_t m = read(static_cast<uint16_t>(base + (index)));     \
    __VA_ARGS__;                                                       \
    c = 4 + crossed;                                                   \
    break;                                                             \
  }
#define NES_ABSX(code, ...) NES_ABS_INDEXED(code, r.x, __VA_ARGS__)
#define NES_ABSY(code, ...) NES_ABS_INDEXED(code, r.y, __VA_ARGS__)
#define NES_INDX(code, ...) \
  case code: { const uint8_t m = read(addr_indexed_indirect()); __VA_ARGS__; c = 6; break; }
#define NES_INDY(code, ...)                                            \
  case code: {                                                         \
    const uint16_t base = zero_page_pointer(fetch_operand());          \
    const unsigned crossed = ((base & 0xFF) + r.y) >> 8;               \
    const uint8_t m = read(static_cast<uint16_t>(base + r.y));         \
    __VA_ARGS__;                                                       \
    c = 5 + crossed;                                                   \
    break;                                                             \
  }
// The eight forms of the accumulator group, opcodes base + 0x09, 0x05, 0x15,
// 0x0D, 0x1D, 0x19, 0x01, 0x11.
#define NES_ALU_GROUP(base, ...)        \
  NES_IMM(base + 0x09, __VA_ARGS__)     \
  NES_ZP(base + 0x05, __VA_ARGS__)      \
  NES_ZPX(base + 0x15, __VA_ARGS__)     \
  NES_ABS(base + 0x0D, __VA_ARGS__)     \
  NES_ABSX(base + 0x1D, __VA_ARGS__)    \
  NES_ABSY(base + 0x19, __VA_ARGS__)    \
  NES_INDX(base + 0x01, __VA_ARGS__)    \
  NES_INDY(base + 0x11, __VA_ARGS__)

// Read-modify-write forms: zero page and zero page,X change ram directly, the
// absolute forms read once and write once through the bus.
#define NES_RMW_GROUP(base, op)                                                  \
  case base + 0x06: { uint8_t& cell = core.ram[fetch_operand()]; cell = op##_value(cell); c = 5; break; }  \
  case base + 0x16: { uint8_t& cell = core.ram[addr_zero_page_x()]; cell = op##_value(cell); c = 6; break; } \
  case base + 0x0E: op##_memory(fetch_absolute()); c = 6; break;                 \
  case base + 0x1E: op##_memory(static_cast<uint16_t>(fetch_absolute() + r.x)); c = 7; break;

template <bool PrgCode, uint64_t FixedMask>
NES_ALWAYS_INLINE unsigned BasicExecutor<PrgCode, FixedMask>::execute_instruction(uint8_t opcode) {
  unsigned c = 2;
  switch (opcode) {
    // Loads, ALU, compares.
    NES_ALU_GROUP(0x00, r.a |= m; set_nz(r.a))  // ORA
    NES_ALU_GROUP(0x20, r.a &= m; set_nz(r.a))  // AND
    NES_ALU_GROUP(0x40, r.a ^= m; set_nz(r.a))  // EOR
    NES_ALU_GROUP(0x60, adc(m))                     // ADC
    NES_ALU_GROUP(0xA0, r.a = m; set_nz(m))       // LDA
    NES_ALU_GROUP(0xC0, compare(r.a, m))          // CMP
    NES_ALU_GROUP(0xE0, adc(m ^ 0xFF))              // SBC

    NES_IMM(0xA2, r.x = m; set_nz(m))  // LDX
    NES_ZP(0xA6, r.x = m; set_nz(m))
    NES_ZPY(0xB6, r.x = m; set_nz(m))
    NES_ABS(0xAE, r.x = m; set_nz(m))
    NES_ABSY(0xBE, r.x = m; set_nz(m))

    NES_IMM(0xA0, r.y = m; set_nz(m))  // LDY
    NES_ZP(0xA4, r.y = m; set_nz(m))
    NES_ZPX(0xB4, r.y = m; set_nz(m))
    NES_ABS(0xAC, r.y = m; set_nz(m))
    NES_ABSX(0xBC, r.y = m; set_nz(m))

    NES_IMM(0xE0, compare(r.x, m))  // CPX
    NES_ZP(0xE4, compare(r.x, m))
    NES_ABS(0xEC, compare(r.x, m))
    NES_IMM(0xC0, compare(r.y, m))  // CPY
    NES_ZP(0xC4, compare(r.y, m))
    NES_ABS(0xCC, compare(r.y, m))

    NES_ZP(0x24, bit(m))  // BIT
    NES_ABS(0x2C, bit(m))

    // Stores.
    case 0x85: core.ram[fetch_operand()] = r.a; c = 3; break;
    case 0x95: core.ram[addr_zero_page_x()] = r.a; c = 4; break;
    case 0x8D: write(fetch_absolute(), r.a); c = 4; break;
    case 0x9D: write(static_cast<uint16_t>(fetch_absolute() + r.x), r.a); c = 5; break;
    case 0x99: write(static_cast<uint16_t>(fetch_absolute() + r.y), r.a); c = 5; break;
    case 0x81: write(addr_indexed_indirect(), r.a); c = 6; break;
    case 0x91: write(static_cast<uint16_t>(zero_page_pointer(fetch_operand()) + r.y), r.a); c = 6; break;
    case 0x86: core.ram[fetch_operand()] = r.x; c = 3; break;
    case 0x96: core.ram[addr_zero_page_y()] = r.x; c = 4; break;
    case 0x8E: write(fetch_absolute(), r.x); c = 4; break;
    case 0x84: core.ram[fetch_operand()] = r.y; c = 3; break;
    case 0x94: core.ram[addr_zero_page_x()] = r.y; c = 4; break;
    case 0x8C: write(fetch_absolute(), r.y); c = 4; break;

    // Read-modify-write.
    NES_RMW_GROUP(0x00, asl)  // ASL
    NES_RMW_GROUP(0x20, rol)  // ROL
    NES_RMW_GROUP(0x40, lsr)  // LSR
    NES_RMW_GROUP(0x60, ror)  // ROR
    NES_RMW_GROUP(0xC0, dec)  // DEC
    NES_RMW_GROUP(0xE0, inc)  // INC
    case 0x0A: r.a = asl_value(r.a); c = 2; break;
    case 0x2A: r.a = rol_value(r.a); c = 2; break;
    case 0x4A: r.a = lsr_value(r.a); c = 2; break;
    case 0x6A: r.a = ror_value(r.a); c = 2; break;

    // Register transfers, increments and flags.
    case 0xAA: r.x = r.a; set_nz(r.x); c = 2; break;  // TAX
    case 0xA8: r.y = r.a; set_nz(r.y); c = 2; break;  // TAY
    case 0x8A: r.a = r.x; set_nz(r.a); c = 2; break;  // TXA
    case 0x98: r.a = r.y; set_nz(r.a); c = 2; break;  // TYA
    case 0xBA: r.x = r.sp; set_nz(r.x); c = 2; break;  // TSX
    case 0x9A: r.sp = r.x; c = 2; break;                  // TXS
    case 0xE8: r.x = inc_value(r.x); c = 2; break;        // INX
    case 0xC8: r.y = inc_value(r.y); c = 2; break;        // INY
    case 0xCA: r.x = dec_value(r.x); c = 2; break;        // DEX
    case 0x88: r.y = dec_value(r.y); c = 2; break;        // DEY
    case 0x18: r.p = static_cast<uint8_t>((r.p & ~FLAG_C) | FLAG_U); c = 2; break;  // CLC
    case 0x38: r.p |= FLAG_C | FLAG_U; c = 2; break;                                   // SEC
    case 0x58: r.p = static_cast<uint8_t>((r.p & ~FLAG_I) | FLAG_U); c = 2; break;  // CLI
    case 0x78: r.p |= FLAG_I | FLAG_U; c = 2; break;                                   // SEI
    case 0xB8: r.p = static_cast<uint8_t>((r.p & ~FLAG_V) | FLAG_U); c = 2; break;  // CLV
    case 0xD8: r.p = static_cast<uint8_t>((r.p & ~FLAG_D) | FLAG_U); c = 2; break;  // CLD
    case 0xF8: r.p |= FLAG_D | FLAG_U; c = 2; break;                                   // SED

    // Stack.
    case 0x48: push(r.a); c = 3; break;                         // PHA
    case 0x08: push(r.p | FLAG_B | FLAG_U); c = 3; break;      // PHP
    case 0x68: r.a = pull(); set_nz(r.a); c = 4; break;     // PLA
    case 0x28: r.p = static_cast<uint8_t>((pull() & 0xCF) | FLAG_U); c = 4; break;  // PLP

    // Jumps, calls, returns, BRK.
    case 0x4C: r.pc = fetch_absolute(); c = 3; break;  // JMP abs
    case 0x6C: {                                         // JMP (ind), wrapping within the page
      const uint16_t t = fetch_absolute();
      const uint8_t lo = read(t);
      const uint8_t hi = read(static_cast<uint16_t>((t & 0xFF00) | ((t + 1) & 0x00FF)));
      r.pc = static_cast<uint16_t>(lo | hi << 8);
      c = 5;
      break;
    }
    case 0x20: {  // JSR
      const uint16_t target = fetch_absolute();
      const uint16_t ret = static_cast<uint16_t>(r.pc - 1);
      push(static_cast<uint8_t>(ret >> 8));
      push(static_cast<uint8_t>(ret));
      r.pc = target;
      c = 6;
      break;
    }
    case 0x60: {  // RTS
      const uint8_t lo = pull();
      const uint8_t hi = pull();
      r.pc = static_cast<uint16_t>((lo | hi << 8) + 1);
      c = 6;
      break;
    }
    case 0x40: {  // RTI
      r.p = static_cast<uint8_t>((pull() & 0xCF) | FLAG_U);
      const uint8_t lo = pull();
      const uint8_t hi = pull();
      r.pc = static_cast<uint16_t>(lo | hi << 8);
      c = 6;
      break;
    }
    case 0x00: brk(); c = 7; break;

    // Branches.
    case 0x10: c = branch(!(r.p & FLAG_N)); break;  // BPL
    case 0x30: c = branch(r.p & FLAG_N); break;     // BMI
    case 0x50: c = branch(!(r.p & FLAG_V)); break;  // BVC
    case 0x70: c = branch(r.p & FLAG_V); break;     // BVS
    case 0x90: c = branch(!(r.p & FLAG_C)); break;  // BCC
    case 0xB0: c = branch(r.p & FLAG_C); break;     // BCS
    case 0xD0: c = branch(!(r.p & FLAG_Z)); break;  // BNE
    case 0xF0: c = branch(r.p & FLAG_Z); break;     // BEQ

    // NOP and the 105 undocumented opcode bytes: one byte, two cycles. Every
    // byte has its case, so the dispatch table needs no range check.
    case 0xEA:
    case 0x02: case 0x03: case 0x04: case 0x07: case 0x0B: case 0x0C: case 0x0F: case 0x12:
    case 0x13: case 0x14: case 0x17: case 0x1A: case 0x1B: case 0x1C: case 0x1F: case 0x22:
    case 0x23: case 0x27: case 0x2B: case 0x2F: case 0x32: case 0x33: case 0x34: case 0x37:
    case 0x3A: case 0x3B: case 0x3C: case 0x3F: case 0x42: case 0x43: case 0x44: case 0x47:
    case 0x4B: case 0x4F: case 0x52: case 0x53: case 0x54: case 0x57: case 0x5A: case 0x5B:
    case 0x5C: case 0x5F: case 0x62: case 0x63: case 0x64: case 0x67: case 0x6B: case 0x6F:
    case 0x72: case 0x73: case 0x74: case 0x77: case 0x7A: case 0x7B: case 0x7C: case 0x7F:
    case 0x80: case 0x82: case 0x83: case 0x87: case 0x89: case 0x8B: case 0x8F: case 0x92:
    case 0x93: case 0x97: case 0x9B: case 0x9C: case 0x9E: case 0x9F: case 0xA3: case 0xA7:
    case 0xAB: case 0xAF: case 0xB2: case 0xB3: case 0xB7: case 0xBB: case 0xBF: case 0xC2:
    case 0xC3: case 0xC7: case 0xCB: case 0xCF: case 0xD2: case 0xD3: case 0xD4: case 0xD7:
    case 0xDA: case 0xDB: case 0xDC: case 0xDF: case 0xE2: case 0xE3: case 0xE7: case 0xEB:
    case 0xEF: case 0xF2: case 0xF3: case 0xF4: case 0xF7: case 0xFA: case 0xFB: case 0xFC:
    case 0xFF:
      c = 2;
      break;
  }
  return c;
}

template <bool PrgCode, uint64_t FixedMask>
NES_ALWAYS_INLINE uint16_t BasicExecutor<PrgCode, FixedMask>::execute(uint8_t opcode) {
  return add_stall(execute_instruction(opcode));
}

#undef NES_IMM
#undef NES_ZP
#undef NES_ZPX
#undef NES_ZPY
#undef NES_ABS
#undef NES_ABSX
#undef NES_ABSY
#undef NES_ABS_INDEXED
#undef NES_INDX
#undef NES_INDY
#undef NES_ALU_GROUP
#undef NES_RMW_GROUP

}  // namespace nes
