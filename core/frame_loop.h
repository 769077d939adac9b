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
//    Optionally `bool may_take(uint16_t pc)`: a cheap test consulted first; when it
//    returns false, try_step is not called for that step (it would have returned
//    -1). NoHooks consults nothing.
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

// The dispatch table's 256 entries, in opcode order: NES_EACH_OPCODE(FN) expands
// to FN(00) FN(01) ... FN(FF).
#define NES_OPCODE_ROW(FN, hi)                                                      \
  FN(hi##0) FN(hi##1) FN(hi##2) FN(hi##3) FN(hi##4) FN(hi##5) FN(hi##6) FN(hi##7) \
  FN(hi##8) FN(hi##9) FN(hi##A) FN(hi##B) FN(hi##C) FN(hi##D) FN(hi##E) FN(hi##F)
#define NES_EACH_OPCODE(FN)                                                               \
  NES_OPCODE_ROW(FN, 0) NES_OPCODE_ROW(FN, 1) NES_OPCODE_ROW(FN, 2) NES_OPCODE_ROW(FN, 3) \
  NES_OPCODE_ROW(FN, 4) NES_OPCODE_ROW(FN, 5) NES_OPCODE_ROW(FN, 6) NES_OPCODE_ROW(FN, 7) \
  NES_OPCODE_ROW(FN, 8) NES_OPCODE_ROW(FN, 9) NES_OPCODE_ROW(FN, A) NES_OPCODE_ROW(FN, B) \
  NES_OPCODE_ROW(FN, C) NES_OPCODE_ROW(FN, D) NES_OPCODE_ROW(FN, E) NES_OPCODE_ROW(FN, F)

// How the loop keeps its per-instruction work small:
//  - Instructions whose code bytes all lie in PRG (nearly all) run on an executor
//    that reads them from PRG without tests; the others (code in RAM, or an
//    instruction running past $FFFF) run on the out-of-line executor.
//  - The dispatch is one table of label addresses indexed by the opcode byte.
//    Handler k is the executor's instruction k with the opcode known at compile
//    time, followed by its own copy of the next instruction's dispatch: the
//    common case (no bus write, no catch-up due, the next code in PRG, no hook
//    site) goes from handler to handler without returning to the top of the
//    step, and each handler's indirect jump is predicted on its own.
//  - The CPU registers live in a local copy (`regs`) that the compiler keeps in
//    machine registers (the bus never touches them). They are written back to
//    `core.cpu` before every hook call and before returning, and reloaded after a
//    routine took a step.
//  - frame_cycles is not counted per instruction: since the last sync point
//    (start, catch-up, hook) every interpreted instruction of c cycles added 3c to
//    pending_dots, so frame_cycles = sync_cycles + (pending_dots - sync_dots) / 3.
//    Both catch-up conditions (the next event reached, the cycle limit reached)
//    then become one threshold on pending_dots, recomputed at every sync point,
//    and the loop counts the dots left down to it.
//  - nmi_pending, horizontal_scroll_write_pending and extra_cycles can only change
//    through a bus write, a catch-up or a hook, so they are looked at only after
//    one of those: the executor's `io_written` flag is set by a bus write, and the
//    loop sets it itself after a catch-up or a taken hook (a declining routine
//    changes nothing); the next step clears it.
//  - The loop is a function of its own (a function with a label table is never
//    inlined), so its register allocation does not depend on the code of its
//    caller. A probe that is a plain value (a counter) works on a local copy,
//    which lives in a register, and is copied back at the end.
template <uint64_t FixedMask, class Hooks, class Probe>
__attribute__((noinline)) bool run_frame_loop_body(NesCore& core, uint8_t action, Hooks& hooks,
                                                   Probe& caller_probe) {
  constexpr bool with_hooks = !std::is_same_v<Hooks, NoHooks>;
  constexpr bool local_probe = std::is_trivially_copyable_v<Probe> && std::is_copy_assignable_v<Probe>;
  std::conditional_t<local_probe, Probe, Probe&> probe = caller_probe;
  core.controller_state = action;
  Ppu& ppu = core.ppu;
  Cpu regs = core.cpu;
  PrgCodeExecutor<FixedMask> ex(core, regs);
  // pending_dots is kept as `left` = threshold - pending_dots, the dots left
  // before a catch-up is due; an instruction subtracts its dots.
  uint64_t threshold = 0;
  int64_t left = 0;
  uint64_t sync_cycles = 0;  // frame_cycles at the last sync point
  uint64_t sync_dots = 0;    // pending_dots at the last sync point
  unsigned cycles = 0;       // of the instruction just run
  uint8_t opcode = 0;
  bool ended = false;
  const auto pending_dots = [&] { return threshold - static_cast<uint64_t>(left); };
  const auto frame_cycles = [&] { return sync_cycles + (pending_dots() - sync_dots) / 3; };
  const auto sync = [&](uint64_t cycles, uint64_t pending) {
    sync_cycles = cycles;
    sync_dots = pending;
    const uint64_t to_event = ppu.next_event_dot - ppu.frame_dot;
    const uint64_t to_limit =
        cycles >= FRAME_CYCLE_LIMIT ? 0 : pending + 3 * (FRAME_CYCLE_LIMIT - cycles);
    threshold = std::min(to_event, to_limit);  // at most pending + 120000
    left = static_cast<int64_t>(threshold - pending);
  };
  const auto catch_up = [&](uint64_t cycles, uint64_t pending) {
    const bool frame_ended = ppu.advance(pending);
    probe.catch_up(pending, frame_ended);
    sync(cycles, 0);
    return frame_ended;
  };
  // The hook sites' cheap test: true when try_step must be consulted at pc.
  const auto may_take = [&](uint16_t pc) {
    if constexpr (!with_hooks) return false;
    else if constexpr (requires { hooks.may_take(pc); }) return hooks.may_take(pc);
    else return true;
  };
  static const void* const dispatch_table[256] = {
#define NES_TABLE_ENTRY(op) &&op_##op,
      NES_EACH_OPCODE(NES_TABLE_ENTRY)
#undef NES_TABLE_ENTRY
  };
  // Fetches the opcode at regs.pc (in PRG) and jumps to its handler.
#define NES_DISPATCH()                            \
  opcode = ex.prg_byte(regs.pc);                  \
  probe.instruction(regs.pc, opcode);             \
  regs.pc = static_cast<uint16_t>(regs.pc + 1);   \
  goto* dispatch_table[opcode]
  // A handler: the instruction, then straight on to the next one unless the step
  // needs the loop's attention.
#define NES_HANDLER(op)                                                       \
  op_##op : cycles = ex.template instruction<0x##op>();                       \
  if (ex.io_written) [[unlikely]] goto bus_written;                           \
  left -= 3 * static_cast<int64_t>(cycles);                                   \
  if (left <= 0) [[unlikely]] goto catch_up_due;                              \
  if (!code_in_prg(regs.pc) || may_take(regs.pc)) [[unlikely]] continue;      \
  NES_DISPATCH();

  sync(0, 0);
  ex.io_written = true;  // a stall or an NMI may be pending from before the call
  for (;;) {
    if (ex.io_written) [[unlikely]] {
      ex.io_written = false;
      if (ppu.nmi_pending) ex.enter_nmi();
      // A stall left by a hook or from before the call, or a scroll write still
      // pending from a loaded state: the flag stays set, so that the next
      // instruction charges the stall and records the split.
      if (core.extra_cycles != 0 || ppu.horizontal_scroll_write_pending) [[unlikely]] {
        ex.io_written = true;
      }
    }
    if constexpr (with_hooks) {
      if (may_take(regs.pc)) [[unlikely]] {
        core.cpu = regs;
        uint64_t cycles = frame_cycles();
        uint64_t pending = pending_dots();
        const int code = hooks.try_step(core, cycles, pending);
        if (code >= 0) {
          regs = core.cpu;
          ppu.record_status_bar_split(pending);
          sync(cycles, pending);
          ex.io_written = true;
          if (code == 2 || (code == 1 && (pending >= ppu.next_event_dot - ppu.frame_dot ||
                                          cycles >= FRAME_CYCLE_LIMIT))) {
            ended = catch_up(cycles, pending);
            if (ended || cycles >= FRAME_CYCLE_LIMIT) break;
          }
          continue;
        }
      }
    }
    // Handlers are entered with the flag clear, so that only those of
    // instructions that can write to the bus test it.
    if (!ex.io_written && code_in_prg(regs.pc)) [[likely]] {
      NES_DISPATCH();
      NES_EACH_OPCODE(NES_HANDLER)
    }
    {
      // Code below $8000 or running past $FFFF, or a stall to charge: the
      // out-of-line executor with the full code-fetch rule, on the console's
      // registers.
      const uint16_t pc = regs.pc;
      core.cpu = regs;
      opcode = pc >= 0x8000 ? ex.prg_byte(pc) : core.bus_read(pc);
      probe.instruction(pc, opcode);
      core.cpu.pc = static_cast<uint16_t>(pc + 1);
      cycles = core.execute(opcode);  // stall included
      regs = core.cpu;
      ex.io_written = true;
    }
  bus_written:
    cycles = ex.add_stall(cycles);
    left -= 3 * static_cast<int64_t>(cycles);
    ppu.record_status_bar_split(pending_dots());
    if (left <= 0) [[unlikely]] {
    catch_up_due:
      const uint64_t total = frame_cycles();
      ended = catch_up(total, pending_dots());
      if (ended || total >= FRAME_CYCLE_LIMIT) break;
      ex.io_written = true;
    }
  }
#undef NES_HANDLER
#undef NES_DISPATCH
  core.cpu = regs;
  if constexpr (local_probe) caller_probe = probe;
  return ended;
}

#undef NES_EACH_OPCODE
#undef NES_OPCODE_ROW

// A 32 KB PRG (the usual case) gets a copy of the loop with the PRG mask as a
// constant.
template <class Hooks, class Probe>
inline bool run_frame_loop(NesCore& core, uint8_t action, Hooks& hooks, Probe& probe) {
  if ((core.prg_mask & 0x7FFF) == 0x7FFF) return run_frame_loop_body<0x7FFF>(core, action, hooks, probe);
  return run_frame_loop_body<0>(core, action, hooks, probe);
}

// The loop with no hook sites and no counters.
inline bool NesCore::run_frame(uint8_t action) {
  NoHooks hooks;
  NoProbe probe;
  return run_frame_loop(*this, action, hooks, probe);
}

}  // namespace nes
