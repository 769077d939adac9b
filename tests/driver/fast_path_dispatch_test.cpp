// The hook dispatch: which PC calls which routine under which flag, the sync
// codes, and whole frames with the sites run natively or interpreted.
#include <gtest/gtest.h>

#include <map>

#include "fast_path_harness.h"
#include "fast_path_sites.h"
#include "frame_loop.h"
#include "site_prg.h"

using fast_path_test::first_difference;
using fast_path_test::Rng;
using game::FAST_PATH_COUNT;
using game::FAST_PATH_SITES;
using game::FastPathHooks;
using game::GameMachine;

namespace {

// ---------------------------------------------------------------- a game over the sites
//
// Reset at $8000 turns the NMI on and idles at $8057. The NMI handler at $8300
// runs through every site once per frame, with register inputs taken from
// zero-page bytes $F2..$FF that the test seeds; glue jumps at $8119, $815C and
// $81E8 bring the handler back from the sites that do not return.
std::vector<uint8_t> game_prg() {
  using driver_test::place;
  std::vector<uint8_t> prg = driver_test::prg_with_expected_code();
  place(prg, 0x8000, {0x78, 0xD8, 0xA2, 0xFF, 0x9A,  // SEI CLD LDX #$FF TXS
                      0xA9, 0x80, 0x8D, 0x00, 0x20,  // LDA #$80 STA $2000
                      0x4C, 0x57, 0x80});            // JMP $8057
  place(prg, 0x8119, {0x4C, 0x08, 0x83});            // after the timer loop: JMP $8308
  place(prg, 0x815C, {0x4C, 0x10, 0x83});            // after the sprite-0 delay: JMP $8310
  place(prg, 0x81E8, {0x4C, 0x15, 0x83});            // after the table loop: JMP $8315
  place(prg, 0x8300, {
      0x20, 0x23, 0x82,        // 8300 JSR $8223  sprite Y fill
      0xA6, 0xF9,              // 8303 LDX $F9
      0x4C, 0x0E, 0x81,        // 8305 JMP $810E  timer countdown (declined when X >= $80)
      0x2C, 0x02, 0x20,        // 8308 BIT $2002  wait for the hit flag to clear
      0x70, 0xFB,              // 830B BVS $8308
      0x4C, 0x50, 0x81,        // 830D JMP $8150  sprite-0 wait and delay
      0xA6, 0xF8,              // 8310 LDX $F8
      0x4C, 0xCF, 0x81,        // 8312 JMP $81CF  table adjust
      0xA9, 0x01, 0x8D, 0x16, 0x40,  // 8315 LDA #1 STA $4016
      0xA9, 0x00, 0x8D, 0x16, 0x40,  // 831A LDA #0 STA $4016
      0xA5, 0xFA, 0x29, 0x01, 0xAA,  // 831F LDA $FA AND #1 TAX
      0x20, 0x6A, 0x8E,        // 8324 JSR $8E6A  joypad read
      0xA6, 0xFB, 0xA4, 0xFC, 0x38,  // 8327 LDX $FB LDY $FC SEC
      0x20, 0xA1, 0x8F,        // 832C JSR $8FA1  digits compare and copy
      0xA5, 0xFD,              // 832F LDA $FD
      0x20, 0xE1, 0x9B,        // 8331 JSR $9BE1  nibble lookup
      0xA6, 0xFE, 0xA4, 0xFF, 0xA5, 0xF7,  // 8334 LDX $FE LDY $FF LDA $F7
      0x20, 0xF0, 0xE3,        // 833A JSR $E3F0  block collision
      0xA6, 0xF6, 0xA4, 0xF5,  // 833D LDX $F6 LDY $F5
      0x20, 0xC0, 0xF1,        // 8341 JSR $F1C0  offscreen bits
      0xA5, 0xF4, 0xA4, 0xF3,  // 8344 LDA $F4 LDY $F3
      0x20, 0x6D, 0xF2,        // 8348 JSR $F26D  offscreen index
      0xA4, 0xF2,              // 834B LDY $F2
      0x20, 0x82, 0xF2,        // 834D JSR $F282  two-sprite write
      0xE6, 0xF9, 0xE6, 0xFB, 0xE6, 0xFD, 0xE6, 0xF5,  // 8350 vary a few inputs
      0x40,                    // 8358 RTI
  });
  driver_test::set_vector(prg, 0xFFFA, 0x8300);
  driver_test::set_vector(prg, 0xFFFC, 0x8000);
  driver_test::set_vector(prg, 0xFFFE, 0x8000);
  return prg;
}

// A powered-on lane of the game with seeded RAM, flags from the PRG check.
GameMachine game_machine(uint64_t seed) {
  nes::NesCore core(game_prg(), std::vector<uint8_t>(nes::CHR_SIZE, 0), true);
  GameMachine m(std::move(core));
  game::validate_fast_path_sites(m.fast_path_enabled, m.core.prg.data(), m.core.prg.size(),
                                 m.core.prg_mask);
  m.power_on();
  Rng rng(seed);
  for (uint8_t& b : m.core.ram) b = rng.mixed_byte();
  m.core.ram[0x075A] = 2;  // lives
  return m;
}

std::optional<std::string> difference_ignoring_flags(GameMachine a, const GameMachine& b) {
  a.fast_path_enabled = b.fast_path_enabled;
  return first_difference(a, b);
}

// The hook policy with a record of what it did at each PC.
struct CountingHooks {
  FastPathHooks inner;
  std::map<uint16_t, int>& taken;
  std::map<uint16_t, int>& declined;
  int delays = 0;

  int try_step(nes::NesCore& core, uint64_t& frame_cycles, uint64_t& pending_dots) {
    const uint16_t pc = core.cpu.pc;
    const int sync = inner.try_step(core, frame_cycles, pending_dots);
    if (sync >= 0) {
      ++taken[pc];
      if (pc == 0x8150 && core.cpu.pc == 0x815C) ++delays;
    } else {
      for (const auto& site : FAST_PATH_SITES) {
        if (site.has_hook_pc && site.hook_pc == pc) ++declined[pc];
      }
    }
    return sync;
  }
};

// ---------------------------------------------------------------- single steps

// A lane standing at `pc` after the sprite-0 hit, far from the next event.
GameMachine machine_at(uint16_t pc) {
  nes::NesCore core(driver_test::prg_with_expected_code(), std::vector<uint8_t>(nes::CHR_SIZE, 0), true);
  GameMachine m(std::move(core));
  m.fast_path_enabled.fill(true);
  m.core.ram.fill(0);
  m.core.cpu.pc = pc;
  m.core.cpu.sp = 0xF0;
  m.core.ram[0x1F1] = 0x33;  // return address $4433 - 1
  m.core.ram[0x1F2] = 0x44;
  m.core.ppu.frame_dot = nes::SPRITE0_HIT_DOT + 10;
  m.core.ppu.next_event_dot = nes::FRAME_DOTS;
  return m;
}

struct StepResult {
  int sync;
  uint64_t frame_cycles, pending_dots;
};

StepResult step(GameMachine& m, uint64_t frame_cycles = 100, uint64_t pending_dots = 300) {
  FastPathHooks hooks{m};
  const int sync = hooks.try_step(m.core, frame_cycles, pending_dots);
  return {sync, frame_cycles, pending_dots};
}

}  // namespace

TEST(FastPathDispatch, ClearFlagOrOtherPcLeavesTheStepToTheInterpreter) {
  for (const auto& site : FAST_PATH_SITES) {
    if (!site.has_hook_pc) continue;
    GameMachine m = machine_at(site.hook_pc);
    m.fast_path_enabled[site.index] = false;
    const GameMachine before = m;
    const StepResult r = step(m);
    EXPECT_EQ(r.sync, -1) << site.routine;
    EXPECT_EQ(r.frame_cycles, 100u);
    EXPECT_EQ(r.pending_dots, 300u);
    const auto diff = first_difference(m, before);
    EXPECT_FALSE(diff.has_value()) << site.routine << ": " << diff.value_or("");
  }
  for (uint16_t pc : {0x0000, 0x8000, 0x8056, 0x8058, 0x8157, 0x815C, 0x9BE0, 0xF2C9, 0xFFFF}) {
    GameMachine m = machine_at(pc);
    const GameMachine before = m;
    EXPECT_EQ(step(m).sync, -1) << std::hex << pc;
    EXPECT_FALSE(first_difference(m, before).has_value()) << std::hex << pc;
  }
}

TEST(FastPathDispatch, TakenSitesReturnTheirSyncCodes) {
  struct Case {
    int site;
    uint8_t x;
  };
  // Inputs every routine accepts with ample dots before the next event.
  const Case cases[] = {{0, 0}, {1, 0}, {3, 2}, {4, 0}, {5, 3}, {6, 0}, {7, 5},
                        {8, 0}, {9, 1}, {10, 1}, {11, 0}, {12, 0}};
  for (const Case& c : cases) {
    const auto& site = FAST_PATH_SITES[c.site];
    GameMachine m = machine_at(site.hook_pc);
    m.core.cpu.x = c.x;
    m.core.cpu.y = 5;
    const StepResult r = step(m);
    EXPECT_EQ(r.sync, site.sync_code) << site.routine;
    EXPECT_GT(r.frame_cycles, 100u) << site.routine;
    EXPECT_EQ(r.pending_dots - 300, 3 * (r.frame_cycles - 100)) << site.routine;
  }
}

TEST(FastPathDispatch, DeclinedRoutineChangesNothing) {
  struct Case {
    uint16_t pc;
    uint8_t x;
    uint64_t frame_dot;  // next event at the frame end
  };
  const Case cases[] = {
      {0x810E, 0x80, nes::SPRITE0_HIT_DOT},      // timer countdown: X >= $80
      {0x8E6A, 0x02, nes::SPRITE0_HIT_DOT},      // joypad read: X >= 2
      {0x8223, 0x00, nes::FRAME_DOTS - 300 - 3050},  // sprite Y fill: R = 3050
  };
  for (const Case& c : cases) {
    GameMachine m = machine_at(c.pc);
    m.core.cpu.x = c.x;
    m.core.ppu.frame_dot = c.frame_dot;
    const GameMachine before = m;
    const StepResult r = step(m);
    EXPECT_EQ(r.sync, -1) << std::hex << c.pc;
    EXPECT_EQ(r.frame_cycles, 100u);
    EXPECT_EQ(r.pending_dots, 300u);
    EXPECT_FALSE(first_difference(m, before).has_value()) << std::hex << c.pc;
  }
}

TEST(FastPathDispatch, SpriteZeroWaitGetsTheDelayFlag) {
  for (bool delay_flag : {false, true}) {
    GameMachine m = machine_at(0x8150);
    m.core.ppu.status = 0x40;  // hit flag set: the poll exits, the delay follows
    m.fast_path_enabled[game::SITE_SPRITE0_DELAY] = delay_flag;
    const GameMachine before = m;
    const StepResult r = step(m);
    if (delay_flag) {
      EXPECT_EQ(r.sync, 2);
      EXPECT_EQ(m.core.cpu.pc, 0x815C);
      EXPECT_EQ(r.frame_cycles, 100u + 109u);
    } else {
      EXPECT_EQ(r.sync, -1);
      EXPECT_FALSE(first_difference(m, before).has_value());
    }
  }
}

// Whole frames: every combination of one site switched off (and all off) must
// leave the machine exactly as with every site on, frame after frame.
TEST(FastPathDispatch, FramesMatchWithSitesInterpreted) {
  std::map<uint16_t, int> taken, declined;
  int delays = 0;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    GameMachine native = game_machine(seed);
    ASSERT_EQ(std::count(native.fast_path_enabled.begin(), native.fast_path_enabled.end(), true), 13);
    std::vector<GameMachine> others;
    for (size_t k = 0; k <= FAST_PATH_COUNT; ++k) {
      GameMachine m = native;
      if (k == FAST_PATH_COUNT) m.fast_path_enabled.fill(false);
      else m.fast_path_enabled[k] = false;
      others.push_back(m);
    }
    GameMachine counted = native;
    for (int frame = 0; frame < 6; ++frame) {
      const uint8_t action = static_cast<uint8_t>(seed * 37 + frame);
      const float reward = native.step_frame(action);
      CountingHooks hooks{FastPathHooks{counted}, taken, declined};
      nes::NoProbe probe;
      nes::run_frame_loop(counted.core, action, hooks, probe);
      counted.refresh_game_info();
      delays += hooks.delays;
      const auto counted_diff = first_difference(counted, native);
      ASSERT_FALSE(counted_diff.has_value()) << counted_diff.value_or("");
      for (size_t k = 0; k < others.size(); ++k) {
        EXPECT_EQ(others[k].step_frame(action), reward);
        const auto diff = difference_ignoring_flags(others[k], native);
        ASSERT_FALSE(diff.has_value()) << "seed " << seed << " frame " << frame << ", "
                                       << (k == FAST_PATH_COUNT ? "all sites" : FAST_PATH_SITES[k].routine)
                                       << " interpreted: " << *diff;
      }
    }
  }
  // The run did exercise the sites natively, and some declines.
  for (const auto& site : FAST_PATH_SITES) {
    if (site.has_hook_pc) {
      EXPECT_GT(taken[site.hook_pc], 0) << site.routine;
    }
  }
  EXPECT_GT(delays, 0);
  EXPECT_GT(declined[0x810E], 0);
}
