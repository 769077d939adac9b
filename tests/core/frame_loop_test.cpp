// The frame loop: frame ends, NMI entry, the cycle limit, what a program polling
// $2002 sees, the status-bar split, and the handling of hook routines. The lazy
// timeline catch-up is compared with a plain loop that advances the timeline
// after every instruction.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <map>

#include "frame_loop.h"
#include "test_util.h"

using nes::NesCore;
using test_util::core_with_program;

namespace {

// The frame loop's semantics without the lazy catch-up: the timeline is advanced
// after every instruction.
bool reference_run_frame(NesCore& core, uint8_t action) {
  core.controller_state = action;
  uint64_t frame_cycles = 0;
  for (;;) {
    core.enter_nmi();
    const uint16_t pc = core.cpu.pc;
    const uint8_t opcode = pc >= 0x8000 ? core.prg_byte(pc) : core.bus_read(pc);
    core.cpu.pc = static_cast<uint16_t>(pc + 1);
    const uint64_t cycles = core.execute(opcode);
    frame_cycles += cycles;
    core.ppu.record_status_bar_split(3 * cycles);
    const bool ended = core.ppu.advance(3 * cycles);
    if (ended || frame_cycles >= nes::FRAME_CYCLE_LIMIT) return ended;
  }
}

void expect_same_state(const NesCore& a, const NesCore& b, int frame) {
  ASSERT_EQ(a.cpu.pc, b.cpu.pc) << "frame " << frame;
  ASSERT_EQ(a.cpu.a, b.cpu.a) << "frame " << frame;
  ASSERT_EQ(a.cpu.x, b.cpu.x) << "frame " << frame;
  ASSERT_EQ(a.cpu.y, b.cpu.y) << "frame " << frame;
  ASSERT_EQ(a.cpu.sp, b.cpu.sp) << "frame " << frame;
  ASSERT_EQ(a.cpu.p, b.cpu.p) << "frame " << frame;
  ASSERT_EQ(a.ram, b.ram) << "frame " << frame;
  ASSERT_EQ(a.ppu.oam, b.ppu.oam) << "frame " << frame;
  ASSERT_EQ(a.ppu.vram, b.ppu.vram) << "frame " << frame;
  ASSERT_EQ(a.ppu.status, b.ppu.status) << "frame " << frame;
  ASSERT_EQ(a.ppu.frame_dot, b.ppu.frame_dot) << "frame " << frame;
  ASSERT_EQ(a.ppu.next_event_dot, b.ppu.next_event_dot) << "frame " << frame;
  ASSERT_EQ(a.ppu.frame, b.ppu.frame) << "frame " << frame;
  ASSERT_EQ(a.ppu.nmi_pending, b.ppu.nmi_pending) << "frame " << frame;
  ASSERT_EQ(a.ppu.scroll_x_px, b.ppu.scroll_x_px) << "frame " << frame;
  ASSERT_EQ(a.ppu.last_status_bar_split_x, b.ppu.last_status_bar_split_x) << "frame " << frame;
  ASSERT_EQ(a.ppu.current_status_bar_split_x, b.ppu.current_status_bar_split_x)
      << "frame " << frame;
  ASSERT_EQ(a.controller_shift, b.controller_shift) << "frame " << frame;
}

// Counts instructions and records every catch-up.
struct RecordingProbe {
  uint64_t instructions = 0;
  std::vector<uint16_t> pcs;
  std::vector<std::pair<uint64_t, bool>> catch_ups;
  void instruction(uint16_t pc, uint8_t) {
    ++instructions;
    pcs.push_back(pc);
  }
  void catch_up(uint64_t dots, bool ended) { catch_ups.emplace_back(dots, ended); }
};

// A fake hook policy. At every step it records the timeline position it sees;
// at the PCs of `routines` it runs the scripted routine, which may decline.
struct ScriptedHooks {
  struct Routine {
    uint64_t cost;    // cycles
    uint16_t next_pc;
    int sync;         // -1: decline
    std::function<void(NesCore&)> effect;
  };
  struct Seen {
    uint16_t pc;
    uint64_t frame_dot, pending_dots, frame_cycles;
    uint8_t status;
    uint8_t a;
  };
  std::map<uint16_t, Routine> routines;
  std::vector<Seen> seen;
  int calls = 0;

  int try_step(NesCore& core, uint64_t& frame_cycles, uint64_t& pending_dots) {
    seen.push_back(
        {core.cpu.pc, core.ppu.frame_dot, pending_dots, frame_cycles, core.ppu.status, core.cpu.a});
    auto it = routines.find(core.cpu.pc);
    if (it == routines.end() || it->second.sync < 0) return -1;
    ++calls;
    const Routine& r = it->second;
    if (r.effect) r.effect(core);
    core.cpu.pc = r.next_pc;
    frame_cycles += r.cost;
    pending_dots += 3 * r.cost;
    return r.sync;
  }
};

template <class Hooks>
bool run_with(NesCore& core, Hooks& hooks, uint8_t action = 0) {
  nes::NoProbe probe;
  return nes::run_frame_loop(core, action, hooks, probe);
}

}  // namespace

TEST(FrameLoop, PowerOnThenOneCallRunsToTheFrameEnd) {
  NesCore core = test_util::load_cart_core("idle");
  RecordingProbe probe;
  nes::NoHooks hooks;
  EXPECT_TRUE(nes::run_frame_loop(core, 0, hooks, probe));
  EXPECT_EQ(core.ppu.frame, 1u);
  // The call stops right after the instruction that crossed the frame end: the
  // overshoot is less than that instruction's dots (at most 7 cycles here).
  EXPECT_LT(core.ppu.frame_dot, 21u);
  EXPECT_EQ(core.ppu.next_event_dot, 341u);
  ASSERT_FALSE(probe.catch_ups.empty());
  EXPECT_TRUE(probe.catch_ups.back().second);
  // Catch-ups happen only at events: VBlank, its end, the sprite-0 hit, the
  // frame end (the NMI is enabled only after the reset code has run, so the
  // first one is taken in this frame too).
  EXPECT_EQ(probe.catch_ups.size(), 4u);
  uint64_t dots = 0;
  for (auto [d, ended] : probe.catch_ups) dots += d;
  EXPECT_EQ(dots, 89342u + core.ppu.frame_dot);
  // The NMI handler counted the VBlank of this frame.
  EXPECT_EQ(core.ram[0], 1);
}

TEST(FrameLoop, MatchesPerInstructionTimelineOnTestCartridges) {
  for (const char* cart : {"idle", "cpu_mix"}) {
    NesCore lazy = test_util::load_cart_core(cart);
    NesCore plain = test_util::load_cart_core(cart);
    for (int frame = 0; frame < 30; ++frame) {
      const uint8_t action = static_cast<uint8_t>(frame * 37 + 11);
      const bool a = lazy.run_frame(action);
      const bool b = reference_run_frame(plain, action);
      ASSERT_EQ(a, b) << cart;
      ASSERT_TRUE(a) << cart;
      expect_same_state(lazy, plain, frame);
    }
  }
}

TEST(FrameLoop, CpuMixCartridgeNeverIdlesAndReadsTheController) {
  NesCore a = test_util::load_cart_core("cpu_mix");
  NesCore b = test_util::load_cart_core("cpu_mix");
  RecordingProbe probe;
  nes::NoHooks hooks;
  for (int frame = 0; frame < 5; ++frame) {
    ASSERT_TRUE(nes::run_frame_loop(a, 0, hooks, probe));
    ASSERT_TRUE(b.run_frame(frame == 2 ? 0x81 : 0));
  }
  EXPECT_GT(probe.instructions, 5u * 8000u);
  EXPECT_NE(a.ram, b.ram);  // the buttons changed the course of the run
}

TEST(FrameLoop, NmiEntersAfterTheInstructionThatCrossedVblank) {
  // LDA #$80 ; STA $2000 ; then NOPs. The handler at $9000 loops on itself.
  NesCore core = core_with_program({0xA9, 0x80, 0x8D, 0x00, 0x20});
  core.prg[0x1000] = 0x4C;  // $9000: JMP $9000
  core.prg[0x1001] = 0x00;
  core.prg[0x1002] = 0x90;
  core.prg[0x7FFA] = 0x00;
  core.prg[0x7FFB] = 0x90;
  core.cpu.p = 0xDB;  // B set, bit 5 clear: the pushed copy clears B and sets bit 5
  RecordingProbe probe;
  nes::NoHooks hooks;
  ASSERT_TRUE(nes::run_frame_loop(core, 0, hooks, probe));
  // 6 cycles of setup, then NOPs of 2: the NOP that ends at cycle 114 (dot 342)
  // is the 54th, at $8005 + 53 = $803A. The next instruction is the handler's.
  auto it = std::find(probe.pcs.begin(), probe.pcs.end(), 0x9000);
  ASSERT_NE(it, probe.pcs.end());
  ASSERT_NE(it, probe.pcs.begin());
  EXPECT_EQ(*(it - 1), 0x803A);
  EXPECT_EQ(it - probe.pcs.begin(), 2 + 54);
  EXPECT_EQ(core.cpu.sp, 0xFA);
  EXPECT_EQ(core.ram[0x1FD], 0x80);
  EXPECT_EQ(core.ram[0x1FC], 0x3B);
  EXPECT_EQ(core.ram[0x1FB], 0xE9);  // p after LDA #$80 is 0xF9
  EXPECT_EQ(core.cpu.p, 0xFD);
  EXPECT_FALSE(core.ppu.nmi_pending);
}

TEST(FrameLoop, NmiRequestedByControlWriteIsEnteredBeforeTheNextInstruction) {
  // VBlank is already set; LDA #$80 ; STA $2000 requests the NMI at once.
  NesCore core = core_with_program({0xA9, 0x80, 0x8D, 0x00, 0x20, 0xEA});
  core.prg[0x7FFA] = 0x00;
  core.prg[0x7FFB] = 0x90;
  core.ppu.status = 0x80;
  RecordingProbe probe;
  nes::NoHooks hooks;
  nes::run_frame_loop(core, 0, hooks, probe);
  ASSERT_GE(probe.pcs.size(), 3u);
  EXPECT_EQ(probe.pcs[1], 0x8002);
  EXPECT_EQ(probe.pcs[2], 0x9000);
  EXPECT_EQ(core.ram[0x1FC], 0x05);
}

TEST(FrameLoop, CycleLimitStopsATimelineWithoutFrameEnd) {
  NesCore core = core_with_program({});  // NOPs everywhere
  core.ppu.next_event_dot = std::numeric_limits<uint64_t>::max();
  RecordingProbe probe;
  nes::NoHooks hooks;
  EXPECT_FALSE(nes::run_frame_loop(core, 0, hooks, probe));
  EXPECT_EQ(probe.instructions, 20000u);  // 40000 cycles of NOPs
  ASSERT_EQ(probe.catch_ups.size(), 1u);
  EXPECT_EQ(probe.catch_ups[0].first, 120000u);
  EXPECT_FALSE(probe.catch_ups[0].second);
  EXPECT_EQ(core.ppu.frame_dot, 120000u);
  EXPECT_EQ(core.ppu.frame, 0u);
}

TEST(FrameLoop, PollingProgramSeesEachEventAfterItsDot) {
  // $8000: LDA $2002 ; JMP $8000. A read returns the status of the timeline at
  // the dot where its instruction starts: VBlank from dot 341 (once: the read
  // clears it) to 7161, the sprite-0 hit from 17733 to 7161 of the next frame.
  NesCore core = core_with_program({0xAD, 0x02, 0x20, 0x4C, 0x00, 0x80});
  ScriptedHooks spy;
  for (int frame = 0; frame < 3; ++frame) {
    spy.seen.clear();
    ASSERT_TRUE(run_with(core, spy));
    EXPECT_LT(core.ppu.frame_dot, 21u);  // ended by the instruction that crossed 89342
    uint64_t read_dot = 0;
    bool vblank_read = false;
    int vblank_reads = 0;
    uint64_t first_hit = 0;
    for (const auto& s : spy.seen) {
      const uint64_t dot = s.frame_dot + s.pending_dots;
      if (s.pc == 0x8000) {
        read_dot = dot;
        continue;
      }
      ASSERT_EQ(s.pc, 0x8003);
      const bool vblank = read_dot >= 341 && read_dot < 7161 && !vblank_read;
      const bool hit = read_dot >= 17733 || (read_dot < 7161 && frame > 0);
      ASSERT_EQ(s.a, (vblank ? 0x80 : 0) | (hit ? 0x40 : 0)) << "frame " << frame << " dot " << read_dot;
      if (vblank) {
        vblank_read = true;
        ++vblank_reads;
        EXPECT_LT(read_dot, 341u + 21u);
      }
      if (hit && read_dot >= 17733 && first_hit == 0) first_hit = read_dot;
    }
    EXPECT_EQ(vblank_reads, 1);
    EXPECT_GE(first_hit, 17733u);
    EXPECT_LT(first_hit, 17733u + 21u);
  }
}

TEST(FrameLoop, ScrollWriteInLine31RecordsTheSplitWhereTheInstructionEnds) {
  // Wait for the sprite-0 hit, 60 NOPs, LDA #$10 ; STA $2005 ; then loop.
  std::vector<uint8_t> code = {0x2C, 0x02, 0x20, 0x50, 0xFB};
  code.insert(code.end(), 60, 0xEA);
  const uint16_t store_end = static_cast<uint16_t>(0x8000 + code.size() + 5);
  code.insert(code.end(), {0xA9, 0x10, 0x8D, 0x05, 0x20});
  code.insert(code.end(), {0x4C, static_cast<uint8_t>(store_end & 0xFF),
                           static_cast<uint8_t>(store_end >> 8)});
  NesCore core = core_with_program(code);
  ScriptedHooks spy;
  ASSERT_TRUE(run_with(core, spy));
  uint64_t end_dot = 0;
  for (const auto& s : spy.seen)
    if (s.pc == store_end && end_dot == 0) end_dot = s.frame_dot + s.pending_dots;
  ASSERT_GT(end_dot, 18075u);
  ASSERT_LT(end_dot, 18330u);
  EXPECT_EQ(core.ppu.last_status_bar_split_x, end_dot - 18073 - 1);
  EXPECT_EQ(core.ppu.current_status_bar_split_x, 0);
  // The next frame writes nothing new in line 31 (the value is unchanged).
  ASSERT_TRUE(run_with(core, spy));
  EXPECT_EQ(core.ppu.last_status_bar_split_x, 0);
}

// A state loaded with a scroll write still pending (a decoded portable state can
// carry one): the first interpreted instruction records it.
TEST(FrameLoop, SplitPendingAtTheStartIsRecordedByTheFirstInstruction) {
  NesCore core = core_with_program({});  // NOPs all the way
  core.ppu.frame_dot = 18100;
  core.ppu.next_event_dot = nes::FRAME_DOTS;
  core.ppu.horizontal_scroll_write_pending = true;
  NesCore reference = core;
  ASSERT_TRUE(core.run_frame(0));
  ASSERT_TRUE(reference_run_frame(reference, 0));
  expect_same_state(core, reference, 0);
  EXPECT_EQ(core.ppu.last_status_bar_split_x, 18100 + 6 - 18073 - 1);
  EXPECT_FALSE(core.ppu.horizontal_scroll_write_pending);
}

TEST(FrameLoopHooks, DecliningRoutinesChangeNothing) {
  NesCore hooked = test_util::load_cart_core("cpu_mix");
  NesCore plain = test_util::load_cart_core("cpu_mix");
  ScriptedHooks hooks;
  // Decline at the reset code, the main loop and the NMI handler's entry.
  for (uint16_t pc : {hooked.cpu.pc, static_cast<uint16_t>(hooked.cpu.pc + 1),
                      static_cast<uint16_t>(hooked.prg[0x7FFA] | hooked.prg[0x7FFB] << 8)})
    hooks.routines[pc] = {1000, 0x8000, -1, nullptr};
  for (int frame = 0; frame < 4; ++frame) {
    ASSERT_TRUE(run_with(hooked, hooks, 3));
    ASSERT_TRUE(plain.run_frame(3));
    expect_same_state(hooked, plain, frame);
  }
  EXPECT_EQ(hooks.calls, 0);
  // Every step consulted the hook first; a declined step interpreted the
  // instruction at the same pc: the step after it has its cycles counted.
  NesCore core = core_with_program({});
  ScriptedHooks one;
  one.routines[0x8000] = {1000, 0x9000, -1, nullptr};
  run_with(core, one);
  ASSERT_GE(one.seen.size(), 2u);
  EXPECT_EQ(one.seen[0].pc, 0x8000);
  EXPECT_EQ(one.seen[1].pc, 0x8001);
  EXPECT_EQ(one.seen[1].frame_cycles, 2u);
  EXPECT_EQ(one.seen[1].pending_dots, 6u);
}

TEST(FrameLoopHooks, SyncCodesDecideTheCatchUp) {
  struct Case {
    uint64_t cost;
    int sync;
    uint64_t frame_dot_after, pending_after;  // seen at the next step
    uint8_t status_after;
  };
  const Case cases[] = {
      {200, 0, 0, 600, 0x00},   // passes VBlank, left for the next catch-up
      {10, 1, 0, 30, 0x00},     // below the distance: no catch-up
      {113, 1, 0, 339, 0x00},
      {114, 1, 342, 0, 0x80},   // reaches the event: caught up
      {10, 2, 30, 0, 0x00},     // at once
      {200, 2, 600, 0, 0x80},
  };
  for (const Case& c : cases) {
    NesCore core = core_with_program({});
    ScriptedHooks hooks;
    hooks.routines[0x8000] = {c.cost, 0x8001, c.sync, nullptr};
    ASSERT_TRUE(run_with(core, hooks));
    ASSERT_GE(hooks.seen.size(), 3u);
    const auto& next = hooks.seen[1];
    EXPECT_EQ(next.pc, 0x8001);
    EXPECT_EQ(next.frame_cycles, c.cost);
    EXPECT_EQ(next.frame_dot, c.frame_dot_after) << c.cost << " sync " << c.sync;
    EXPECT_EQ(next.pending_dots, c.pending_after) << c.cost << " sync " << c.sync;
    EXPECT_EQ(next.status, c.status_after) << c.cost << " sync " << c.sync;
    // A deferred event is applied after the next interpreted instruction.
    if (c.pending_after >= 341) {
      EXPECT_EQ(hooks.seen[2].frame_dot, c.pending_after + 6);
      EXPECT_EQ(hooks.seen[2].pending_dots, 0u);
      EXPECT_EQ(hooks.seen[2].status, 0x80);
    }
  }
}

TEST(FrameLoopHooks, SyncZeroPastTheCycleLimitStopsAtTheNextInstruction) {
  NesCore core = core_with_program({});
  core.ppu.next_event_dot = std::numeric_limits<uint64_t>::max();
  ScriptedHooks hooks;
  hooks.routines[0x8000] = {39999, 0x8001, 0, nullptr};
  EXPECT_FALSE(run_with(core, hooks));
  EXPECT_EQ(hooks.seen.size(), 2u);  // the NOP at $8001 reached the limit
  EXPECT_EQ(core.ppu.frame_dot, 3u * 40001u);
}

TEST(FrameLoopHooks, TakenRoutineCrossingTheFrameEndEndsTheCall) {
  NesCore core = core_with_program({});
  ScriptedHooks hooks;
  hooks.routines[0x8000] = {30000, 0x8001, 2, nullptr};
  EXPECT_TRUE(run_with(core, hooks));
  EXPECT_EQ(hooks.seen.size(), 1u);
  EXPECT_EQ(core.ppu.frame, 1u);
  EXPECT_EQ(core.ppu.frame_dot, 90000u - 89342u);
  EXPECT_EQ(core.cpu.pc, 0x8001);
}

TEST(FrameLoopHooks, TakenRoutineScrollWriteRecordsTheSplit) {
  NesCore core = core_with_program({});
  core.ppu.advance(18000);
  ScriptedHooks hooks;
  hooks.routines[0x8000] = {50, 0x8001, 0,
                            [](NesCore& c) { c.bus_write(0x2005, 0x33); }};
  core.cpu.pc = 0x8000;
  ASSERT_TRUE(run_with(core, hooks));
  EXPECT_EQ(core.ppu.last_status_bar_split_x, 18000 + 150 - 18073 - 1);
  EXPECT_FALSE(core.ppu.horizontal_scroll_write_pending);
}

// Random bytes as a program: jumps into RAM and the ports, stores to $2000,
// $2005 and $4014, BRKs, code running past $FFFF. The loop (with its PRG-only
// executor, the constant mask of a 32 KB PRG, the flag tests only after bus
// writes) must match the plain loop over the out-of-line executor.
TEST(FrameLoop, RandomProgramsMatchThePlainLoop) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int program = 0; program < 60; ++program) {
    const size_t prg_size = program % 3 == 0 ? 16384 : 32768;
    std::vector<uint8_t> prg(prg_size);
    for (uint8_t& b : prg) b = static_cast<uint8_t>(next());
    NesCore lazy(prg, std::vector<uint8_t>(8192, 0), program % 2 == 0);
    for (uint8_t& b : lazy.ram) b = static_cast<uint8_t>(next());
    lazy.ppu.ctrl = static_cast<uint8_t>(next()) | 0x80;  // NMIs on
    if (program % 4 == 1) lazy.extra_cycles = 1000;        // a stall pending before the call
    if (program % 4 == 2) lazy.ppu.nmi_pending = true;     // an NMI pending before the call
    NesCore plain = lazy;
    for (int frame = 0; frame < 3; ++frame) {
      const uint8_t action = static_cast<uint8_t>(next());
      const bool a = lazy.run_frame(action);
      const bool b = reference_run_frame(plain, action);
      ASSERT_EQ(a, b) << "program " << program << " frame " << frame;
      expect_same_state(lazy, plain, frame);
      ASSERT_EQ(lazy.extra_cycles, plain.extra_cycles);
      ASSERT_EQ(lazy.ppu.palette, plain.ppu.palette);
      ASSERT_EQ(lazy.ppu.scroll_y_px, plain.ppu.scroll_y_px);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(FrameLoop, CodeInRamAndAcrossTheTopOfTheAddressSpace) {
  // $FFFD: LDA #$11 then $FFFF: LDX #$22 with its operand at $0000 (RAM), then
  // code in RAM at $0001: STX $10 ; JMP $0001.
  NesCore core = core_with_program({});
  core.prg[0x7FFC] = 0xFD;  // reset vector $FFFD
  core.prg[0x7FFD] = 0xFF;
  core.prg[0x7FFD] = 0xFF;
  core.power_on();
  ASSERT_EQ(core.cpu.pc, 0xFFFD);
  // $FFFD..$FFFF overlap the vector bytes: $FFFD = 0xFF (high byte of the reset
  // vector) is an undocumented no-op, $FFFE/$FFFF (the BRK vector) are set here.
  core.prg[0x7FFE] = 0xA2;  // LDX #imm at $FFFE, operand at $FFFF
  core.prg[0x7FFF] = 0x22;
  // $0000: LDA #$33 ; STX $10 ; STA $11 ; JMP $0000
  const uint8_t ram_code[] = {0xA9, 0x33, 0x86, 0x10, 0x85, 0x11, 0x4C, 0x00, 0x00};
  std::copy(std::begin(ram_code), std::end(ram_code), core.ram.begin());
  NesCore plain = core;
  RecordingProbe probe;
  nes::NoHooks hooks;
  ASSERT_TRUE(nes::run_frame_loop(core, 0, hooks, probe));
  ASSERT_TRUE(reference_run_frame(plain, 0));
  expect_same_state(core, plain, 0);
  ASSERT_GE(probe.pcs.size(), 5u);
  EXPECT_EQ(probe.pcs[0], 0xFFFD);
  EXPECT_EQ(probe.pcs[1], 0xFFFE);
  EXPECT_EQ(probe.pcs[2], 0x0000);  // pc wrapped past $FFFF
  EXPECT_EQ(probe.pcs[3], 0x0002);
  EXPECT_EQ(core.ram[0x10], 0x22);
  EXPECT_EQ(core.ram[0x11], 0x33);
}

TEST(FrameLoopHooks, MayTakeFiltersTheSteps) {
  // A policy with the optional test: try_step is only called where may_take
  // says so, and a step it filters out is interpreted.
  struct Filtered {
    ScriptedHooks inner;
    uint16_t only;
    int consulted = 0;
    bool may_take(uint16_t pc) const { return pc == only; }
    int try_step(NesCore& core, uint64_t& frame_cycles, uint64_t& pending_dots) {
      ++consulted;
      return inner.try_step(core, frame_cycles, pending_dots);
    }
  };
  NesCore core = core_with_program({});
  Filtered hooks;
  hooks.only = 0x8005;
  hooks.inner.routines[0x8002] = {100, 0x8003, 0, nullptr};  // filtered out: never run
  hooks.inner.routines[0x8005] = {100, 0x8010, 2, nullptr};
  ASSERT_TRUE(run_with(core, hooks));
  EXPECT_EQ(hooks.consulted, 1);
  EXPECT_EQ(hooks.inner.calls, 1);
  ASSERT_EQ(hooks.inner.seen.size(), 1u);
  EXPECT_EQ(hooks.inner.seen[0].frame_cycles, 10u);  // five NOPs before $8005
  EXPECT_EQ(hooks.inner.seen[0].pending_dots, 30u);
}
