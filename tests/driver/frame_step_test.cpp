// The frame step: power-on values, the game-value readout, the reward and the
// episode end.
#include <gtest/gtest.h>

#include "fast_path_harness.h"
#include "fast_path_sites.h"
#include "frame_loop.h"
#include "game_info.h"
#include "profiler.h"
#include "site_prg.h"

using fast_path_test::first_difference;
using game::GameMachine;

namespace {

// The expected code at the sites, NOPs elsewhere: the reset vector points at
// $8000, so the program slides into the idle loop at $8057 and stays there
// (NMI off). RAM is only changed by the tests.
GameMachine idle_machine() {
  std::vector<uint8_t> prg = driver_test::prg_with_expected_code();
  // The 87 NOPs from $8000 to $8056 lead into the jump at $8057.
  driver_test::set_vector(prg, 0xFFFC, 0x8000);
  driver_test::set_vector(prg, 0xFFFA, 0x8000);
  nes::NesCore core(std::move(prg), std::vector<uint8_t>(nes::CHR_SIZE, 0), true);
  GameMachine m(std::move(core));
  // The flags come from the PRG alone and power_on keeps them, so checking once before it is
  // enough.
  game::validate_fast_path_sites(m.fast_path_enabled, m.core.prg.data(), m.core.prg.size(),
                                 m.core.prg_mask);
  m.power_on();
  // The readout has to follow this frame, as it takes the values from RAM. The program writes no
  // RAM, so lives still reads as -1 until a test stores something else.
  m.core.run_frame(0);
  m.refresh_game_info();
  return m;
}

}  // namespace

TEST(GameMachinePowerOn, SentinelsDoneClearOverrideAbsentFlagsKept) {
  GameMachine m = idle_machine();
  m.done = true;
  // An all-zero RAM gives values unlike the power-on ones, so the checks below show that power_on
  // restores them.
  m.game_info = game::read_game_info(std::array<uint8_t, nes::RAM_SIZE>{});
  m.core.ppu.scroll_override_x_px = 77;
  // One cleared flag among set ones reveals a power_on that would check the image again or fill
  // the flags.
  m.fast_path_enabled[4] = false;
  const auto flags = m.fast_path_enabled;
  m.power_on();
  EXPECT_FALSE(m.done);
  EXPECT_FALSE(m.core.ppu.scroll_override_x_px.has_value());
  EXPECT_EQ(m.fast_path_enabled, flags);
  EXPECT_EQ(m.game_info.x_pos, 65535);
  EXPECT_EQ(m.game_info.score, 1666665u);
  EXPECT_EQ(m.game_info.time, 1665);
  EXPECT_EQ(m.game_info.lives, -1);
  EXPECT_EQ(m.game_info.xscroll_lo, 255);
  EXPECT_EQ(m.core.ppu.frame, 0u);
}

TEST(GameMachineRefresh, ReadsRamClearsOverrideNeverSetsDone) {
  GameMachine m = idle_machine();
  // A lives byte of 0xFF is what ends an episode in step_frame. Here it must only show up as -1.
  m.core.ram[0x075A] = 0xFF;
  m.core.ram[0x071C] = 0x42;
  m.core.ppu.scroll_override_x_px = 12;
  m.refresh_game_info();
  EXPECT_EQ(m.game_info.lives, -1);
  EXPECT_EQ(m.game_info.xscroll_lo, 0x42);
  EXPECT_FALSE(m.core.ppu.scroll_override_x_px.has_value());
  EXPECT_FALSE(m.done);
}

// The reward is the new low byte minus the old one, or 0 if that is negative; the high byte takes
// no part. 0xFA to 0x04 with a carry is 10 pixels forward but earns 0, while 0x10 to 0x11 earns 1
// even though the high byte drops from 3 to 0.
TEST(GameMachineStepFrame, RewardCountsOnlyForwardMovesOfTheLowScrollByte) {
  struct Case {
    uint8_t old_lo, new_lo, old_hi, new_hi;
    float reward;
  };
  const Case cases[] = {
      {0x10, 0x18, 0, 0, 8.0f}, {0x18, 0x10, 0, 0, 0.0f}, {0xFA, 0x04, 0, 1, 0.0f},
      {0x05, 0x05, 0, 0, 0.0f}, {0x00, 0xFF, 0, 0, 255.0f}, {0x10, 0x08, 0, 1, 0.0f},
      {0x10, 0x11, 3, 0, 1.0f},
  };
  for (const Case& c : cases) {
    GameMachine m = idle_machine();
    // Power-on leaves the lives byte at 0xFF, which would end the episode in the step and fail the
    // check of done below.
    m.core.ram[0x075A] = 2;
    m.core.ram[0x071C] = c.old_lo;
    m.core.ram[0x071A] = c.old_hi;
    // Makes old_lo the stored readout that step_frame subtracts from. The new bytes must be
    // written after it.
    m.refresh_game_info();
    m.core.ram[0x071C] = c.new_lo;
    m.core.ram[0x071A] = c.new_hi;
    const uint64_t frame = m.core.ppu.frame;
    EXPECT_EQ(m.step_frame(0), c.reward) << int(c.old_lo) << " -> " << int(c.new_lo);
    EXPECT_EQ(m.core.ppu.frame, frame + 1);
    EXPECT_EQ(m.game_info.xscroll_lo, c.new_lo);
    EXPECT_FALSE(m.done);
  }
}

TEST(GameMachineStepFrame, OldScrollIsTheLastReadoutNotTheRam) {
  GameMachine m = idle_machine();
  m.core.ram[0x075A] = 2;
  m.core.ram[0x071C] = 0x10;
  m.refresh_game_info();
  m.core.ram[0x071C] = 0x16;  // written after the readout, before the frame
  // 0x16 - 0x10 is 6. Taking the old scroll from RAM at the start of the step would give 0.
  EXPECT_EQ(m.step_frame(0), 6.0f);
}

TEST(GameMachineStepFrame, StoresTheActionAndClearsTheOverride) {
  GameMachine m = idle_machine();
  m.core.ram[0x075A] = 2;
  // An override lasts for one step at most; a caller that wants it again has to set it before the
  // next one.
  m.core.ppu.scroll_override_x_px = 300;
  m.step_frame(0x81);
  EXPECT_EQ(m.core.controller_state, 0x81);
  EXPECT_FALSE(m.core.ppu.scroll_override_x_px.has_value());
}

TEST(GameMachineStepFrame, LivesFFEndsTheEpisodeAndKeepsTheFramesReward) {
  GameMachine m = idle_machine();
  m.core.ram[0x075A] = 2;
  m.core.ram[0x071C] = 0x20;
  m.refresh_game_info();
  m.core.ram[0x075A] = 0xFF;
  m.core.ram[0x071C] = 0x23;
  // 0x23 - 0x20 is 3: the frame that ends the episode is still paid.
  EXPECT_EQ(m.step_frame(0), 3.0f);
  EXPECT_TRUE(m.done);
  EXPECT_EQ(m.game_info.lives, -1);

  // Ended: no frame runs, nothing changes, even with a lives byte that is no
  // longer 0xFF and a pending override.
  m.core.ram[0x075A] = 1;
  // 0x40 would earn 29 over the stored 0x23 if the step still ran.
  m.core.ram[0x071C] = 0x40;
  m.core.ppu.scroll_override_x_px = 5;
  const GameMachine before = m;
  EXPECT_EQ(m.step_frame(0x01), 0.0f);
  const auto diff = first_difference(m, before);
  EXPECT_FALSE(diff.has_value()) << diff.value_or("");
  // The last step stored action 0, so a store of 0x01 would show here.
  EXPECT_EQ(m.core.controller_state, before.core.controller_state);
  EXPECT_TRUE(m.done);
}

TEST(GameMachineStepFrame, OnlyTheFrameStepSetsDone) {
  // Power-on leaves every RAM byte 0xFF (lives included): the settling frame and
  // the readout do not end the episode; the first frame step does.
  GameMachine m = idle_machine();
  // Guards the premise of this test: the settling frame has not touched the lives byte.
  EXPECT_EQ(m.core.ram[0x075A], 0xFF);
  EXPECT_EQ(m.game_info.lives, -1);
  EXPECT_FALSE(m.done);
  m.step_frame(0);
  EXPECT_TRUE(m.done);

  // A machine that has ended can be used again after power_on alone.
  m.power_on();
  EXPECT_FALSE(m.done);
}

TEST(GameMachineStepFrameProfiled, SameStepWithTheLoopCounters) {
  for (bool fast : {true, false}) {
    GameMachine plain = idle_machine();
    plain.core.ram[0x075A] = 2;
    // Overrides the result of the PRG check, so that the same frame runs once with the hooks and
    // once in the interpreter alone.
    plain.fast_path_enabled.fill(fast);
    plain.core.ram[0x071C] = 0x05;
    plain.refresh_game_info();
    plain.core.ram[0x071C] = 0x09;
    // Copied after the whole set-up and before either step, so both machines start from the same
    // state.
    GameMachine profiled = plain;
    nes::LaneProfiler profiler;
    const float expected = plain.step_frame(0x10);
    EXPECT_EQ(expected, 4.0f);
    EXPECT_EQ(profiled.step_frame_profiled(0x10, profiler), expected);
    const auto diff = first_difference(profiled, plain);
    EXPECT_FALSE(diff.has_value()) << diff.value_or("");

    EXPECT_EQ(profiler.frame_steps, 1u);
    EXPECT_EQ(profiler.ppu_completed_frames, 1u);
    EXPECT_GE(profiler.ppu_tick_calls, 1u);
    uint64_t opcodes = 0;
    for (uint64_t n : profiler.opcode_counts) opcodes += n;
    EXPECT_EQ(opcodes, profiler.cpu_steps);
    if (fast) {
      // The idle loop runs natively: taken hooks are not counted.
      EXPECT_EQ(profiler.cpu_steps, 0u);
    } else {
      // An NTSC frame of 262 lines with 341 dots has 89342 dots. At 9 dots a jump that makes about
      // 9900 steps, all of them the JMP (opcode 0x4C) at $8057.
      EXPECT_GT(profiler.cpu_steps, 9000u);
      EXPECT_EQ(profiler.pc_counts[0x8057], profiler.cpu_steps);
      EXPECT_EQ(profiler.opcode_counts[0x4C], profiler.cpu_steps);
    }
  }
}

TEST(GameMachineStepFrameProfiled, DoneMachineCountsNothing) {
  GameMachine m = idle_machine();
  m.done = true;
  const GameMachine before = m;
  nes::LaneProfiler profiler;
  EXPECT_EQ(m.step_frame_profiled(0, profiler), 0.0f);
  EXPECT_FALSE(first_difference(m, before).has_value());
  EXPECT_EQ(profiler.frame_steps, 0u);
  EXPECT_EQ(profiler.cpu_steps, 0u);
  EXPECT_EQ(profiler.ppu_tick_calls, 0u);
  // The time stays 0 as well, so an ended machine adds nothing to the stepping time.
  EXPECT_EQ(profiler.frame_stepping_ns, 0u);
}
