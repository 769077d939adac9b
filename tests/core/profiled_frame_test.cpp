// The frame loop with the profiler's probe: same behaviour as the plain loop,
// and counters that agree with the instructions the loop ran.
#include <gtest/gtest.h>

#include <map>

#include "frame_loop.h"
#include "profiler.h"
#include "test_util.h"

namespace {

using nes::LaneProfiler;

// $8000: LDA #$80; STA $2000 (NMI on); loop: INX; JMP loop. NMI handler at $9000: RTI.
nes::NesCore nmi_loop_core() {
  auto core = test_util::core_with_program({0xA9, 0x80, 0x8D, 0x00, 0x20, 0xE8, 0x4C, 0x05, 0x80});
  core.prg[0x1000] = 0x40;  // RTI at $9000
  core.prg[0x7FFA] = 0x00;
  core.prg[0x7FFB] = 0x90;
  return core;
}

// Cycles of the opcodes the program uses (no page crossings, no stalls).
const std::map<uint8_t, uint64_t> CYCLES = {{0xA9, 2}, {0x8D, 4}, {0xE8, 2}, {0x4C, 3}, {0x40, 6}};

uint64_t counted_cycles(const LaneProfiler& p) {
  uint64_t cycles = 0;
  for (int op = 0; op < 256; ++op) {
    if (p.opcode_counts[op] == 0) continue;
    EXPECT_TRUE(CYCLES.count(static_cast<uint8_t>(op))) << op;
    cycles += p.opcode_counts[op] * CYCLES.at(static_cast<uint8_t>(op));
  }
  return cycles;
}

void expect_same_console(const nes::NesCore& a, const nes::NesCore& b) {
  EXPECT_EQ(a.cpu.pc, b.cpu.pc);
  EXPECT_EQ(a.cpu.a, b.cpu.a);
  EXPECT_EQ(a.cpu.x, b.cpu.x);
  EXPECT_EQ(a.cpu.sp, b.cpu.sp);
  EXPECT_EQ(a.cpu.p, b.cpu.p);
  EXPECT_EQ(a.ram, b.ram);
  EXPECT_EQ(a.ppu.frame, b.ppu.frame);
  EXPECT_EQ(a.ppu.frame_dot, b.ppu.frame_dot);
  EXPECT_EQ(a.ppu.next_event_dot, b.ppu.next_event_dot);
  EXPECT_EQ(a.ppu.status, b.ppu.status);
}

TEST(ProfiledFrameLoop, CountsWhatThePlainLoopRuns) {
  nes::NesCore plain = nmi_loop_core();
  nes::NesCore profiled = nmi_loop_core();
  LaneProfiler p;
  nes::NoHooks hooks;
  const uint64_t frames = 3;
  for (uint64_t i = 0; i < frames; ++i) {
    const bool plain_ended = plain.run_frame(0x5A);
    EXPECT_EQ(nes::run_frame_profiled(profiled, 0x5A, hooks, p), plain_ended);
    expect_same_console(plain, profiled);
  }
  EXPECT_EQ(p.frame_steps, frames);
  EXPECT_EQ(p.ppu_completed_frames, frames);
  EXPECT_EQ(profiled.ppu.frame, frames);
  // Every dot the instructions ran was caught up; the last overshoot counts in
  // the next frame.
  EXPECT_EQ(p.ppu_tick_cycles, frames * nes::FRAME_DOTS + profiled.ppu.frame_dot);
  EXPECT_EQ(p.ppu_tick_cycles, 3 * counted_cycles(p));
  EXPECT_GE(p.ppu_tick_calls, frames * 4);  // at least one catch-up per event

  uint64_t pc_total = 0;
  for (uint64_t c : p.pc_counts) pc_total += c;
  EXPECT_EQ(pc_total, p.cpu_steps);
  EXPECT_EQ(p.pc_counts[0x8000], 1u);
  EXPECT_EQ(p.pc_counts[0x8002], 1u);
  EXPECT_EQ(p.opcode_counts[0xA9], 1u);
  EXPECT_EQ(p.opcode_counts[0x8D], 1u);
  EXPECT_EQ(p.pc_counts[0x8005], p.opcode_counts[0xE8]);
  EXPECT_EQ(p.pc_counts[0x8006], p.opcode_counts[0x4C]);
  // One NMI per VBlank (the entries themselves are not counted), each ending in RTI.
  EXPECT_EQ(p.pc_counts[0x9000], frames);
  EXPECT_EQ(p.opcode_counts[0x40], frames);
}

// Steps taken by a hook are not counted as instructions; their dots are caught up.
struct JumpHook {
  uint64_t taken = 0;
  int try_step(nes::NesCore& core, uint64_t& frame_cycles, uint64_t& pending_dots) {
    if (core.cpu.pc != 0x8006 || (taken++ & 1)) return -1;
    core.cpu.pc = 0x8005;
    frame_cycles += 3;
    pending_dots += 9;
    return 0;
  }
};

TEST(ProfiledFrameLoop, TakenHooksAreNotCounted) {
  nes::NesCore core = nmi_loop_core();
  LaneProfiler p;
  JumpHook hooks;
  ASSERT_TRUE(nes::run_frame_profiled(core, 0, hooks, p));
  const uint64_t hook_taken = (hooks.taken + 1) / 2;
  EXPECT_GT(hook_taken, 0u);
  EXPECT_EQ(p.opcode_counts[0x4C] + hook_taken, hooks.taken);
  EXPECT_EQ(p.ppu_tick_cycles, 3 * (counted_cycles(p) + 3 * hook_taken));
  EXPECT_EQ(p.frame_steps, 1u);
  EXPECT_EQ(p.ppu_completed_frames, 1u);
}

}  // namespace
