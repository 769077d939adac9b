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

#include <algorithm>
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

// How the loop keeps its per-instruction work small:
//  - The CPU registers live in a local copy (`regs`) that the compiler keeps in
//    machine registers (the bus never touches them). They are written back to
//    `core.cpu` before every hook call and before returning, and reloaded after a
//    routine took a step.
//  - frame_cycles is not counted per instruction: since the last sync point
//    (start, catch-up, hook) every interpreted instruction of c cycles added 3c to
//    pending_dots, so frame_cycles = sync_cycles + (pending_dots - sync_dots) / 3.
//    Both catch-up conditions (the next event reached, the cycle limit reached)
//    then become one threshold on pending_dots, recomputed at every sync point.
//  - nmi_pending, horizontal_scroll_write_pending and extra_cycles can only change
//    through a bus write, a catch-up or a hook, so they are looked at only after
//    one of those (`check`).
template <class Hooks, class Probe>
NES_ALWAYS_INLINE bool run_frame_loop(NesCore& core, uint8_t action, Hooks& hooks, Probe& probe) {
  constexpr bool with_hooks = !std::is_same_v<Hooks, NoHooks>;
  core.controller_state = action;
  Ppu& ppu = core.ppu;
  Cpu regs = core.cpu;
  Executor ex(core, regs);
  uint64_t pending_dots = 0;
  uint64_t sync_cycles = 0;  // frame_cycles at the last sync point
  uint64_t sync_dots = 0;    // pending_dots at the last sync point
  uint64_t threshold = 0;    // catch up once pending_dots >= threshold
  const auto frame_cycles = [&] { return sync_cycles + (pending_dots - sync_dots) / 3; };
  const auto sync = [&](uint64_t cycles) {
    sync_cycles = cycles;
    sync_dots = pending_dots;
    const uint64_t to_event = ppu.next_event_dot - ppu.frame_dot;
    const uint64_t to_limit =
        cycles >= FRAME_CYCLE_LIMIT ? 0 : pending_dots + 3 * (FRAME_CYCLE_LIMIT - cycles);
    threshold = std::min(to_event, to_limit);
  };
  sync(0);
  bool check = true;        // a step starts with the NMI test
  ex.io_written = true;     // a stall may be pending from before the call
  for (;;) {
    if (with_hooks || check) [[unlikely]] {
      check = false;
      if (ppu.nmi_pending) ex.enter_nmi();
      if constexpr (with_hooks) {
        core.cpu = regs;
        uint64_t cycles = frame_cycles();
        const int code = hooks.try_step(core, cycles, pending_dots);
        if (code >= 0) {
          regs = core.cpu;
          ppu.record_status_bar_split(pending_dots);
          const bool catch_up =
              code == 2 || (code == 1 && (pending_dots >= ppu.next_event_dot - ppu.frame_dot ||
                                          cycles >= FRAME_CYCLE_LIMIT));
          sync(cycles);
          check = true;
          ex.io_written = true;
          if (catch_up) {
            const bool ended = ppu.advance(pending_dots);
            probe.catch_up(pending_dots, ended);
            pending_dots = 0;
            if (ended || cycles >= FRAME_CYCLE_LIMIT) {
              core.cpu = regs;
              return ended;
            }
            sync(cycles);
          }
          continue;
        }
      }
    }
    const uint16_t pc = regs.pc;
    const uint8_t opcode = ex.code_byte(pc);
    probe.instruction(pc, opcode);
    regs.pc = static_cast<uint16_t>(pc + 1);
    unsigned cycles = ex.execute_instruction(opcode);
    if (ex.io_written) [[unlikely]] {
      ex.io_written = false;
      check = true;
      cycles = ex.add_stall(cycles);
      pending_dots += 3 * cycles;
      ppu.record_status_bar_split(pending_dots);
    } else {
      pending_dots += 3 * cycles;
    }
    if (pending_dots >= threshold) [[unlikely]] {
      const uint64_t total = frame_cycles();
      const bool ended = ppu.advance(pending_dots);
      probe.catch_up(pending_dots, ended);
      pending_dots = 0;
      if (ended || total >= FRAME_CYCLE_LIMIT) {
        core.cpu = regs;
        return ended;
      }
      sync(total);
      check = true;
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
