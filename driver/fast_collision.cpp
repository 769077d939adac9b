// Native routines for the game's per-object collision probe and offscreen test
// and for the two short routines they call (the nibble lookup at $9BE1 and the
// divide-and-index step at $F26D).
//
// Each routine leaves registers, flags, RAM (the stack bytes that the replaced
// code's calls and pushes leave below sp included), the bus side effects and pc
// exactly as interpreting the game's code from the hook PC to its final RTS
// would, and charges that code's exact cycle count plus the pending stall.
// Zero-page effects are applied in the order of the game's code, so that an
// indexed zero-page read that lands on a byte written earlier in the routine
// sees the new value, as it does on the console.
#include "fast_paths.h"
#include "fast_routine_ops.h"

namespace game {

namespace {

using nes::Cpu;
using nes::NesCore;
using ops::nz_of;
using ops::set_flags;
using ops::subroutine_return;

constexpr uint16_t NIBBLE_LOOKUP_PC = 0x9BE1;
constexpr uint16_t BLOCK_COLLISION_PC = 0xE3F0;
constexpr uint16_t OFFSCREEN_BITS_PC = 0xF1C0;
constexpr uint16_t OFFSCREEN_INDEX_PC = 0xF26D;

// Fixed reservations of the two outer routines, in CPU cycles.
constexpr uint64_t BLOCK_COLLISION_RESERVATION = 160;
constexpr uint64_t OFFSCREEN_BITS_RESERVATION = 660;
constexpr uint64_t LAST_CYCLE_BEFORE_LIMIT = nes::FRAME_CYCLE_LIMIT - 1;  // 39999

using ops::NZ;
constexpr uint8_t NZC = NZ | nes::FLAG_C;
constexpr uint8_t NVZC = NZC | nes::FLAG_V;

inline uint8_t& stack_byte(NesCore& core, uint8_t sp_value) { return core.ram[0x100 + sp_value]; }

// Every routine here includes the pending stall in its cost.
inline void charge(NesCore& core, uint64_t cost, uint64_t& frame_cycles, uint64_t& pending_dots) {
  core.extra_cycles = 0;
  ops::charge(cost, frame_cycles, pending_dots);
}

// V of the 8-bit sum r = a + m (+ carry).
inline bool add_overflow(uint8_t a, uint8_t m, uint8_t r) { return ((~(a ^ m) & (a ^ r)) & 0x80) != 0; }
// V of the 8-bit difference r = a - m (- borrow).
inline bool sub_overflow(uint8_t a, uint8_t m, uint8_t r) { return (((a ^ m) & (a ^ r)) & 0x80) != 0; }

// Cycles of the divide-and-index routine (RTS included, stall excluded).
inline uint64_t offscreen_index_cycles(uint8_t difference, uint8_t limit, uint8_t y) {
  if (difference >= limit) return 18;
  return y >= 1 ? 32 : 34;
}

// The divide-and-index routine's effect on the x register, given the table
// index already in x: with the difference in RAM[$0007] below the limit in
// RAM[$0006], x becomes difference / 8 (mod 8), plus the step in RAM[$0005]
// when y is 0. Used by the offscreen test, whose flags after the call are
// overwritten before they are observed.
inline uint8_t offscreen_index_x(const NesCore& core, uint8_t x, uint8_t y) {
  const uint8_t difference = core.ram[0x07];
  if (difference >= core.ram[0x06]) return x;
  const uint8_t t = (difference >> 3) & 7;
  return y >= 1 ? t : static_cast<uint8_t>(t + core.ram[0x05]);
}

// The block-buffer pointer lookup with the column K in a: RAM[$0007] from the
// high table and RAM[$0006] = low nibble + low table, both indexed by K >> 4.
// Returns the 9-bit sum of the low byte.
inline unsigned nibble_lookup_pointer(NesCore& core, uint8_t k) {
  const uint8_t h = k >> 4;
  core.ram[0x07] = core.prg_byte(static_cast<uint16_t>(0x9BDF + h));
  const unsigned sum = (k & 0x0F) + core.prg_byte(static_cast<uint16_t>(0x9BDD + h));
  core.ram[0x06] = static_cast<uint8_t>(sum);
  return sum;
}

}  // namespace

bool fast_nibble_lookup(GameMachine& m, bool enabled, uint64_t& frame_cycles, uint64_t& pending_dots) {
  NesCore& core = m.core;
  Cpu& cpu = core.cpu;
  if (!enabled || cpu.pc != NIBBLE_LOOKUP_PC) return false;
  // H <= 15: both indexed table reads stay in page $9B.
  const uint64_t cost = 41 + static_cast<uint64_t>(core.extra_cycles);
  if (3 * cost > remaining_dots(core, pending_dots)) return false;

  const uint8_t a = cpu.a;
  stack_byte(core, cpu.sp) = a;  // PHA ... PLA
  cpu.y = a >> 4;
  const uint8_t table_low = core.prg_byte(static_cast<uint16_t>(0x9BDD + cpu.y));
  const unsigned sum = nibble_lookup_pointer(core, a);
  cpu.a = static_cast<uint8_t>(sum);
  set_flags(cpu, NVZC,
            static_cast<uint8_t>(nz_of(cpu.a) | (sum > 0xFF ? nes::FLAG_C : 0) |
                                 (add_overflow(a & 0x0F, table_low, cpu.a) ? nes::FLAG_V : 0)));
  subroutine_return(core);
  charge(core, cost, frame_cycles, pending_dots);
  return true;
}

bool fast_block_collision(GameMachine& m, bool enabled, uint64_t& frame_cycles, uint64_t& pending_dots) {
  NesCore& core = m.core;
  Cpu& cpu = core.cpu;
  if (!enabled || cpu.pc != BLOCK_COLLISION_PC) return false;
  const uint64_t stall = core.extra_cycles;
  // The reservation covers every path of the routine (at most 152 cycles).
  if (3 * (stall + BLOCK_COLLISION_RESERVATION) > remaining_dots(core, pending_dots)) return false;

  auto& ram = core.ram;
  const uint8_t a = cpu.a, x = cpu.x, y = cpu.y, s = cpu.sp;
  auto zp_x = [&](uint8_t base) -> uint8_t { return ram[static_cast<uint8_t>(base + x)]; };

  // Cycles of the straight-line code, the inner call included; the page
  // crossings and the branch are added below.
  uint64_t cost = 147 + stall;

  stack_byte(core, s) = a;  // PHA
  ram[0x04] = y;
  if (y >= 0x50) ++cost;  // $E3B0 + y in page $E4
  const unsigned low = core.prg_byte(static_cast<uint16_t>(0xE3B0 + y)) + zp_x(0x86);
  ram[0x05] = static_cast<uint8_t>(low);
  const unsigned high = zp_x(0x6D) + (low > 0xFF ? 1u : 0u);
  const uint8_t column = static_cast<uint8_t>((high & 1) << 4 | (low & 0xFF) >> 4);

  // JSR $9BE1 (return point $E40A) and the lookup's own push of the column.
  stack_byte(core, static_cast<uint8_t>(s - 1)) = 0xE4;
  stack_byte(core, static_cast<uint8_t>(s - 2)) = 0x0A;
  stack_byte(core, static_cast<uint8_t>(s - 3)) = column;
  nibble_lookup_pointer(core, column);

  if (y >= 0x34) ++cost;  // $E3CC + y in page $E4
  const uint8_t top = static_cast<uint8_t>(zp_x(0xCE) + core.prg_byte(static_cast<uint16_t>(0xE3CC + y))) & 0xF0;
  const uint8_t row = static_cast<uint8_t>(top - 0x20);
  const bool carry = top >= 0x20;
  const bool overflow = sub_overflow(top, 0x20, row);
  ram[0x02] = row;

  const uint16_t pointer = static_cast<uint16_t>(ram[0x06] | ram[0x07] << 8);
  if (ram[0x06] + row > 0xFF) ++cost;  // LDA ($06),Y crosses a page
  const uint8_t block = core.bus_read(static_cast<uint16_t>(pointer + row));
  ram[0x03] = block;

  if (a == 0) cost += 2;
  ram[0x04] = (a != 0 ? zp_x(0x86) : zp_x(0xCE)) & 0x0F;

  cpu.a = block;
  cpu.y = y;
  set_flags(cpu, NVZC,
            static_cast<uint8_t>(nz_of(block) | (carry ? nes::FLAG_C : 0) | (overflow ? nes::FLAG_V : 0)));
  subroutine_return(core);  // the saved a has been pulled: sp is back at s
  charge(core, cost, frame_cycles, pending_dots);
  return true;
}

bool fast_offscreen_index(GameMachine& m, bool enabled, uint64_t& frame_cycles, uint64_t& pending_dots) {
  NesCore& core = m.core;
  Cpu& cpu = core.cpu;
  if (!enabled || cpu.pc != OFFSCREEN_INDEX_PC) return false;
  auto& ram = core.ram;
  const uint8_t difference = ram[0x07], limit = ram[0x06];
  const uint64_t cost = offscreen_index_cycles(difference, limit, cpu.y) + core.extra_cycles;
  if (!(3 * cost < remaining_dots(core, pending_dots) && frame_cycles + cost <= LAST_CYCLE_BEFORE_LIMIT)) {
    return false;
  }

  const uint8_t step = cpu.a;
  ram[0x05] = step;
  if (difference >= limit) {
    cpu.a = difference;
    set_flags(cpu, NZC, static_cast<uint8_t>(nz_of(static_cast<uint8_t>(difference - limit)) | nes::FLAG_C));
  } else {
    const uint8_t t = (difference >> 3) & 7;
    if (cpu.y >= 1) {
      cpu.a = cpu.x = t;
      set_flags(cpu, NZC, static_cast<uint8_t>(nz_of(t) | nes::FLAG_C));
    } else {
      const unsigned sum = t + step;
      cpu.a = cpu.x = static_cast<uint8_t>(sum);
      set_flags(cpu, NVZC,
                static_cast<uint8_t>(nz_of(cpu.a) | (sum > 0xFF ? nes::FLAG_C : 0) |
                                     (add_overflow(t, step, cpu.a) ? nes::FLAG_V : 0)));
    }
  }
  subroutine_return(core);
  charge(core, cost, frame_cycles, pending_dots);
  return true;
}

namespace {

// One of the offscreen routine's two tests (horizontal or vertical): up to two
// passes (p = 1, then p = 0) that each form a 16-bit difference, pick a mask
// table index by its high byte, and end as soon as the mask is non-zero.
struct OffscreenTest {
  uint16_t first_table;     // low byte operand table (horizontal: RAM $071C; vertical: PRG $F237)
  bool first_in_ram;        // the first operand table lies in RAM
  uint8_t first_zp;         // zero page base of the subtracted low byte
  uint16_t second_table;    // high byte operand table (horizontal: RAM $071A), unused when vertical
  uint8_t second_zp;        // zero page base of the subtracted high byte
  uint16_t negative_index;  // index table used when the high byte is negative
  uint16_t mask_table;
  uint8_t limit;            // RAM[$0006] for the divide-and-index call
  uint8_t step;             // RAM[$0005] for the divide-and-index call
  uint8_t base_cycles;      // cycles of the pass's straight-line head
  uint8_t loop_cycles;      // cycles of the loop branch back to the next pass
  uint8_t call_return_low;  // return point $F2xx pushed by the divide-and-index call
};

constexpr OffscreenTest HORIZONTAL_TEST{0x071C, true, 0x86, 0x071A, 0x6D, 0xF1F3, 0xF1E3,
                                        0x38, 8, 27, 8, 0x1D};
constexpr OffscreenTest VERTICAL_TEST{0xF237, false, 0xCE, 0, 0xB5, 0xF234, 0xF22B,
                                      0x20, 4, 25, 7, 0x5F};

struct OffscreenResult {
  uint8_t code;
  bool overflow;  // V after the test's last subtraction or addition
};

// Runs one test with x = `x` and the test's call frame at `call_sp` (the sp
// inside the test). Adds its cycles to `cost`.
inline OffscreenResult run_offscreen_test(NesCore& core, const OffscreenTest& test, uint8_t x,
                                          uint8_t call_sp, uint64_t& cost) {
  auto& ram = core.ram;
  auto zp_x = [&](uint8_t base) -> uint8_t { return ram[static_cast<uint8_t>(base + x)]; };
  ram[0x04] = x;
  cost += 5;
  OffscreenResult result{0, false};
  for (int p = 1; p >= 0; --p) {
    const uint8_t first = test.first_in_ram ? ram[test.first_table + p]
                                            : core.prg_byte(static_cast<uint16_t>(test.first_table + p));
    const int low = first - zp_x(test.first_zp);
    ram[0x07] = static_cast<uint8_t>(low);
    const uint8_t second = test.first_in_ram ? ram[test.second_table + p] : 1;
    const uint8_t subtrahend = zp_x(test.second_zp);
    const uint8_t high = static_cast<uint8_t>(second - subtrahend - (low < 0 ? 1 : 0));
    result.overflow = sub_overflow(second, subtrahend, high);
    cost += test.base_cycles + 9;

    uint8_t index;
    if (high >= 0x80) {
      index = core.prg_byte(static_cast<uint16_t>(test.negative_index + p));
      cost += 3;
    } else {
      index = core.prg_byte(static_cast<uint16_t>(test.negative_index + 1 + p));
      if (high != 0) {
        cost += 11;
      } else {
        ram[0x06] = test.limit;
        stack_byte(core, call_sp) = 0xF2;
        stack_byte(core, static_cast<uint8_t>(call_sp - 1)) = test.call_return_low;
        ram[0x05] = test.step;
        const uint8_t difference = ram[0x07];
        cost += 23 + offscreen_index_cycles(difference, test.limit, static_cast<uint8_t>(p));
        index = offscreen_index_x(core, index, static_cast<uint8_t>(p));
        if (p == 0 && difference < test.limit) {
          const uint8_t t = (difference >> 3) & 7;
          result.overflow = add_overflow(t, test.step, static_cast<uint8_t>(t + test.step));
        }
      }
    }
    // Indexes stay at most 15: the mask table read does not cross its page.
    const uint8_t mask = core.prg_byte(static_cast<uint16_t>(test.mask_table + index));
    if (mask != 0) {
      result.code = mask;
      cost += 9;
      return result;
    }
    cost += p == 0 ? 12 : test.loop_cycles;
  }
  return result;
}

}  // namespace

bool fast_offscreen_bits(GameMachine& m, bool enabled, uint64_t& frame_cycles, uint64_t& pending_dots) {
  NesCore& core = m.core;
  Cpu& cpu = core.cpu;
  if (!enabled || cpu.pc != OFFSCREEN_BITS_PC) return false;
  const uint64_t stall = core.extra_cycles;
  // The reservation covers every path of the routine (at most 481 cycles).
  const uint64_t reserved = stall + OFFSCREEN_BITS_RESERVATION;
  if (!(3 * reserved < remaining_dots(core, pending_dots) && frame_cycles + reserved <= LAST_CYCLE_BEFORE_LIMIT)) {
    return false;
  }

  auto& ram = core.ram;
  const uint8_t x = cpu.x, y = cpu.y, s = cpu.sp;
  uint64_t cost = 68 + stall;

  stack_byte(core, s) = y;  // TYA, PHA
  stack_byte(core, static_cast<uint8_t>(s - 1)) = 0xF1;  // JSR $F1D7, return point $F1C4
  stack_byte(core, static_cast<uint8_t>(s - 2)) = 0xC4;
  stack_byte(core, static_cast<uint8_t>(s - 3)) = 0xF1;  // JSR $F1F6, return point $F1D9
  stack_byte(core, static_cast<uint8_t>(s - 4)) = 0xD9;
  const OffscreenResult horizontal =
      run_offscreen_test(core, HORIZONTAL_TEST, x, static_cast<uint8_t>(s - 5), cost);
  ram[0x00] = horizontal.code >> 4;
  // JMP into the vertical test: it runs in the frame of the call at $F1C2.
  const OffscreenResult vertical = run_offscreen_test(core, VERTICAL_TEST, x, static_cast<uint8_t>(s - 3), cost);

  const uint8_t code = static_cast<uint8_t>(vertical.code << 4 | ram[0x00]);
  ram[0x00] = code;
  ram[0x03D0 + y] = code;
  cpu.a = code;
  cpu.y = y;
  cpu.x = ram[0x08];
  set_flags(cpu, NVZC,
            static_cast<uint8_t>(nz_of(cpu.x) | ((vertical.code & 0x10) ? nes::FLAG_C : 0) |
                                 (vertical.overflow ? nes::FLAG_V : 0)));
  subroutine_return(core);
  charge(core, cost, frame_cycles, pending_dots);
  return true;
}

}  // namespace game
