// Native routines for short game routines that run every frame: the timer
// countdown, the table step loop, the controller read, the six-digit
// compare-and-copy and the two-sprite write. Each computes its cost from the
// current state before changing anything, so that a declined call has no effect.
#include "fast_paths.h"
#include "fast_routine_ops.h"

namespace game {

namespace {

using nes::Cpu;
using nes::NesCore;

constexpr uint16_t TIMER_DECREMENT_PC = 0x810E;
constexpr uint16_t TIMER_DECREMENT_EXIT_PC = 0x8119;
constexpr uint16_t TABLE_ADJUST_PC = 0x81CF;
constexpr uint16_t TABLE_ADJUST_EXIT_PC = 0x81E8;
constexpr uint16_t JOYPAD_READ_PC = 0x8E6A;
constexpr uint16_t DIGITS_COMPARE_COPY_PC = 0x8FA1;
constexpr uint16_t TWO_SPRITE_WRITE_PC = 0xF282;

constexpr uint64_t LAST_CYCLE_BEFORE_LIMIT = nes::FRAME_CYCLE_LIMIT - 1;  // 39999

constexpr uint16_t TIMER_TABLE = 0x0780;
constexpr uint16_t ADJUST_TABLE = 0x06E4;
constexpr uint16_t ADJUST_STEP_INDEX = 0x06E0;
constexpr uint16_t ADJUST_STEPS = 0x06E1;
constexpr uint64_t ADJUST_DOTS_PER_PASS = 120;  // 40 cycles, above any pass's cost
constexpr uint16_t JOYPAD_BUTTONS = 0x06FC;
constexpr uint16_t JOYPAD_HELD = 0x074A;
constexpr uint16_t DIGITS_SOURCE = 0x07DD;
constexpr uint16_t DIGITS_TARGET = 0x07D7;

inline uint8_t& ram_at(NesCore& core, uint32_t address) { return core.ram[address & 0x7FF]; }

// 6502 addition with carry in; sets C and V in `p` and returns the sum.
inline uint8_t add_with_carry(uint8_t a, uint8_t m, bool carry_in, uint8_t& p) {
  const unsigned r = a + m + (carry_in ? 1u : 0u);
  const uint8_t sum = static_cast<uint8_t>(r);
  p = static_cast<uint8_t>(p & ~(nes::FLAG_C | nes::FLAG_V));
  if (r > 0xFF) p |= nes::FLAG_C;
  if (~(a ^ m) & (a ^ sum) & 0x80) p |= nes::FLAG_V;
  return sum;
}

// A page-crossing cycle of an indexed read from `base` with `index`.
inline unsigned page_cross(uint16_t base, uint8_t index) {
  return ((base + index) >> 8) != (base >> 8) ? 1u : 0u;
}

}  // namespace

bool fast_timer_decrement(GameMachine& m, bool enabled, uint64_t& frame_cycles, uint64_t& pending_dots) {
  NesCore& core = m.core;
  Cpu& cpu = core.cpu;
  if (!enabled || cpu.pc != TIMER_DECREMENT_PC || cpu.x >= 0x80) return false;
  uint64_t cost = 0;
  for (unsigned j = 0; j <= cpu.x; ++j) cost += core.ram[TIMER_TABLE + j] == 0 ? 12 : 18;
  cost -= 1;  // the last BPL is not taken
  if (3 * cost >= remaining_dots(core, pending_dots)) return false;
  cpu.a = core.ram[TIMER_TABLE];
  for (unsigned j = 0; j <= cpu.x; ++j) {
    uint8_t& timer = core.ram[TIMER_TABLE + j];
    if (timer != 0) --timer;
  }
  cpu.x = 0xFF;
  ops::set_flags(cpu, ops::NZ, nes::FLAG_N);
  cpu.pc = TIMER_DECREMENT_EXIT_PC;
  ops::charge(cost, frame_cycles, pending_dots);
  return true;
}

bool fast_table_adjust_loop(GameMachine& m, bool enabled, uint64_t& frame_cycles, uint64_t& pending_dots) {
  NesCore& core = m.core;
  Cpu& cpu = core.cpu;
  if (!enabled || cpu.pc != TABLE_ADJUST_PC) return false;
  const unsigned passes = ops::countdown_passes(cpu.x);
  // The reservation bounds every pass, so the test needs no cost; the exact cost
  // is summed while the passes run (an add pass may read an entry that an
  // earlier pass wrote).
  if (ADJUST_DOTS_PER_PASS * passes > remaining_dots(core, pending_dots)) return false;
  const uint8_t threshold = core.ram[0x0000];
  uint8_t p = cpu.p;
  uint8_t x = cpu.x;
  uint8_t a = cpu.a;
  uint64_t cost = 0;
  for (unsigned pass = 0; pass < passes; ++pass, --x) {
    const unsigned px = page_cross(ADJUST_TABLE, x);
    a = core.ram[ADJUST_TABLE + x];
    if (a < threshold) {
      p &= static_cast<uint8_t>(~nes::FLAG_C);
      cost += 15 + px;
      continue;
    }
    cpu.y = core.ram[ADJUST_STEP_INDEX];
    const unsigned py = page_cross(ADJUST_STEPS, cpu.y);
    a = add_with_carry(a, core.ram[ADJUST_STEPS + cpu.y], false, p);
    if (p & nes::FLAG_C) {
      a = add_with_carry(a, threshold, false, p);
      cost += 36 + px + py;
    } else {
      cost += 32 + px + py;
    }
    core.ram[ADJUST_TABLE + x] = a;
  }
  cost -= 1;  // the last BPL is not taken
  cpu.a = a;
  cpu.x = x;
  cpu.p = p;
  ops::set_flags(cpu, ops::NZ, ops::nz_of(x));
  cpu.pc = TABLE_ADJUST_EXIT_PC;
  ops::charge(cost, frame_cycles, pending_dots);
  return true;
}

bool fast_joypad_read(GameMachine& m, bool enabled, uint64_t& frame_cycles, uint64_t& pending_dots) {
  NesCore& core = m.core;
  Cpu& cpu = core.cpu;
  if (!enabled || cpu.pc != JOYPAD_READ_PC || cpu.x >= 2) return false;
  // The eight port reads: each gives (v | v >> 1) & 1 of the port value v, the
  // first read ending in bit 7.
  uint8_t buttons;
  uint8_t last_read;
  uint8_t shift_after = core.controller_shift;
  if (cpu.x == 1) {
    buttons = 0;  // $4017 reads 0
    last_read = 0;
  } else if (core.controller_strobe) {
    buttons = (core.controller_state & 1) ? 0xFF : 0x00;
    last_read = 0x40 | (core.controller_state & 1);
  } else {
    const uint8_t shift = core.controller_shift;
    buttons = 0;
    for (int i = 0; i < 8; ++i) buttons |= static_cast<uint8_t>(((shift >> i) & 1) << (7 - i));
    last_read = 0x40 | (shift >> 7);
    shift_after = 0xFF;
  }
  const uint8_t repeated = buttons & 0x30 & core.ram[JOYPAD_HELD + cpu.x];
  const uint64_t cost = 258 - (repeated == 0 ? 1 : 0) + uint64_t{core.extra_cycles};
  if (3 * cost > remaining_dots(core, pending_dots)) return false;
  const bool carry = cpu.a & 1;  // rotated out by the last of the eight ROLs
  core.ram[0x0000] = last_read;
  core.controller_shift = shift_after;
  core.ram[JOYPAD_BUTTONS + cpu.x] = buttons;
  core.ram[0x100 + cpu.sp] = buttons;  // pushed and pulled back
  if (repeated != 0) {
    cpu.a = buttons & 0xCF;
    core.ram[JOYPAD_BUTTONS + cpu.x] = cpu.a;
  } else {
    cpu.a = buttons;
    core.ram[JOYPAD_HELD + cpu.x] = buttons;
  }
  cpu.y = 0;
  ops::set_flags(cpu, ops::NZ | nes::FLAG_C, ops::nz_of(cpu.a) | (carry ? nes::FLAG_C : 0));
  core.extra_cycles = 0;
  ops::subroutine_return(core);
  ops::charge(cost, frame_cycles, pending_dots);
  return true;
}

bool fast_digits_compare_copy(GameMachine& m, bool enabled, uint64_t& frame_cycles,
                              uint64_t& pending_dots) {
  NesCore& core = m.core;
  Cpu& cpu = core.cpu;
  if (!enabled || cpu.pc != DIGITS_COMPARE_COPY_PC) return false;
  // Compare passes: a chained subtraction from the last digit backwards. They
  // only read, so the whole cost is known before anything is written.
  const unsigned passes = ops::countdown_passes(cpu.y);
  uint8_t p = cpu.p;
  uint8_t difference = cpu.a;
  uint8_t x = cpu.x;
  uint8_t y = cpu.y;
  uint64_t cost = 0;
  for (unsigned i = 0; i < passes; ++i) {
    x = static_cast<uint8_t>(cpu.x - i);
    y = static_cast<uint8_t>(cpu.y - i);
    const uint8_t minuend = ram_at(core, DIGITS_SOURCE + x);
    const uint8_t subtrahend = ram_at(core, DIGITS_TARGET + y);
    difference = add_with_carry(minuend, subtrahend ^ 0xFF, p & nes::FLAG_C, p);
    cost += 15 + page_cross(DIGITS_SOURCE, x) + page_cross(DIGITS_TARGET, y);
  }
  cost -= 1;  // the last BPL is not taken
  const bool copy = p & nes::FLAG_C;
  // Copy passes start at the last compared X and Y and run while Y < 6.
  const unsigned copies = y < 6 ? 6u - y : y == 0xFF ? 7u : 1u;
  if (copy) {
    cost += 6 - 1 + 6;  // BCC not taken, INX, INY; the last BCC not taken; RTS
    for (unsigned k = 0; k < copies; ++k) cost += 18 + page_cross(DIGITS_SOURCE, static_cast<uint8_t>(x + k));
  } else {
    cost += 9;  // BCC taken, RTS
  }
  cost += core.extra_cycles;
  if (3 * cost >= remaining_dots(core, pending_dots) || frame_cycles + cost > LAST_CYCLE_BEFORE_LIMIT)
    return false;
  if (copy) {
    uint8_t value = 0;
    for (unsigned k = 0; k < copies; ++k) {
      value = ram_at(core, DIGITS_SOURCE + x);
      ram_at(core, DIGITS_TARGET + y) = value;
      ++x;
      ++y;
    }
    cpu.a = value;
    cpu.x = x;
    cpu.y = y;
    const uint8_t compare = static_cast<uint8_t>(y - 6);
    cpu.p = p;
    ops::set_flags(cpu, ops::NZ | nes::FLAG_C, ops::nz_of(compare) | (y >= 6 ? nes::FLAG_C : 0));
  } else {
    cpu.a = difference;
    cpu.x = static_cast<uint8_t>(x - 1);
    cpu.y = static_cast<uint8_t>(y - 1);
    cpu.p = p;
    ops::set_flags(cpu, ops::NZ | nes::FLAG_C, ops::nz_of(cpu.y));
  }
  core.extra_cycles = 0;
  ops::subroutine_return(core);
  ops::charge(cost, frame_cycles, pending_dots);
  return true;
}

bool fast_two_sprite_write(GameMachine& m, bool enabled, uint64_t& frame_cycles, uint64_t& pending_dots) {
  NesCore& core = m.core;
  Cpu& cpu = core.cpu;
  if (!enabled || cpu.pc != TWO_SPRITE_WRITE_PC) return false;
  const bool flip = core.ram[0x0003] & 0x02;
  const uint64_t cost = 99 + (flip ? 2 : 0) + uint64_t{core.extra_cycles};
  if (3 * cost >= remaining_dots(core, pending_dots) || frame_cycles + cost > LAST_CYCLE_BEFORE_LIMIT)
    return false;
  const uint8_t y = cpu.y;
  uint8_t* entry = core.ram.data() + 0x0200 + y;  // runs into $0300 when y >= $F9
  const uint8_t attributes = core.ram[0x0004] | (flip ? 0x40 : 0x00);
  entry[1] = flip ? core.ram[0x0001] : core.ram[0x0000];
  entry[5] = flip ? core.ram[0x0000] : core.ram[0x0001];
  entry[2] = entry[6] = attributes;
  entry[0] = entry[4] = core.ram[0x0002];
  entry[3] = core.ram[0x0005];
  entry[7] = static_cast<uint8_t>(core.ram[0x0005] + 8);
  core.ram[0x0002] = static_cast<uint8_t>(core.ram[0x0002] + 8);
  cpu.a = cpu.y = static_cast<uint8_t>(y + 8);
  cpu.x = static_cast<uint8_t>(cpu.x + 2);
  const uint8_t carry = y >= 0xF8 ? nes::FLAG_C : 0;
  const uint8_t overflow = (y >= 0x78 && y <= 0x7F) ? nes::FLAG_V : 0;
  ops::set_flags(cpu, ops::NZ | nes::FLAG_C | nes::FLAG_V, ops::nz_of(cpu.x) | carry | overflow);
  core.extra_cycles = 0;
  ops::subroutine_return(core);
  ops::charge(cost, frame_cycles, pending_dots);
  return true;
}

}  // namespace game
