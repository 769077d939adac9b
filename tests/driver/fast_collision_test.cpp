// The collision probe, nibble lookup, offscreen test and divide-and-index
// routines against the interpreter, on generated states at their hook sites and
// on states where the inner routines are reached from the interpreted outer ones.
#include <gtest/gtest.h>

#include "driver/fast_path_harness.h"

namespace {

using namespace fast_path_test;
using game::GameMachine;
using nes::NesCore;

constexpr uint16_t NIBBLE_PC = 0x9BE1;
constexpr uint16_t COLLISION_PC = 0xE3F0;
constexpr uint16_t OFFSCREEN_BITS_PC = 0xF1C0;
constexpr uint16_t OFFSCREEN_INDEX_PC = 0xF26D;

uint8_t& prg_at(Sample& s, uint16_t address) { return s.core().prg[address & 0x7FFF]; }
uint64_t stall(const Sample& s) { return s.core().extra_cycles; }

// An x that makes the zero-page operand base + x land on one of the scratch
// bytes the routines write ($00..$08), so that a read sees an earlier write.
uint8_t aliasing_x(Rng& rng, std::initializer_list<uint8_t> bases) {
  const uint8_t base = *(bases.begin() + rng.below(bases.size()));
  return static_cast<uint8_t>(rng.range(0, 8) - base);
}

// A byte near `target` (equal, one off, or random).
uint8_t near(Rng& rng, uint8_t target) {
  switch (rng.below(5)) {
    case 0: return target;
    case 1: return static_cast<uint8_t>(target - 1);
    case 2: return static_cast<uint8_t>(target + 1);
    default: return rng.byte();
  }
}

// The high bytes of the block-buffer pointer: RAM pages like the game's block
// buffers, the stack and zero page, the picture-processor and controller ports,
// PRG, and the top page whose indexed reads wrap to page zero.
uint8_t pointer_page(Rng& rng) {
  static constexpr uint8_t kPages[] = {0x05, 0x06, 0x00, 0x01, 0x07, 0x1F, 0x20, 0x3F, 0x40, 0x41, 0x80, 0xFF};
  return rng.chance(0.8) ? rng.pick(kPages) : rng.byte();
}

// The generated PRG tables of the nibble lookup ($9BDD..$9BE0; the higher
// entries are the routine's own code bytes).
void shape_nibble_tables(Sample& s, Rng& rng) {
  prg_at(s, 0x9BDD) = rng.mixed_byte();
  prg_at(s, 0x9BDE) = rng.mixed_byte();
  prg_at(s, 0x9BDF) = pointer_page(rng);
  prg_at(s, 0x9BE0) = pointer_page(rng);
}

// The probe-point offset tables of the collision probe ($E3B0 + y, $E3CC + y),
// outside the routine's own bytes $E3F0..$E431.
void shape_collision_tables(Sample& s, Rng& rng) {
  for (uint16_t a = 0xE3B0; a < 0xE3F0; ++a) prg_at(s, a) = rng.mixed_byte();
  for (uint16_t a = 0xE432; a <= 0xE4CB; ++a) prg_at(s, a) = rng.mixed_byte();
}

RoutineUnderTest nibble_lookup() {
  RoutineUnderTest r;
  r.name = "fast_nibble_lookup";
  r.site_pc = NIBBLE_PC;
  r.call = [](GameMachine& m, uint64_t& fc, uint64_t& pd) { return game::fast_nibble_lookup(m, true, fc, pd); };
  r.exit = [](const Sample& s) { return subroutine_exit(s.core()); };
  r.stall_included = true;
  r.accepts = [](const Sample& s, uint64_t cost) { return 3 * cost <= remaining(s); };
  return r;
}

RoutineUnderTest block_collision() {
  RoutineUnderTest r;
  r.name = "fast_block_collision";
  r.site_pc = COLLISION_PC;
  r.call = [](GameMachine& m, uint64_t& fc, uint64_t& pd) { return game::fast_block_collision(m, true, fc, pd); };
  r.exit = [](const Sample& s) { return subroutine_exit(s.core()); };
  r.stall_included = true;
  r.accepts = [](const Sample& s, uint64_t) { return 3 * stall(s) + 480 <= remaining(s); };
  return r;
}

RoutineUnderTest offscreen_index() {
  RoutineUnderTest r;
  r.name = "fast_offscreen_index";
  r.site_pc = OFFSCREEN_INDEX_PC;
  r.call = [](GameMachine& m, uint64_t& fc, uint64_t& pd) { return game::fast_offscreen_index(m, true, fc, pd); };
  r.exit = [](const Sample& s) { return subroutine_exit(s.core()); };
  r.stall_included = true;
  r.accepts = [](const Sample& s, uint64_t cost) {
    return 3 * cost < remaining(s) && s.frame_cycles + cost <= 39999;
  };
  return r;
}

RoutineUnderTest offscreen_bits() {
  RoutineUnderTest r;
  r.name = "fast_offscreen_bits";
  r.site_pc = OFFSCREEN_BITS_PC;
  r.call = [](GameMachine& m, uint64_t& fc, uint64_t& pd) { return game::fast_offscreen_bits(m, true, fc, pd); };
  r.exit = [](const Sample& s) { return subroutine_exit(s.core()); };
  r.stall_included = true;
  r.accepts = [](const Sample& s, uint64_t) {
    const uint64_t reserved = stall(s) + 660;
    return 3 * reserved < remaining(s) && s.frame_cycles + reserved <= 39999;
  };
  return r;
}

// ---------------------------------------------------------------- state shapes

void shape_nibble(Sample& s, Rng& rng) {
  shape_nibble_tables(s, rng);
  NesCore& c = s.core();
  if (rng.chance(0.5)) c.cpu.a = rng.byte();  // every high nibble
  place_at_cost_boundary(s, rng, 41 + stall(s));
}

void shape_collision(Sample& s, Rng& rng) {
  shape_nibble_tables(s, rng);
  shape_collision_tables(s, rng);
  NesCore& c = s.core();
  static constexpr uint8_t kProbeEdges[] = {0x00, 0x33, 0x34, 0x35, 0x4F, 0x50, 0x51, 0xFF};
  c.cpu.y = rng.chance(0.4) ? rng.pick(kProbeEdges) : rng.byte();
  if (rng.chance(0.3)) c.cpu.a = 0;
  if (rng.chance(0.3)) c.cpu.x = aliasing_x(rng, {0x86, 0x6D, 0xCE});
  const uint64_t reserved = 3 * stall(s) + 480;
  if (rng.chance(0.5)) set_remaining(s, reserved - 1 + rng.below(3), rng);  // both sides of the reservation
}

void shape_offscreen_index(Sample& s, Rng& rng) {
  NesCore& c = s.core();
  c.ram[0x07] = near(rng, c.ram[0x06]);
  if (rng.chance(0.5)) c.cpu.y = static_cast<uint8_t>(rng.below(2));
  const uint8_t difference = c.ram[0x07];
  const uint64_t cost = (difference >= c.ram[0x06] ? 18 : c.cpu.y >= 1 ? 32 : 34) + stall(s);
  place_at_cost_boundary(s, rng, cost);
}

// Makes the high byte e of one pass's difference negative, zero or positive,
// and for e = 0 puts the low byte next to the divide-and-index limit.
void shape_offscreen(Sample& s, Rng& rng) {
  NesCore& c = s.core();
  if (rng.chance(0.3)) c.cpu.x = aliasing_x(rng, {0x86, 0x6D, 0xCE, 0xB5});
  const uint8_t x = c.cpu.x;
  auto zp = [&](uint8_t base) -> uint8_t& { return c.ram[static_cast<uint8_t>(base + x)]; };
  static constexpr uint8_t kHigh[] = {0xFF, 0x00, 0x00, 0x01, 0x80, 0x7F};
  for (int p = 0; p < 2; ++p) {
    // Horizontal: e = RAM[$071A + p] - Z($6D) - borrow of RAM[$071C + p] - Z($86).
    if (rng.chance(0.8)) {
      const uint8_t low = rng.chance(0.5) ? near(rng, 0x38) : rng.byte();
      c.ram[0x071C + p] = static_cast<uint8_t>(zp(0x86) + low);
      c.ram[0x071A + p] = static_cast<uint8_t>(zp(0x6D) + rng.pick(kHigh) + (low > c.ram[0x071C + p] ? 1 : 0));
    }
  }
  // Vertical: d = PRG[$F237 + p] - Z($CE) ($FF, $00), e = 1 - Z($B5) - borrow.
  static constexpr uint8_t kVertical[] = {0x00, 0x01, 0x02, 0xFF, 0x80, 0x81};
  if (rng.chance(0.8)) zp(0xB5) = rng.pick(kVertical);
  if (rng.chance(0.5)) zp(0xCE) = rng.chance(0.5) ? near(rng, 0xDF) : rng.chance(0.5) ? near(rng, 0xE0) : 0;
  const uint64_t reserved = stall(s) + 660;
  if (rng.chance(0.4)) set_remaining(s, 3 * reserved - 1 + rng.below(4), rng);
  // The reservation is large: keep most states clear of the cycle limit, and
  // put some right at it.
  const uint64_t limit_kind = rng.below(10);
  if (limit_kind < 5) s.frame_cycles = rng.below(30000);
  else if (limit_kind < 8) set_frame_cycles_near_limit(s, reserved, rng);
}

// ---------------------------------------------------------------- generated states

TEST(FastCollision, NibbleLookupMatchesInterpreter) {
  DifferentialOptions o;
  o.seed = 801;
  o.count = 4000;
  o.min_taken_share = 0.3;
  o.min_declined_share = 0.1;
  o.shape = shape_nibble;
  run_differential(nibble_lookup(), o);
}

TEST(FastCollision, BlockCollisionMatchesInterpreter) {
  DifferentialOptions o;
  o.seed = 901;
  o.count = 6000;
  o.min_taken_share = 0.3;
  o.min_declined_share = 0.1;
  o.shape = shape_collision;
  run_differential(block_collision(), o);
}

TEST(FastCollision, OffscreenIndexMatchesInterpreter) {
  DifferentialOptions o;
  o.seed = 1101;
  o.count = 4000;
  o.min_taken_share = 0.3;
  o.min_declined_share = 0.1;
  o.shape = shape_offscreen_index;
  run_differential(offscreen_index(), o);
}

TEST(FastCollision, OffscreenBitsMatchesInterpreter) {
  DifferentialOptions o;
  o.seed = 1001;
  o.count = 6000;
  o.min_taken_share = 0.25;
  o.min_declined_share = 0.1;
  o.shape = shape_offscreen;
  run_differential(offscreen_bits(), o);
}

// ---------------------------------------------------------------- inner sites reached from the outer code

// Interprets the outer routine of `s` to its exit, handing every step at the
// inner site to `inner` (as the frame loop does when the outer site declined),
// and checks the result and the cycles against the plain interpreted run.
// Returns how many times the inner routine took its step.
int check_inner_within_outer(const RoutineUnderTest& outer, const RoutineUnderTest& inner, const Sample& s) {
  const Exit exit = outer.exit(s);
  const ReferenceRun plain = run_reference(s, exit, true);
  if (!plain.finished) {
    ADD_FAILURE() << outer.name << ": the interpreter did not reach the exit";
    return 0;
  }
  Sample run = s;
  NesCore& c = run.core();
  int taken = 0;
  bool finished = false;
  for (int n = 0; n < 2000 && !finished; ++n) {
    if (c.cpu.pc == inner.site_pc) {
      // The inner routine must agree with the interpreter from here, too.
      bool took = false;
      if (auto failure = check_sample(inner, run, took))
        ADD_FAILURE() << inner.name << " inside " << outer.name << ": " << *failure << "\n  state: " << describe(run);
      if (inner.call(run.machine, run.frame_cycles, run.pending_dots)) {
        ++taken;
        finished = c.cpu.pc == exit.pc && c.cpu.sp == exit.sp;
        continue;
      }
    }
    const uint16_t pc = c.cpu.pc;
    const uint8_t opcode = pc >= 0x8000 ? c.prg_byte(pc) : c.bus_read(pc);
    c.cpu.pc = static_cast<uint16_t>(pc + 1);
    const uint64_t cycles = c.execute(opcode);
    run.frame_cycles += cycles;
    run.pending_dots += 3 * cycles;
    finished = c.cpu.pc == exit.pc && c.cpu.sp == exit.sp;
  }
  EXPECT_TRUE(finished) << outer.name << " with " << inner.name << " hooked never reached its exit";
  if (auto d = first_difference(run.machine, plain.machine))
    ADD_FAILURE() << outer.name << " with " << inner.name << " hooked: " << *d << "\n  state: " << describe(s);
  EXPECT_EQ(run.frame_cycles - s.frame_cycles, plain.cycles) << describe(s);
  EXPECT_EQ(run.pending_dots - s.pending_dots, 3 * plain.cycles) << describe(s);
  return taken;
}

TEST(FastCollision, NibbleLookupCalledFromInterpretedCollisionProbe) {
  StateGenerator gen(902);
  const RoutineUnderTest outer = block_collision(), inner = nibble_lookup();
  int taken = 0;
  const int count = 1500;
  for (int i = 0; i < count && !HasFailure(); ++i) {
    Sample s = gen.next(COLLISION_PC);
    shape_collision(s, gen.rng());
    // The inner routine's acceptance boundary falls inside the outer routine:
    // the lookup is reached after 46 cycles of the outer code (the stall included).
    if (gen.rng().chance(0.5)) set_remaining(s, 3 * (stall(s) + 46 + 41) - 1 + gen.rng().below(3), gen.rng());
    taken += check_inner_within_outer(outer, inner, s);
  }
  EXPECT_GE(taken, count / 4);
  EXPECT_LE(taken, count - count / 10);
}

TEST(FastCollision, OffscreenIndexCalledFromInterpretedOffscreenTest) {
  StateGenerator gen(1002);
  const RoutineUnderTest outer = offscreen_bits(), inner = offscreen_index();
  int taken = 0;
  const int count = 1500;
  for (int i = 0; i < count && !HasFailure(); ++i) {
    Sample s = gen.next(OFFSCREEN_BITS_PC);
    shape_offscreen(s, gen.rng());
    if (gen.rng().chance(0.3)) set_remaining(s, 3 * (stall(s) + 100 + gen.rng().below(200)), gen.rng());
    taken += check_inner_within_outer(outer, inner, s);
  }
  EXPECT_GE(taken, count / 4);
}

// ---------------------------------------------------------------- worked examples

// A state at `pc` with no stall, far from any event, an RTS target on the stack.
Sample quiet_state(uint16_t pc, uint64_t seed) {
  StateGenerator gen(seed);
  Sample s = gen.next(pc);
  s.core().extra_cycles = 0;
  s.frame_cycles = 1000;
  set_remaining(s, 20000, gen.rng());
  return s;
}

TEST(FastCollision, NibbleLookupExample) {
  Sample s = quiet_state(NIBBLE_PC, 7);
  s.core().cpu.a = 0x37;
  Sample native = s;
  ASSERT_TRUE(check_one(nibble_lookup(), s));
  ASSERT_TRUE(game::fast_nibble_lookup(native.machine, true, native.frame_cycles, native.pending_dots));
  const NesCore& c = native.core();
  EXPECT_EQ(c.cpu.y, 3);
  EXPECT_EQ(c.ram[0x07], s.core().prg_byte(0x9BE2));
  EXPECT_EQ(c.ram[0x06], static_cast<uint8_t>(7 + s.core().prg_byte(0x9BE0)));
  EXPECT_EQ(native.frame_cycles - s.frame_cycles, 41u);
}

TEST(FastCollision, BlockCollisionCostByEntryAAndProbePoint) {
  struct Case {
    uint8_t a, y;
    uint64_t min_cost;
  };
  const Case cases[] = {{0x01, 0x00, 147}, {0x00, 0x00, 149}, {0x01, 0x34, 148}, {0x01, 0x50, 149}, {0x00, 0x50, 151}};
  for (const Case& k : cases) {
    Sample s = quiet_state(COLLISION_PC, 9);
    s.core().cpu.a = k.a;
    s.core().cpu.y = k.y;
    s.core().cpu.x = 0x10;
    Sample native = s;
    ASSERT_TRUE(check_one(block_collision(), s)) << "a=" << +k.a << " y=" << +k.y;
    ASSERT_TRUE(game::fast_block_collision(native.machine, true, native.frame_cycles, native.pending_dots));
    const uint64_t cost = native.frame_cycles - s.frame_cycles;
    EXPECT_GE(cost, k.min_cost);
    EXPECT_LE(cost, k.min_cost + 1);  // the pointer read may add its page crossing
    EXPECT_EQ(native.core().ram[0x04], (k.a ? s.core().ram[0x96] : s.core().ram[0xDE]) & 0x0F);
  }
}

TEST(FastCollision, AcceptanceBoundaries) {
  Rng rng(5);
  {
    Sample s = quiet_state(COLLISION_PC, 11);
    s.core().extra_cycles = 513;
    set_remaining(s, 3 * 513 + 479, rng);
    EXPECT_FALSE(check_one(block_collision(), s));
    set_remaining(s, 3 * 513 + 480, rng);
    EXPECT_TRUE(check_one(block_collision(), s));
  }
  {
    Sample s = quiet_state(OFFSCREEN_BITS_PC, 12);
    s.frame_cycles = 39340;
    EXPECT_FALSE(check_one(offscreen_bits(), s));
    s.frame_cycles = 39339;
    EXPECT_TRUE(check_one(offscreen_bits(), s));
    set_remaining(s, 3 * 660, rng);
    EXPECT_FALSE(check_one(offscreen_bits(), s));
    set_remaining(s, 3 * 660 + 1, rng);
    EXPECT_TRUE(check_one(offscreen_bits(), s));
  }
}

TEST(FastCollision, OffscreenIndexExample) {
  Sample s = quiet_state(OFFSCREEN_INDEX_PC, 13);
  NesCore& c = s.core();
  c.ram[0x07] = 0x17;
  c.ram[0x06] = 0x38;
  c.cpu.a = 8;
  c.cpu.y = 0;
  Sample native = s;
  ASSERT_TRUE(check_one(offscreen_index(), s));
  ASSERT_TRUE(game::fast_offscreen_index(native.machine, true, native.frame_cycles, native.pending_dots));
  EXPECT_EQ(native.core().cpu.x, 10);
  EXPECT_EQ(native.core().cpu.a, 10);
  EXPECT_EQ(native.frame_cycles - s.frame_cycles, 34u);
}

TEST(FastCollision, OffscreenBitsRunsDivideTwiceInHorizontalTest) {
  Sample s = quiet_state(OFFSCREEN_BITS_PC, 14);
  NesCore& c = s.core();
  c.cpu.x = 0x02;
  c.cpu.sp = 0xF0;
  // Both horizontal passes: e = 0, low byte 0x40 (not below the limit 0x38), so
  // pass 1 finds mask 0 and pass 0 runs.
  for (int p = 0; p < 2; ++p) {
    c.ram[0x071C + p] = static_cast<uint8_t>(c.ram[0x88] + 0x40);
    c.ram[0x071A + p] = c.ram[0x6F];
  }
  ASSERT_TRUE(check_one(offscreen_bits(), s));
  Sample native = s;
  ASSERT_TRUE(game::fast_offscreen_bits(native.machine, true, native.frame_cycles, native.pending_dots));
  EXPECT_EQ(native.core().ram[0x1EB], 0xF2);
  EXPECT_EQ(native.core().ram[0x1EA], 0x1D);
  EXPECT_EQ(native.core().ram[0x04], 0x02);
  EXPECT_EQ(native.core().cpu.sp, 0xF2);
}

TEST(FastCollision, DeclinesAwayFromItsSiteOrWhenDisabled) {
  using Fn = bool (*)(GameMachine&, bool, uint64_t&, uint64_t&);
  const std::pair<Fn, uint16_t> routines[] = {{game::fast_nibble_lookup, NIBBLE_PC},
                                              {game::fast_block_collision, COLLISION_PC},
                                              {game::fast_offscreen_bits, OFFSCREEN_BITS_PC},
                                              {game::fast_offscreen_index, OFFSCREEN_INDEX_PC}};
  for (const auto& [fn, pc] : routines) {
    Sample s = quiet_state(pc, 15);
    Sample off = s;
    EXPECT_FALSE(fn(off.machine, false, off.frame_cycles, off.pending_dots));
    EXPECT_FALSE(first_difference(off.machine, s.machine));
    Sample moved = quiet_state(static_cast<uint16_t>(pc + 1), 15);
    Sample before = moved;
    EXPECT_FALSE(fn(moved.machine, true, moved.frame_cycles, moved.pending_dots));
    EXPECT_FALSE(first_difference(moved.machine, before.machine));
  }
}

}  // namespace
