// The frame loop: runs a lane's console from where it stands to the next frame
// end (or the cycle limit), interleaving NMI entry, the driver's native routines
// at hook sites, interpreted instructions and the status-bar split, and catching
// the picture processor's timeline up only at events.
//
// The loop is a template over two policies so that the plain loop pays nothing
// for what it does not use:
//  - Hooks: the driver's hook dispatch. `int try_step(NesCore&, uint64_t& frame_cycles,
//    uint64_t& pending_dots)` is consulted at every step after the NMI entry. It
//    returns -1 when no enabled site stands at `pc` or the routine declined (nothing
//    changed), else the site's sync code (0, 1 or 2) after the routine has done the
//    step and added its cost c to frame_cycles and 3c to pending_dots.
//  - Probe: the profiler's counters. `instruction(pc, opcode)` before every
//    interpreted instruction, `catch_up(dots, ended)` at every timeline catch-up.
#pragma once

#include "cpu_exec.h"
#include "nes_core.h"

namespace nes {

struct NoHooks {
  int try_step(NesCore&, uint64_t&, uint64_t&) { return -1; }
};

struct NoProbe {
  void instruction(uint16_t, uint8_t) {}
  void catch_up(uint64_t, bool) {}
};

// NMI entry: taken at the top of a step when one was requested; costs no cycles.
inline void NesCore::enter_nmi() {
  if (!ppu.nmi_pending) return;
  ppu.nmi_pending = false;
  ram[0x100 + cpu.sp] = static_cast<uint8_t>(cpu.pc >> 8);
  ram[0x100 + static_cast<uint8_t>(cpu.sp - 1)] = static_cast<uint8_t>(cpu.pc);
  ram[0x100 + static_cast<uint8_t>(cpu.sp - 2)] = static_cast<uint8_t>((cpu.p & 0xCF) | 0x20);
  cpu.sp = static_cast<uint8_t>(cpu.sp - 3);
  cpu.p |= 0x24;
  cpu.pc = static_cast<uint16_t>(prg[0x7FFA & prg_mask] | prg[0x7FFB & prg_mask] << 8);
}

template <class Hooks, class Probe>
inline bool run_frame_loop(NesCore& core, uint8_t action, Hooks& hooks, Probe& probe) {
  core.controller_state = action;
  uint64_t frame_cycles = 0;
  uint64_t pending_dots = 0;
  Ppu& ppu = core.ppu;
  for (;;) {
    core.enter_nmi();
    bool catch_up;
    const int sync = hooks.try_step(core, frame_cycles, pending_dots);
    if (sync >= 0) {
      ppu.record_status_bar_split(pending_dots);
      catch_up = sync == 2 ||
                 (sync == 1 && (pending_dots >= ppu.next_event_dot - ppu.frame_dot ||
                                frame_cycles >= FRAME_CYCLE_LIMIT));
    } else {
      const uint16_t pc = core.cpu.pc;
      const uint8_t opcode = pc >= 0x8000 ? core.prg_byte(pc) : core.bus_read(pc);
      probe.instruction(pc, opcode);
      core.cpu.pc = static_cast<uint16_t>(pc + 1);
      const uint64_t cycles = core.execute_inline(opcode);
      frame_cycles += cycles;
      pending_dots += 3 * cycles;
      if (ppu.horizontal_scroll_write_pending) ppu.record_status_bar_split(pending_dots);
      catch_up = frame_cycles >= FRAME_CYCLE_LIMIT ||
                 pending_dots >= ppu.next_event_dot - ppu.frame_dot;
    }
    if (catch_up) {
      const bool ended = ppu.advance(pending_dots);
      probe.catch_up(pending_dots, ended);
      pending_dots = 0;
      if (ended || frame_cycles >= FRAME_CYCLE_LIMIT) return ended;
    }
  }
}

// The loop with no hook sites and no counters.
inline bool NesCore::run_frame(uint8_t action) {
  NoHooks hooks;
  NoProbe probe;
  return run_frame_loop(*this, action, hooks, probe);
}

}  // namespace nes
