// The wait-loop routines (idle jump, sprite-0 poll and delay, sprite Y fill)
// against the interpreter on generated states, and the worked cases.
#include <gtest/gtest.h>

#include "fast_path_harness.h"

namespace fast_path_test {
namespace {

// PCs at which the routines are entered. The poll and the delay share $8150, because the delay
// routine also covers the poll pass that sees the hit. $815C is the first address behind the delay
// code.
constexpr uint16_t IDLE_PC = 0x8057;
constexpr uint16_t POLL_PC = 0x8150;
constexpr uint16_t DELAY_EXIT_PC = 0x815C;
constexpr uint16_t FILL_PC = 0x8223;

// Bit 6 of the PPU status register is the sprite-0 hit flag. It decides whether the poll keeps
// spinning or falls through to the delay.
bool hit_set(const Sample& s) { return s.core().ppu.status & 0x40; }

// Exit of a loop that jumps back to its own start: the PC stays at the loop head and the distance
// to the next event decides how many passes run. skips_status_reads marks the poll, whose spinning
// passes leave out the side effects of reading the status register.
Exit spin_exit(const Sample& s, uint16_t pc, bool skips_status_reads) {
  Exit e = pc_exit(s.core(), pc);
  e.until_event = true;
  e.skips_status_reads = skips_status_reads;
  return e;
}

// The last lambda of each description says whether the routine has to take a given state. The idle
// loop takes every state, since even a due event still costs one jump.
RoutineUnderTest idle_loop() {
  return {"fast_idle_loop", IDLE_PC,
          [](GameMachine& m, uint64_t& fc, uint64_t& pd) { return game::fast_idle_loop(m, true, fc, pd); },
          [](const Sample& s) { return spin_exit(s, IDLE_PC, false); }, false,
          [](const Sample&, uint64_t) { return true; }};
}

// The poll; with the hit bit set it continues with the delay when delay_enabled.
RoutineUnderTest sprite0_wait(bool delay_enabled) {
  return {delay_enabled ? "fast_sprite0_wait (delay enabled)" : "fast_sprite0_wait (delay disabled)", POLL_PC,
          [delay_enabled](GameMachine& m, uint64_t& fc, uint64_t& pd) {
            return game::fast_sprite0_wait(m, true, delay_enabled, fc, pd);
          },
          [](const Sample& s) {
            return hit_set(s) ? pc_exit(s.core(), DELAY_EXIT_PC) : spin_exit(s, POLL_PC, true);
          },
          false,
          [delay_enabled](const Sample& s, uint64_t) {
            // A clear hit is taken at any distance. A set hit needs the delay's flag as well as
            // 327 dots, because 109 cycles of 3 dots each must fit before the next event.
            return !hit_set(s) || (delay_enabled && remaining(s) >= 327);
          }};
}

// The acceptance rule looks only at the distance, so it holds just for states whose hit bit is
// set. Samples given to this description must set bit 6 first.
RoutineUnderTest sprite0_delay() {
  return {"fast_sprite0_delay", POLL_PC,
          [](GameMachine& m, uint64_t& fc, uint64_t& pd) { return game::fast_sprite0_delay(m, true, fc, pd); },
          [](const Sample& s) { return pc_exit(s.core(), DELAY_EXIT_PC); }, false,
          [](const Sample& s, uint64_t) { return remaining(s) >= 327; }};
}

// The fill is all or nothing: its 1017 cycles are 3051 dots, and with fewer dots left the routine
// declines. The exit is a return to the caller, not a fixed PC.
RoutineUnderTest sprite_y_fill() {
  return {"fast_sprite_y_fill", FILL_PC,
          [](GameMachine& m, uint64_t& fc, uint64_t& pd) { return game::fast_sprite_y_fill(m, true, fc, pd); },
          [](const Sample& s) { return subroutine_exit(s.core()); }, false,
          [](const Sample& s, uint64_t) { return remaining(s) >= 3051; }};
}

// R anywhere, small (every residue of a pass), or exactly a pass multiple +- 1.
void shape_spin_distance(Sample& s, Rng& rng, uint64_t pass_dots) {
  const uint64_t kind = rng.below(4);
  if (kind == 0) set_remaining(s, rng.below(4 * pass_dots), rng);
  else if (kind == 1) {
    // Puts R next to the point where the rounded-up pass count changes. With 9 dots a pass and k =
    // 18, R = 17 and 18 both need 2 passes while 19 needs 3.
    const uint64_t k = rng.range(1, 200) * pass_dots;
    set_remaining(s, k - 1 + rng.below(3), rng);
  }
  // else: the generator's timeline
}

TEST(FastWaitLoops, IdleLoopMatchesInterpreter) {
  DifferentialOptions o;
  o.seed = 101;
  o.count = 3000;
  // No sample may be declined, in line with the rule in idle_loop().
  o.min_taken_share = 1.0;
  o.shape = [](Sample& s, Rng& rng) { shape_spin_distance(s, rng, 9); };
  run_differential(idle_loop(), o);
}

TEST(FastWaitLoops, Sprite0WaitMatchesInterpreter) {
  for (bool delay_enabled : {true, false}) {
    const RoutineUnderTest r = sprite0_wait(delay_enabled);
    DifferentialOptions o;
    o.seed = delay_enabled ? 102 : 103;
    o.count = 3000;
    // Half of the samples have the hit set. With the delay enabled only those short of 327 dots
    // decline, roughly 0.14 or more of all. With it disabled every set hit declines, about half.
    // The floors sit below these shares, so they fail if the generated states stop reaching one of
    // the two outcomes.
    o.min_taken_share = delay_enabled ? 0.6 : 0.4;
    o.min_declined_share = delay_enabled ? 0.1 : 0.3;
    o.shape = [](Sample& s, Rng& rng) {
      nes::Ppu& ppu = s.core().ppu;
      if (rng.chance(0.5)) {
        ppu.status |= 0x40;
        // Straddles the limit: 320 to 326 must decline, 327 and above must be taken.
        if (rng.chance(0.6)) set_remaining(s, rng.range(320, 334), rng);
      } else {
        ppu.status &= ~0x40;
        shape_spin_distance(s, rng, 27);
      }
    };
    run_differential(r, o);
  }
}

TEST(FastWaitLoops, Sprite0DelayMatchesInterpreter) {
  DifferentialOptions o;
  o.seed = 104;
  o.count = 3000;
  o.min_taken_share = 0.5;
  o.min_declined_share = 0.1;
  o.shape = [](Sample& s, Rng& rng) {
    // Needed by the acceptance rule of sprite0_delay(), which does not look at the hit bit itself.
    s.core().ppu.status |= 0x40;
    if (rng.chance(0.5)) set_remaining(s, rng.range(320, 334), rng);
  };
  run_differential(sprite0_delay(), o);
}

TEST(FastWaitLoops, SpriteYFillMatchesInterpreter) {
  DifferentialOptions o;
  o.seed = 105;
  o.count = 3000;
  o.min_taken_share = 0.4;
  o.min_declined_share = 0.2;
  o.shape = [](Sample& s, Rng& rng) {
    // Straddles the limit of 3051 dots, so that both outcomes occur often enough for the two share
    // floors.
    if (rng.chance(0.5)) set_remaining(s, rng.range(3045, 3057), rng);
  };
  run_differential(sprite_y_fill(), o);
}

// A state from the generator at a hook PC with R placed exactly.
Sample state_at(uint16_t pc, uint64_t r, uint64_t seed = 7) {
  StateGenerator gen(seed);
  Sample s = gen.next(pc);
  // Has to come after next(), which draws a timeline of its own that this replaces. The fixed
  // default seed makes the worked cases repeatable.
  set_remaining(s, r, gen.rng());
  return s;
}

TEST(FastWaitLoops, IdleLoopChargesOnePassWhenTheEventIsDue) {
  Sample s = state_at(IDLE_PC, 0);
  const Sample before = s;
  ASSERT_TRUE(check_one(idle_loop(), s));
  ASSERT_TRUE(game::fast_idle_loop(s.machine, true, s.frame_cycles, s.pending_dots));
  // With R = 0 the rounded-up pass count would be 0, yet the jump at this PC still executes, so
  // one pass of 3 cycles is charged. The differences also rely on check_one leaving s as it was.
  EXPECT_EQ(s.frame_cycles - before.frame_cycles, 3u);
  EXPECT_EQ(s.pending_dots - before.pending_dots, 9u);
  EXPECT_FALSE(first_difference(s.machine, before.machine));
}

TEST(FastWaitLoops, IdleLoopOvershootsTheEventLikeTheCrossingJump) {
  Sample s = state_at(IDLE_PC, 1000);
  // Replaces the generated timeline by one with the same R but known numbers: 7161 - 6161 with
  // nothing pending is 1000. 1000 / 9 rounds up to 112 passes, so 1008 dots are charged and the
  // PPU ends 8 dots past the event.
  s.core().ppu.next_event_dot = 7161;
  s.core().ppu.frame_dot = 7161 - 1000;
  s.pending_dots = 0;
  s.frame_cycles = 0;
  ASSERT_TRUE(check_one(idle_loop(), s));
  ASSERT_TRUE(game::fast_idle_loop(s.machine, true, s.frame_cycles, s.pending_dots));
  EXPECT_EQ(s.frame_cycles, 336u);  // 112 passes
  EXPECT_EQ(s.pending_dots, 1008u);
  s.core().ppu.advance(s.pending_dots);  // the loop's catch-up (sync code 2)
  EXPECT_EQ(s.core().ppu.frame_dot, 7161u + 8);
}

TEST(FastWaitLoops, Sprite0WaitSpinsWithoutTheStatusReadEffects) {
  Sample s = state_at(POLL_PC, 27);
  s.core().ppu.status = 0x80;  // VBlank set, hit clear
  s.core().ppu.first_write = false;
  const Sample before = s;
  ASSERT_TRUE(check_one(sprite0_wait(true), s));
  ASSERT_TRUE(game::fast_sprite0_wait(s.machine, true, true, s.frame_cycles, s.pending_dots));
  // R = 27 is exactly one poll pass of 9 cycles.
  EXPECT_EQ(s.frame_cycles - before.frame_cycles, 9u);
  // The registers end as after the masking of the last poll: 0x80 & 0x40 is 0, hence A = 0 with Z
  // set and N clear.
  EXPECT_EQ(s.core().cpu.a, 0);
  EXPECT_EQ(s.core().cpu.p & (nes::FLAG_N | nes::FLAG_Z), nes::FLAG_Z);
  EXPECT_EQ(s.core().cpu.pc, POLL_PC);
  // A real status read would clear VBlank and reset the write toggle. Both keep their values while
  // the loop spins.
  EXPECT_EQ(s.core().ppu.status, 0x80);
  EXPECT_FALSE(s.core().ppu.first_write);
}

TEST(FastWaitLoops, Sprite0WaitHandsTheSetHitToTheDelay) {
  // R = 326: the delay declines, and so does the wait.
  Sample s = state_at(POLL_PC, 326);
  s.core().ppu.status = 0xC0;
  EXPECT_FALSE(check_one(sprite0_wait(true), s));
  // R = 327: the last poll pass and the delay in one step.
  s = state_at(POLL_PC, 327);
  s.core().ppu.status = 0xC0;
  s.core().ppu.first_write = false;
  const Sample before = s;
  ASSERT_TRUE(check_one(sprite0_wait(true), s));
  ASSERT_TRUE(game::fast_sprite0_wait(s.machine, true, true, s.frame_cycles, s.pending_dots));
  EXPECT_EQ(s.core().cpu.pc, DELAY_EXIT_PC);
  EXPECT_EQ(s.core().cpu.y, 0);
  // A holds the masked status, 0xC0 & 0x40. On this path the status read does take effect: VBlank
  // is cleared, the hit bit stays and the write toggle is reset.
  EXPECT_EQ(s.core().cpu.a, 0x40);
  EXPECT_EQ(s.frame_cycles - before.frame_cycles, 109u);
  EXPECT_EQ(s.core().ppu.status, 0x40);
  EXPECT_TRUE(s.core().ppu.first_write);
  // With the delay's flag clear the set hit is left to the interpreter.
  s = before;
  EXPECT_FALSE(check_one(sprite0_wait(false), s));
}

// 5000 dots are plenty, so the clear hit bit is the only ground for declining. The routine is
// called directly because the rule in sprite0_delay() would expect this state to be taken.
TEST(FastWaitLoops, Sprite0DelayDeclinesWhileTheHitIsClear) {
  Sample s = state_at(POLL_PC, 5000);
  s.core().ppu.status = 0x80;
  const Sample before = s;
  EXPECT_FALSE(game::fast_sprite0_delay(s.machine, true, s.frame_cycles, s.pending_dots));
  EXPECT_FALSE(first_difference(s.machine, before.machine));
}

TEST(FastWaitLoops, SpriteYFillAcceptanceAndPendingStall) {
  Sample s = state_at(FILL_PC, 3050);
  EXPECT_FALSE(check_one(sprite_y_fill(), s));
  s = state_at(FILL_PC, 3051);
  s.core().extra_cycles = 513;
  const Sample before = s;
  ASSERT_TRUE(check_one(sprite_y_fill(), s));
  ASSERT_TRUE(game::fast_sprite_y_fill(s.machine, true, s.frame_cycles, s.pending_dots));
  // The fill writes every fourth byte from $0204 to $02FC, the Y bytes of sprites 1 to 63. Sprite
  // 0 at $0200 keeps its position.
  for (int k = 0; k < 63; ++k) EXPECT_EQ(s.core().ram[0x204 + 4 * k], 0xF8);
  EXPECT_EQ(s.core().ram[0x200], before.core().ram[0x200]);
  EXPECT_EQ(s.core().cpu.pc, subroutine_exit(before.core()).pc);
  // Only the 1017 cycles of the fill are charged. The 513 stall cycles stay in extra_cycles, so
  // adding them here would count them twice.
  EXPECT_EQ(s.frame_cycles - before.frame_cycles, 1017u);
  EXPECT_EQ(s.core().extra_cycles, 513);  // paid by the next interpreted instruction
}

TEST(FastWaitLoops, ClearGateOrForeignPcDeclines) {
  struct Case {
    const char* name;
    uint16_t pc;
    std::function<bool(GameMachine&, bool, uint64_t&, uint64_t&)> call;
  };
  const Case cases[] = {
      {"idle", IDLE_PC, [](GameMachine& m, bool e, uint64_t& f, uint64_t& p) { return game::fast_idle_loop(m, e, f, p); }},
      {"wait", POLL_PC,
       [](GameMachine& m, bool e, uint64_t& f, uint64_t& p) { return game::fast_sprite0_wait(m, e, true, f, p); }},
      {"delay", POLL_PC,
       [](GameMachine& m, bool e, uint64_t& f, uint64_t& p) { return game::fast_sprite0_delay(m, e, f, p); }},
      {"fill", FILL_PC,
       [](GameMachine& m, bool e, uint64_t& f, uint64_t& p) { return game::fast_sprite_y_fill(m, e, f, p); }},
  };
  for (const Case& c : cases) {
    // Variant 0 has the right PC but a clear enable flag, variant 1 a set flag but a PC one byte
    // further. The 20000 dots and the set hit bit rule out every other ground for declining.
    for (int variant = 0; variant < 2; ++variant) {
      Sample s = state_at(c.pc, 20000);
      s.core().ppu.status |= 0x40;
      if (variant == 1) s.core().cpu.pc = static_cast<uint16_t>(c.pc + 1);
      const Sample before = s;
      EXPECT_FALSE(c.call(s.machine, variant == 1, s.frame_cycles, s.pending_dots)) << c.name << " " << variant;
      EXPECT_FALSE(first_difference(s.machine, before.machine)) << c.name;
      // The two counters live outside the machine, so first_difference on the machines does not
      // cover them. A declined call must leave them alone too, or the interpreter would charge the
      // same time again.
      EXPECT_EQ(s.frame_cycles, before.frame_cycles) << c.name;
      EXPECT_EQ(s.pending_dots, before.pending_dots) << c.name;
    }
  }
}

}  // namespace
}  // namespace fast_path_test
