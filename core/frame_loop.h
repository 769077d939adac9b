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

#include <type_traits>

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
  Executor(*this, cpu).enter_nmi();
}

// During the loop the CPU registers live in a local copy (`regs`), which the
// compiler keeps in machine registers: the bus never touches them. They are
// written back to `core.cpu` before every hook call and before returning, and
// reloaded after a routine took a step.
template <class Hooks, class Probe>
NES_ALWAYS_INLINE bool run_frame_loop(NesCore& core, uint8_t action, Hooks& hooks, Probe& probe) {
  core.controller_state = action;
  uint64_t frame_cycles = 0;
  uint64_t pending_dots = 0;
  Ppu& ppu = core.ppu;
  Cpu regs = core.cpu;
  Executor ex(core, regs);
  for (;;) {
    if (ppu.nmi_pending) [[unlikely]] ex.enter_nmi();
    bool catch_up;
    int sync = -1;
    if constexpr (!std::is_same_v<Hooks, NoHooks>) {
      core.cpu = regs;
      sync = hooks.try_step(core, frame_cycles, pending_dots);
      if (sync >= 0) regs = core.cpu;
    }
    if (sync >= 0) {
      ppu.record_status_bar_split(pending_dots);
      catch_up = sync == 2 ||
                 (sync == 1 && (pending_dots >= ppu.next_event_dot - ppu.frame_dot ||
                                frame_cycles >= FRAME_CYCLE_LIMIT));
    } else {
      const uint16_t pc = regs.pc;
      const uint8_t opcode = ex.code_byte(pc);
      probe.instruction(pc, opcode);
      regs.pc = static_cast<uint16_t>(pc + 1);
      const uint64_t cycles = ex.execute(opcode);
      frame_cycles += cycles;
      pending_dots += 3 * cycles;
      if (ppu.horizontal_scroll_write_pending) [[unlikely]] ppu.record_status_bar_split(pending_dots);
      catch_up = frame_cycles >= FRAME_CYCLE_LIMIT ||
                 pending_dots >= ppu.next_event_dot - ppu.frame_dot;
    }
    if (catch_up) [[unlikely]] {
      const bool ended = ppu.advance(pending_dots);
      probe.catch_up(pending_dots, ended);
      pending_dots = 0;
      if (ended || frame_cycles >= FRAME_CYCLE_LIMIT) {
        core.cpu = regs;
        return ended;
      }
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
