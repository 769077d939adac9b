// The game-routine fast paths (timer countdown, table step loop, controller
// read, digit compare-and-copy, two-sprite write) against the interpreter on
// generated states, and the worked cases.
#include <gtest/gtest.h>

#include "fast_path_harness.h"

namespace fast_path_test {
namespace {

// Each routine is described once as a RoutineUnderTest: where it starts, how it is called, where
// it ends, whether a pending stall counts, and when it must accept. Two kinds of test use these
// descriptions. The differential tests shape generated states and hand them to run_differential,
// while the worked cases fix the registers and RAM by hand, compare with the interpreter through
// check_one, then call the routine and check exact cycles and bytes. Acceptance is measured in
// dots left before the next event, at three dots per cycle, and for some routines also against a
// cap on frame cycles.
constexpr uint16_t TIMER_PC = 0x810E;
// The timer and table loops end at a fixed address instead of returning, so they need an exit PC.
// The other three routines end through their return address.
constexpr uint16_t TIMER_EXIT_PC = 0x8119;
constexpr uint16_t ADJUST_PC = 0x81CF;
constexpr uint16_t ADJUST_EXIT_PC = 0x81E8;
constexpr uint16_t JOYPAD_PC = 0x8E6A;
constexpr uint16_t DIGITS_PC = 0x8FA1;
constexpr uint16_t SPRITES_PC = 0xF282;

using Call = bool (*)(GameMachine&, bool, uint64_t&, uint64_t&);

// The sum may reach 39999 but not pass it.
bool within_limit(const Sample& s, uint64_t cost) { return s.frame_cycles + cost <= 39999; }

// Counts the passes of a loop that decrements its index and repeats while the result is not
// negative. A start of 2 gives 3 passes. A start of $80 steps to $7F and carries on to 0, giving
// 129, while $81 steps to $80, still negative, and stops after 1.
unsigned countdown_passes(uint8_t start) { return start < 0x80 ? start + 1u : start == 0x80 ? 129u : 1u; }

// Builds the description with the enable gate fixed at true, so check_one and run_differential
// exercise only the enabled path; ClearGateOrForeignPcDeclines covers the closed gate.
RoutineUnderTest routine(const char* name, uint16_t pc, Call call, std::function<Exit(const Sample&)> exit,
                         bool stall_included, std::function<bool(const Sample&, uint64_t)> accepts) {
  // Positional initialisation: the values must stay in the member order of RoutineUnderTest.
  return {name, pc, [call](GameMachine& m, uint64_t& fc, uint64_t& pd) { return call(m, true, fc, pd); },
          std::move(exit), stall_included, std::move(accepts)};
}

Exit return_exit(const Sample& s) { return subroutine_exit(s.core()); }

// Needs X below $80 and strictly more dots than the cost. A pending stall is neither charged nor
// cleared.
RoutineUnderTest timer_decrement() {
  return routine("fast_timer_decrement", TIMER_PC, game::fast_timer_decrement,
                 [](const Sample& s) { return pc_exit(s.core(), TIMER_EXIT_PC); }, false,
                 [](const Sample& s, uint64_t c) { return s.core().cpu.x < 0x80 && 3 * c < remaining(s); });
}

// Acceptance ignores the real cost: 120 dots, or 40 cycles, are reserved for every pass, and
// having exactly that many left is enough.
RoutineUnderTest table_adjust_loop() {
  return routine("fast_table_adjust_loop", ADJUST_PC, game::fast_table_adjust_loop,
                 [](const Sample& s) { return pc_exit(s.core(), ADJUST_EXIT_PC); }, false,
                 [](const Sample& s, uint64_t) { return 120 * countdown_passes(s.core().cpu.x) <= remaining(s); });
}

// X picks one of two controllers, so 2 and above are declined. Unlike the timer, this routine is
// taken when its cost uses up exactly the remaining dots.
RoutineUnderTest joypad_read() {
  return routine("fast_joypad_read", JOYPAD_PC, game::fast_joypad_read, return_exit, true,
                 [](const Sample& s, uint64_t c) { return s.core().cpu.x < 2 && 3 * c <= remaining(s); });
}

RoutineUnderTest digits_compare_copy() {
  return routine("fast_digits_compare_copy", DIGITS_PC, game::fast_digits_compare_copy, return_exit, true,
                 [](const Sample& s, uint64_t c) { return 3 * c < remaining(s) && within_limit(s, c); });
}

RoutineUnderTest two_sprite_write() {
  return routine("fast_two_sprite_write", SPRITES_PC, game::fast_two_sprite_write, return_exit, true,
                 [](const Sample& s, uint64_t c) { return 3 * c < remaining(s) && within_limit(s, c); });
}

// An index register value: small, next to a page or sign boundary, or any.
uint8_t index_value(Rng& rng, std::initializer_list<uint8_t> boundaries) {
  const uint64_t kind = rng.below(4);
  if (kind == 0) return static_cast<uint8_t>(rng.below(8));
  if (kind == 1) {
    const uint8_t b = *(boundaries.begin() + rng.below(boundaries.size()));
    // Gives b - 1, b or b + 1, so both sides of the boundary and the boundary itself come up.
    return static_cast<uint8_t>(b - 1 + rng.below(3));
  }
  return kind == 2 ? rng.edge_byte() : rng.byte();
}

TEST(FastGameRoutines, TimerDecrementMatchesInterpreter) {
  const RoutineUnderTest r = timer_decrement();
  DifferentialOptions o;
  o.seed = 201;
  o.count = 4000;
  o.min_taken_share = 0.25;
  o.min_declined_share = 0.2;
  o.shape = [&r](Sample& s, Rng& rng) {
    NesCore& c = s.core();
    c.cpu.x = index_value(rng, {0x80, 0x40});
    // One density per state: about half the timers zero, or nearly all running, so both short and
    // long passes dominate some runs.
    const double zeros = rng.chance(0.5) ? 0.5 : 0.05;
    // Covers all 256 values of X. From j = $80 the address reaches $800 and the mask wraps it to
    // $000, so the upper half overwrites zero page.
    for (int j = 0; j < 0x100; ++j) c.ram[(0x780 + j) & 0x7FF] = rng.chance(zeros) ? 0 : rng.mixed_byte();
    // Must come last, because the cost is measured by running the state as shaped so far.
    place_at_cost_boundary(s, rng, reference_cost(r, s));
  };
  run_differential(r, o);
}

TEST(FastGameRoutines, TableAdjustLoopMatchesInterpreter) {
  const RoutineUnderTest r = table_adjust_loop();
  DifferentialOptions o;
  o.seed = 202;
  o.count = 4000;
  o.min_taken_share = 0.4;
  o.min_declined_share = 0.1;
  o.shape = [](Sample& s, Rng& rng) {
    NesCore& c = s.core();
    c.cpu.x = index_value(rng, {0x1C, 0x80, 0x10});
    c.ram[0x06E0] = index_value(rng, {0x1F, 0x03, 0x80});  // step index: page crossing, table overlap
    c.ram[0x0000] = rng.chance(0.3) ? rng.edge_byte() : rng.byte();
    if (rng.chance(0.5)) {
      // The reservation depends on X alone, so it is computed here and no reference run is needed.
      const uint64_t reserve = 120 * countdown_passes(c.cpu.x);
      // Picks one dot short, exact, or one dot over. A reservation beyond what can be set is
      // skipped; one equal to MAX_REMAINING + 1 still gives the declined side, and the clamp keeps
      // the other picks in range.
      if (reserve <= MAX_REMAINING + 1) set_remaining(s, std::min(reserve - 1 + rng.below(3), MAX_REMAINING), rng);
    }
  };
  const DifferentialStats st = run_differential(r, o);
  EXPECT_GT(st.taken, 0);
}

TEST(FastGameRoutines, JoypadReadMatchesInterpreter) {
  const RoutineUnderTest r = joypad_read();
  DifferentialOptions o;
  o.seed = 203;
  o.count = 4000;
  o.min_taken_share = 0.4;
  o.min_declined_share = 0.2;
  o.shape = [&r](Sample& s, Rng& rng) {
    NesCore& c = s.core();
    // Mostly the two valid controllers; the rest is largely there to be declined for X.
    c.cpu.x = rng.chance(0.85) ? static_cast<uint8_t>(rng.below(2)) : index_value(rng, {0x02, 0x80});
    // Held start/select bits: often some, sometimes none.
    for (int k = 0; k < 2; ++k) c.ram[0x74A + k] = rng.chance(0.3) ? rng.byte() & 0xCF : rng.byte();
    place_at_cost_boundary(s, rng, reference_cost(r, s));
  };
  run_differential(r, o);
}

TEST(FastGameRoutines, DigitsCompareCopyMatchesInterpreter) {
  const RoutineUnderTest r = digits_compare_copy();
  DifferentialOptions o;
  o.seed = 204;
  o.count = 4000;
  o.min_taken_share = 0.25;
  o.min_declined_share = 0.2;
  o.shape = [&r](Sample& s, Rng& rng) {
    NesCore& c = s.core();
    if (rng.chance(0.4)) {
      // The ordinary case: both indices start at the last of six digits.
      c.cpu.x = c.cpu.y = 5;
    } else {
      // $7DD + $23 and $7D7 + $29 both equal $800, so these boundaries lie where each string's
      // address runs off the end of RAM.
      c.cpu.x = index_value(rng, {0x23, 0x29, 0x80});
      c.cpu.y = index_value(rng, {0x29, 0x06, 0x80});
    }
    // Digits 0..9, and sometimes equal strings so that the chain ends on a tie.
    for (int k = 0; k < 6; ++k) c.ram[0x7DD + k] = static_cast<uint8_t>(rng.below(10));
    for (int k = 0; k < 6; ++k) c.ram[0x7D7 + k] = rng.chance(0.4) ? c.ram[0x7DD + k] : rng.below(10);
    if (rng.chance(0.3)) {  // any strings, long or wrapping indices
      for (int k = 0; k < 0x100; ++k) c.ram[(0x7D7 + k) & 0x7FF] = rng.mixed_byte();
    }
    place_at_cost_boundary(s, rng, reference_cost(r, s));
  };
  run_differential(r, o);
}

TEST(FastGameRoutines, TwoSpriteWriteMatchesInterpreter) {
  const RoutineUnderTest r = two_sprite_write();
  DifferentialOptions o;
  o.seed = 205;
  o.count = 4000;
  o.min_taken_share = 0.25;
  o.min_declined_share = 0.2;
  o.shape = [&r](Sample& s, Rng& rng) {
    // The routine writes eight bytes from $200 + Y and adds 8 to Y. From $F8 the sum wraps to 0,
    // from $F9 the last byte lands on $300, and from $78 the sum becomes $80, turning negative.
    s.core().cpu.y = index_value(rng, {0xF8, 0x78, 0x80, 0xF9});
    s.core().cpu.x = rng.mixed_byte();
    place_at_cost_boundary(s, rng, reference_cost(r, s));
  };
  run_differential(r, o);
}

// A generated state at a hook PC with R placed exactly and no pending stall.
Sample state_at(uint16_t pc, uint64_t r, uint64_t seed = 11) {
  StateGenerator gen(seed);
  Sample s = gen.next(pc);
  set_remaining(s, r, gen.rng());
  s.frame_cycles = 1000;
  s.core().extra_cycles = 0;
  return s;
}

// Runs the routine after checking it against the interpreter; returns the cycles charged.
uint64_t take(const RoutineUnderTest& r, Call call, Sample& s) {
  // The check runs first, while s still stands at the routine's entry; the call below then
  // advances s for the caller to inspect.
  EXPECT_TRUE(check_one(r, s)) << r.name;
  const uint64_t before = s.frame_cycles;
  EXPECT_TRUE(call(s.machine, true, s.frame_cycles, s.pending_dots)) << r.name;
  return s.frame_cycles - before;
}

TEST(FastGameRoutines, TimerDecrementWorkedCase) {
  auto setup = [](uint64_t r) {
    Sample s = state_at(TIMER_PC, r);
    s.core().cpu.x = 2;
    s.core().ram[0x780] = 0;
    s.core().ram[0x781] = 5;
    s.core().ram[0x782] = 1;
    return s;
  };
  Sample s = setup(141);  // 3c = 141 is not below R
  EXPECT_FALSE(check_one(timer_decrement(), s));
  s = setup(142);
  // Three passes for X = 2, 1, 0: the 1 and the 5 are decremented, the 0 is left alone, and X ends
  // at $FF.
  EXPECT_EQ(take(timer_decrement(), game::fast_timer_decrement, s), 47u);
  EXPECT_EQ(s.core().ram[0x780], 0);
  EXPECT_EQ(s.core().ram[0x781], 4);
  EXPECT_EQ(s.core().ram[0x782], 0);
  EXPECT_EQ(s.core().cpu.a, 0);
  EXPECT_EQ(s.core().cpu.x, 0xFF);
  EXPECT_EQ(s.core().cpu.pc, TIMER_EXIT_PC);
  // With this many dots left, only X can cause the refusal.
  s = setup(50000);
  s.core().cpu.x = 0x80;
  EXPECT_FALSE(check_one(timer_decrement(), s));
}

TEST(FastGameRoutines, TableAdjustLoopPassCountsAndReservation) {
  struct Case {
    uint8_t x;
    uint64_t reservation;
  };
  // 29 passes, 129 passes and 1 pass at 120 dots each.
  for (const Case c : {Case{0x1C, 3480}, Case{0x80, 129 * 120}, Case{0x81, 120}}) {
    Sample s = state_at(ADJUST_PC, c.reservation - 1);
    s.core().cpu.x = c.x;
    EXPECT_FALSE(check_one(table_adjust_loop(), s)) << int(c.x);
    s = state_at(ADJUST_PC, c.reservation);
    s.core().cpu.x = c.x;
    if (c.x == 0x1C) {  // every pass a skip pass
      // Each entry, $10, is below the $FF in RAM[0], so no pass changes an entry and the last
      // comparison leaves carry clear. The 435 cycles are only 1305 dots, yet 3480 had to be free.
      s.core().ram[0] = 0xFF;
      for (int k = 0; k <= 0x1C; ++k) s.core().ram[0x6E4 + k] = 0x10;
      EXPECT_EQ(take(table_adjust_loop(), game::fast_table_adjust_loop, s), 435u);
      EXPECT_EQ(s.core().cpu.p & nes::FLAG_C, 0);
    } else {
      EXPECT_TRUE(check_one(table_adjust_loop(), s)) << int(c.x);
    }
  }
}

TEST(FastGameRoutines, JoypadReadWorkedCases) {
  Sample s = state_at(JOYPAD_PC, 5000);
  s.core().cpu.x = 0;
  s.core().controller_strobe = false;
  // Buttons arrive lowest bit first and are shifted in from the right, so the first one ends up in
  // bit 7. The register refills with ones, leaving $FF after eight reads.
  s.core().controller_shift = 0x01;  // first button only
  s.core().ram[0x74A] = 0xFF;
  EXPECT_EQ(take(joypad_read(), game::fast_joypad_read, s), 257u);  // B AND $30 is 0
  EXPECT_EQ(s.core().cpu.a, 0x80);
  EXPECT_EQ(s.core().ram[0x6FC], 0x80);
  EXPECT_EQ(s.core().ram[0x74A], 0x80);
  EXPECT_EQ(s.core().controller_shift, 0xFF);
  EXPECT_EQ(s.core().ram[0], 0x40);
  EXPECT_EQ(s.core().cpu.y, 0);

  // Start held since the last read: masked out, the held byte kept.
  s = state_at(JOYPAD_PC, 5000);
  s.core().cpu.x = 0;
  s.core().controller_strobe = false;
  s.core().controller_shift = 0x09;  // bits reversed: 0x90
  // $90 AND $30 AND $10 is not zero, so the stored buttons become $90 AND $CF = $80.
  s.core().ram[0x74A] = 0x10;
  s.core().extra_cycles = 513;
  // The stall is added to the charge and then cleared, so it cannot be charged twice.
  EXPECT_EQ(take(joypad_read(), game::fast_joypad_read, s), 258u + 513);
  EXPECT_EQ(s.core().ram[0x6FC], 0x80);
  EXPECT_EQ(s.core().ram[0x74A], 0x10);
  EXPECT_EQ(s.core().extra_cycles, 0);

  // 3c <= R: taken at R = 3c, declined one dot below.
  s = state_at(JOYPAD_PC, 3 * 257 - 1);
  s.core().cpu.x = 1;
  EXPECT_FALSE(check_one(joypad_read(), s));
  s = state_at(JOYPAD_PC, 3 * 257);
  s.core().cpu.x = 1;
  EXPECT_EQ(take(joypad_read(), game::fast_joypad_read, s), 257u);
}

TEST(FastGameRoutines, DigitsCompareCopyWorkedCases) {
  auto setup = [](bool first_smaller) {
    Sample s = state_at(DIGITS_PC, 5000);
    s.core().cpu.x = s.core().cpu.y = 5;
    // The comparison is a subtraction with borrow across the digits. With carry clear on entry,
    // equal strings would borrow all the way through and count as smaller.
    s.core().cpu.p |= nes::FLAG_C;
    for (int k = 0; k < 6; ++k) s.core().ram[0x7DD + k] = s.core().ram[0x7D7 + k] = static_cast<uint8_t>(k + 1);
    // Index 0 is the leading digit and is compared last, so this 0 against 1 leaves the final
    // borrow that prevents the copy.
    if (first_smaller) s.core().ram[0x7DD] = 0;
    return s;
  };
  Sample s = setup(false);  // equal counts as not smaller: copied
  EXPECT_EQ(take(digits_compare_copy(), game::fast_digits_compare_copy, s), 208u);
  EXPECT_EQ(s.core().cpu.y, 6);
  s = setup(true);
  const uint8_t target_before = s.core().ram[0x7D7];
  EXPECT_EQ(take(digits_compare_copy(), game::fast_digits_compare_copy, s), 98u);
  EXPECT_EQ(s.core().ram[0x7D7], target_before);
  // The cycle-limit test: frame_cycles + c must not pass 39999.
  s = setup(true);
  // 98 more cycles land exactly on 39999; one cycle later, below, they would reach 40000. R is
  // ample in both cases, so only the limit decides.
  s.frame_cycles = 39999 - 98;
  EXPECT_TRUE(check_one(digits_compare_copy(), s));
  s = setup(true);
  s.frame_cycles = 39999 - 97;
  EXPECT_FALSE(check_one(digits_compare_copy(), s));
}

TEST(FastGameRoutines, TwoSpriteWriteRunsIntoTheNextPage) {
  Sample s = state_at(SPRITES_PC, 5000);
  // The first entry fills $2FC to $2FF and the second starts at $300. Y advances to $104, kept as
  // $04 with carry set.
  s.core().cpu.y = 0xFC;
  s.core().ram[3] = 0x02;  // flipped
  EXPECT_EQ(take(two_sprite_write(), game::fast_two_sprite_write, s), 101u);
  EXPECT_EQ(s.core().cpu.a, 0x04);
  EXPECT_EQ(s.core().cpu.y, 0x04);
  EXPECT_TRUE(s.core().cpu.p & nes::FLAG_C);
  // RAM[2] has already been advanced by 8 for the next row, so the value written is 8 less.
  EXPECT_EQ(s.core().ram[0x300], (s.core().ram[2] - 8) & 0xFF);  // second entry's Y byte
  EXPECT_EQ(s.core().ram[0x302] & 0x40, 0x40);
}

TEST(FastGameRoutines, PendingStallIsChargedOnlyWhereIncluded) {
  struct Case {
    RoutineUnderTest r;
    Call call;
    bool stall_included;
  };
  const Case cases[] = {
      {timer_decrement(), game::fast_timer_decrement, false},
      {table_adjust_loop(), game::fast_table_adjust_loop, false},
      {joypad_read(), game::fast_joypad_read, true},
      {digits_compare_copy(), game::fast_digits_compare_copy, true},
      {two_sprite_write(), game::fast_two_sprite_write, true},
  };
  for (const Case& c : cases) {
    Sample s = state_at(c.r.site_pc, 20000);
    // X = 1 satisfies both the timer's and the controller read's limits, so one setup serves all
    // five routines.
    s.core().cpu.x = 1;
    s.core().cpu.y = 5;
    // Measured before the stall is set, to give the cost without it.
    const uint64_t plain = *reference_cost(c.r, s);
    s.core().extra_cycles = 513;
    const uint64_t charged = take(c.r, c.call, s);
    EXPECT_EQ(charged, c.stall_included ? plain + 513 : plain) << c.r.name;
    // Where the stall is not included it must stay pending in full, for a later step to charge.
    EXPECT_EQ(s.core().extra_cycles, c.stall_included ? 0 : 513) << c.r.name;
  }
}

TEST(FastGameRoutines, ClearGateOrForeignPcDeclines) {
  const std::pair<uint16_t, Call> cases[] = {
      {TIMER_PC, game::fast_timer_decrement},   {ADJUST_PC, game::fast_table_adjust_loop},
      {JOYPAD_PC, game::fast_joypad_read},      {DIGITS_PC, game::fast_digits_compare_copy},
      {SPRITES_PC, game::fast_two_sprite_write},
  };
  for (const auto& [pc, call] : cases) {
    // Variant 0 closes the gate at the right PC; variant 1 opens it one byte before the site. X =
    // 0 and the ample R rule out other grounds for declining.
    for (int variant = 0; variant < 2; ++variant) {
      Sample s = state_at(pc, 20000);
      s.core().cpu.x = 0;
      if (variant == 1) s.core().cpu.pc = static_cast<uint16_t>(pc - 1);
      const Sample before = s;
      EXPECT_FALSE(call(s.machine, variant == 1, s.frame_cycles, s.pending_dots)) << hex(pc, 4);
      // Declining must leave the machine and both counters untouched, since the interpreter then
      // runs the same step.
      EXPECT_FALSE(first_difference(s.machine, before.machine)) << hex(pc, 4);
      EXPECT_EQ(s.frame_cycles, before.frame_cycles);
      EXPECT_EQ(s.pending_dots, before.pending_dots);
    }
  }
}

}  // namespace
}  // namespace fast_path_test
