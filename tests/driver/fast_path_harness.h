// Differential harness for the native routines at the hook sites.
//
// A routine is checked against the interpreter on many generated machine states:
// one copy of the state goes through the native routine, another is interpreted
// from the hook PC to the routine's exit, counting cycles the way the frame loop
// does (opcode fetch by the code-fetch rule, pc + 1, NesCore::execute), without
// advancing the timeline (a routine never crosses a timeline event).
//
//  - Taken: the whole machine must equal the interpreted one (registers, flags,
//    RAM with the stack page, controller, picture processor fields, pc,
//    extra_cycles) and the routine must have charged exactly the interpreted
//    cycles (3 dots each).
//  - Declined: nothing may have changed, frame_cycles and pending_dots included.
//  - When the routine's acceptance rule is given, taken/declined must follow it.
//
// Typical use:
//
//   RoutineUnderTest r = {...};
//   DifferentialOptions o;
//   o.count = 4000;
//   o.shape = [&](Sample& s, Rng& rng) { ...; place_at_cost_boundary(s, rng, reference_cost(r, s)); };
//   run_differential(r, o);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "expected_code.h"
#include "fast_paths.h"
#include "game_machine.h"
#include "nes_core.h"

namespace fast_path_test {

using game::GameMachine;
using nes::NesCore;

// ---------------------------------------------------------------- random numbers

class Rng {
 public:
  explicit Rng(uint64_t seed) : gen_(seed) {}
  uint64_t next() { return gen_(); }
  // Uniform in [0, n); 0 when n is 0.
  uint64_t below(uint64_t n) { return n == 0 ? 0 : gen_() % n; }
  // Uniform in [lo, hi], both included.
  uint64_t range(uint64_t lo, uint64_t hi) { return lo + below(hi - lo + 1); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(gen_) < p; }
  uint8_t byte() { return static_cast<uint8_t>(gen_()); }
  // A byte next to a sign or wrap boundary.
  uint8_t edge_byte() {
    static constexpr uint8_t kEdges[] = {0x00, 0x01, 0x02, 0x7E, 0x7F, 0x80, 0x81, 0xFE, 0xFF};
    return kEdges[below(sizeof kEdges)];
  }
  // Half uniform, a quarter zero, a quarter edge values.
  uint8_t mixed_byte() {
    const uint64_t r = below(4);
    return r < 2 ? byte() : r == 2 ? 0 : edge_byte();
  }
  template <class T, size_t N>
  T pick(const T (&values)[N]) {
    return values[below(N)];
  }

 private:
  std::mt19937_64 gen_;
};

// ---------------------------------------------------------------- cartridge

// A 32 KB PRG image: seeded random bytes (vectors and the tables the routines read
// included) with the expected hook-site code at its addresses.
inline std::vector<uint8_t> synthetic_prg(uint64_t seed) {
  Rng rng(seed);
  std::vector<uint8_t> prg(32768);
  for (uint8_t& b : prg) b = rng.byte();
  for (const game::CodeRun& run : game::EXPECTED_CODE_RUNS) {
    for (uint16_t i = 0; i < run.length; ++i) prg[(run.first + i) & 0x7FFF] = run.bytes[i];
  }
  return prg;
}

// A lane machine around the synthetic PRG, every fast-path flag set.
inline GameMachine synthetic_machine(uint64_t seed = 1) {
  NesCore core(synthetic_prg(seed), std::vector<uint8_t>(nes::CHR_SIZE, 0), true);
  GameMachine m(std::move(core));
  m.fast_path_enabled.fill(true);
  return m;
}

// ---------------------------------------------------------------- states

// A machine at a hook step, with the frame loop's counters of that step.
struct Sample {
  GameMachine machine;
  uint64_t frame_cycles = 0;
  uint64_t pending_dots = 0;

  NesCore& core() { return machine.core; }
  const NesCore& core() const { return machine.core; }
};

// Remaining dots R before the next timeline event.
inline uint64_t remaining(const Sample& s) { return game::remaining_dots(s.machine.core, s.pending_dots); }

// The stretches of the timeline between consecutive events: frame_dot lies in
// [from, to) while next_event_dot is `to`.
struct EventWindow {
  uint64_t from, to;
};
inline constexpr EventWindow EVENT_WINDOWS[4] = {
    {0, nes::VBLANK_START_DOT},
    {nes::VBLANK_START_DOT, nes::VBLANK_END_DOT},
    {nes::VBLANK_END_DOT, nes::SPRITE0_HIT_DOT},
    {nes::SPRITE0_HIT_DOT, nes::FRAME_DOTS},
};
inline constexpr uint64_t MAX_REMAINING = nes::FRAME_DOTS - nes::SPRITE0_HIT_DOT;

// Places the timeline (a valid frame_dot/next_event_dot pair and the pending dots)
// so that R is exactly r. r must not exceed MAX_REMAINING.
inline void set_remaining(Sample& s, uint64_t r, Rng& rng) {
  if (r > MAX_REMAINING) {
    ADD_FAILURE() << "set_remaining: R = " << r << " cannot be placed before an event";
    r = MAX_REMAINING;
  }
  const uint64_t need = r == 0 ? 1 : r;
  int fits[4];
  int n = 0;
  for (int w = 0; w < 4; ++w)
    if (EVENT_WINDOWS[w].to - EVENT_WINDOWS[w].from >= need) fits[n++] = w;
  const EventWindow win = EVENT_WINDOWS[fits[rng.below(n)]];
  uint64_t distance = rng.chance(0.3) ? need : rng.range(need, win.to - win.from);
  nes::Ppu& ppu = s.core().ppu;
  ppu.next_event_dot = win.to;
  ppu.frame_dot = win.to - distance;
  s.pending_dots = r == 0 ? distance + rng.below(rng.chance(0.5) ? 1 : 400) : distance - r;
}

// Frame cycles with the cost c ending right at, before or after the loop's limit
// test: frame_cycles + c in {39998, 39999, 40000, 40001}.
inline void set_frame_cycles_near_limit(Sample& s, uint64_t c, Rng& rng) {
  const uint64_t end = 39998 + rng.below(4);
  s.frame_cycles = end >= c ? end - c : 0;
}

// Biases a state to a routine's cost boundaries: R within 3c +- 3 (half of the
// time), frame_cycles + c next to 39999 (a quarter of the time).
inline void place_at_cost_boundary(Sample& s, Rng& rng, std::optional<uint64_t> cost) {
  if (!cost) return;
  if (rng.chance(0.5)) {
    const uint64_t lo = 3 * *cost >= 3 ? 3 * *cost - 3 : 0;
    set_remaining(s, std::min<uint64_t>(rng.range(lo, 3 * *cost + 3), MAX_REMAINING), rng);
  }
  if (rng.chance(0.25)) set_frame_cycles_near_limit(s, *cost, rng);
}

// Generates machine states at a hook PC from a seed.
class StateGenerator {
 public:
  explicit StateGenerator(uint64_t seed, uint64_t prg_seed = 1)
      : rng_(seed), base_(synthetic_machine(prg_seed)) {}

  Rng& rng() { return rng_; }
  const GameMachine& base() const { return base_; }

  Sample next(uint16_t pc) {
    Sample s{base_, 0, 0};
    NesCore& c = s.core();
    c.cpu.pc = pc;
    c.cpu.a = rng_.mixed_byte();
    c.cpu.x = rng_.mixed_byte();
    c.cpu.y = rng_.mixed_byte();
    c.cpu.sp = rng_.mixed_byte();
    c.cpu.p = rng_.byte() | nes::FLAG_U;
    for (uint8_t& b : c.ram) b = rng_.mixed_byte();
    const uint64_t stall_kind = rng_.below(10);
    c.extra_cycles = stall_kind < 5 ? 0 : stall_kind < 8 ? nes::OAM_DMA_STALL_CYCLES
                                                         : static_cast<uint16_t>(rng_.range(1, 1100));
    c.controller_strobe = rng_.chance(0.3);
    c.controller_state = rng_.byte();
    c.controller_shift = rng_.mixed_byte();
    nes::Ppu& ppu = c.ppu;
    ppu.status = rng_.byte();
    ppu.first_write = rng_.chance(0.5);
    ppu.nmi_pending = false;
    ppu.sprite0_hit_dot = nes::SPRITE0_HIT_DOT;
    // Timeline: a valid window, then pending dots mostly short of the event.
    const EventWindow win = EVENT_WINDOWS[rng_.below(4)];
    ppu.next_event_dot = win.to;
    ppu.frame_dot = rng_.range(win.from, win.to - 1);
    const uint64_t distance = win.to - ppu.frame_dot;
    const uint64_t pending_kind = rng_.below(10);
    s.pending_dots = pending_kind < 6 ? rng_.below(distance)
                     : pending_kind < 8 ? rng_.below(std::min<uint64_t>(distance, 600))
                                        : distance + rng_.below(300);
    // Frame cycles: anywhere in the frame, or near the limit.
    const uint64_t cycles_kind = rng_.below(10);
    s.frame_cycles = cycles_kind < 6 ? rng_.below(30000) : rng_.range(38000, 40100);
    return s;
  }

 private:
  Rng rng_;
  GameMachine base_;
};

// ---------------------------------------------------------------- interpreter reference

// Where the replaced code ends: the first time, after at least one instruction,
// that pc and sp have these values (and, with until_event, the run's dots have
// reached the next event; used by the wait loops, which spin until it).
struct Exit {
  uint16_t pc = 0;
  uint8_t sp = 0;
  bool until_event = false;
  // The routine skips the status reads of the spun passes: it must leave `status`
  // and `first_write` as they were, whatever the interpreted reads did.
  bool skips_status_reads = false;
};

// Exit at the return address on the stack (the caller's JSR), sp back above it.
inline Exit subroutine_exit(const NesCore& c) {
  const uint8_t lo = c.ram[0x100 + static_cast<uint8_t>(c.cpu.sp + 1)];
  const uint8_t hi = c.ram[0x100 + static_cast<uint8_t>(c.cpu.sp + 2)];
  return Exit{static_cast<uint16_t>((hi << 8 | lo) + 1), static_cast<uint8_t>(c.cpu.sp + 2)};
}

// Exit at a fixed PC with the stack as on entry.
inline Exit pc_exit(const NesCore& c, uint16_t pc) { return Exit{pc, c.cpu.sp}; }

struct ReferenceRun {
  GameMachine machine;
  uint64_t cycles = 0;     // what the routine must charge
  bool finished = false;   // the exit was reached within the instruction limit
};

constexpr uint64_t REFERENCE_INSTRUCTION_LIMIT = 200000;

// Interprets a copy of the state from its pc to the exit. Without stall_included
// the pending stall is kept out of the count and left pending, as the routine
// leaves it for the next interpreted instruction.
inline ReferenceRun run_reference(const Sample& s, const Exit& exit, bool stall_included) {
  ReferenceRun ref{s.machine, 0, false};
  NesCore& c = ref.machine.core;
  const uint16_t stall = c.extra_cycles;
  if (!stall_included) c.extra_cycles = 0;
  const uint64_t distance = c.ppu.next_event_dot - c.ppu.frame_dot;
  for (uint64_t n = 0; n < REFERENCE_INSTRUCTION_LIMIT; ++n) {
    const uint16_t pc = c.cpu.pc;
    const uint8_t opcode = pc >= 0x8000 ? c.prg_byte(pc) : c.bus_read(pc);
    c.cpu.pc = static_cast<uint16_t>(pc + 1);
    ref.cycles += c.execute(opcode);
    if (c.cpu.pc == exit.pc && c.cpu.sp == exit.sp &&
        (!exit.until_event || s.pending_dots + 3 * ref.cycles >= distance)) {
      ref.finished = true;
      break;
    }
  }
  if (!stall_included) c.extra_cycles = static_cast<uint16_t>(c.extra_cycles + stall);
  return ref;
}

// ---------------------------------------------------------------- comparison

inline std::string hex(uint64_t v, int digits = 2) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "$%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}

inline std::string flags_text(uint8_t p) {
  std::string s = "NV1BDIZC";
  for (int i = 0; i < 8; ++i)
    if (!(p & (0x80 >> i))) s[i] = '.';
  return hex(p) + " " + s;
}

namespace detail {

struct Differ {
  std::optional<std::string> diff;
  template <class T>
  void field(const char* name, const T& a, const T& b) {
    if (diff || a == b) return;
    if constexpr (std::is_integral_v<T>) {
      diff = std::string(name) + ": " + std::to_string(+a) + " (" + hex(a) + ") vs " + std::to_string(+b) +
             " (" + hex(b) + ")";
    } else {
      diff = std::string(name) + " differs";
    }
  }
  void flags(uint8_t a, uint8_t b) {
    if (!diff && a != b) diff = "p: " + flags_text(a) + " vs " + flags_text(b);
  }
  template <class T, size_t N>
  void bytes(const char* name, const std::array<T, N>& a, const std::array<T, N>& b, uint16_t base = 0) {
    if (diff) return;
    for (size_t i = 0; i < N; ++i)
      if (a[i] != b[i]) {
        diff = std::string(name) + "[" + hex(base + i, 4) + "]: " + hex(a[i]) + " vs " + hex(b[i]);
        return;
      }
  }
};

}  // namespace detail

// The first field in which two machines differ ("name: left vs right"), or nothing.
// With compare_status_reads false, `status` and `first_write` are skipped.
inline std::optional<std::string> first_difference(const GameMachine& l, const GameMachine& r,
                                                   bool compare_status_reads = true) {
  detail::Differ d;
  const NesCore& a = l.core;
  const NesCore& b = r.core;
  d.field("pc", a.cpu.pc, b.cpu.pc);
  d.field("a", a.cpu.a, b.cpu.a);
  d.field("x", a.cpu.x, b.cpu.x);
  d.field("y", a.cpu.y, b.cpu.y);
  d.field("sp", a.cpu.sp, b.cpu.sp);
  d.flags(a.cpu.p, b.cpu.p);
  d.bytes("ram", a.ram, b.ram);
  d.field("extra_cycles", a.extra_cycles, b.extra_cycles);
  d.field("controller_strobe", a.controller_strobe, b.controller_strobe);
  d.field("controller_state", a.controller_state, b.controller_state);
  d.field("controller_shift", a.controller_shift, b.controller_shift);
  d.field("prg_mask", a.prg_mask, b.prg_mask);
  d.field("prg", a.prg, b.prg);
  const nes::Ppu& p = a.ppu;
  const nes::Ppu& q = b.ppu;
  if (compare_status_reads) {
    d.field("ppu.status", p.status, q.status);
    d.field("ppu.first_write", p.first_write, q.first_write);
  }
  d.field("ppu.ctrl", p.ctrl, q.ctrl);
  d.field("ppu.mask", p.mask, q.mask);
  d.field("ppu.oam_addr", p.oam_addr, q.oam_addr);
  d.bytes("ppu.oam", p.oam, q.oam);
  d.bytes("ppu.vram", p.vram, q.vram);
  d.bytes("ppu.palette", p.palette, q.palette);
  d.bytes("ppu.gray_palette", p.gray_palette, q.gray_palette);
  d.field("ppu.data_buffer", p.data_buffer, q.data_buffer);
  d.field("ppu.addr", p.addr, q.addr);
  d.field("ppu.temp_addr", p.temp_addr, q.temp_addr);
  d.field("ppu.scroll_addr", p.scroll_addr, q.scroll_addr);
  d.field("ppu.render_addr", p.render_addr, q.render_addr);
  d.field("ppu.fine_x", p.fine_x, q.fine_x);
  d.field("ppu.scroll_x_px", p.scroll_x_px, q.scroll_x_px);
  d.field("ppu.scroll_y_px", p.scroll_y_px, q.scroll_y_px);
  d.field("ppu.scroll_x_low", p.scroll_x_low, q.scroll_x_low);
  d.field("ppu.scroll_override_x_px", p.scroll_override_x_px, q.scroll_override_x_px);
  d.field("ppu.frame_dot", p.frame_dot, q.frame_dot);
  d.field("ppu.next_event_dot", p.next_event_dot, q.next_event_dot);
  d.field("ppu.frame", p.frame, q.frame);
  d.field("ppu.nmi_pending", p.nmi_pending, q.nmi_pending);
  d.field("ppu.horizontal_scroll_write_pending", p.horizontal_scroll_write_pending,
          q.horizontal_scroll_write_pending);
  d.field("ppu.current_status_bar_split_x", p.current_status_bar_split_x, q.current_status_bar_split_x);
  d.field("ppu.last_status_bar_split_x", p.last_status_bar_split_x, q.last_status_bar_split_x);
  d.field("ppu.sprite0_hit_dot", p.sprite0_hit_dot, q.sprite0_hit_dot);
  d.field("ppu.vertical_mirroring", p.vertical_mirroring, q.vertical_mirroring);
  d.field("ppu.chr", p.chr, q.chr);
  d.field("ppu.chr_mask", p.chr_mask, q.chr_mask);
  d.field("ppu.gray_lut_dirty", p.gray_lut_dirty.load(), q.gray_lut_dirty.load());
  d.field("fast_path_enabled", l.fast_path_enabled, r.fast_path_enabled);
  d.field("done", l.done, r.done);
  const game::GameInfo& g = l.game_info;
  const game::GameInfo& h = r.game_info;
  d.field("game_info.x_pos", g.x_pos, h.x_pos);
  d.field("game_info.coins", g.coins, h.coins);
  d.field("game_info.level_hi", g.level_hi, h.level_hi);
  d.field("game_info.level_lo", g.level_lo, h.level_lo);
  d.field("game_info.lives", g.lives, h.lives);
  d.field("game_info.score", g.score, h.score);
  d.field("game_info.scrolling", g.scrolling, h.scrolling);
  d.field("game_info.time", g.time, h.time);
  d.field("game_info.xscroll_hi", g.xscroll_hi, h.xscroll_hi);
  d.field("game_info.xscroll_lo", g.xscroll_lo, h.xscroll_lo);
  return d.diff;
}

// A one-line summary of a state, for failure messages.
inline std::string describe(const Sample& s) {
  const NesCore& c = s.core();
  std::string out = "pc=" + hex(c.cpu.pc, 4) + " a=" + hex(c.cpu.a) + " x=" + hex(c.cpu.x) +
                    " y=" + hex(c.cpu.y) + " sp=" + hex(c.cpu.sp) + " p=" + flags_text(c.cpu.p);
  out += " extra_cycles=" + std::to_string(c.extra_cycles);
  out += " R=" + std::to_string(remaining(s));
  out += " frame_dot=" + std::to_string(c.ppu.frame_dot) + " next_event_dot=" + std::to_string(c.ppu.next_event_dot);
  out += " pending_dots=" + std::to_string(s.pending_dots) + " frame_cycles=" + std::to_string(s.frame_cycles);
  out += " status=" + hex(c.ppu.status) + " first_write=" + std::to_string(c.ppu.first_write);
  out += " strobe=" + std::to_string(c.controller_strobe) + " state=" + hex(c.controller_state) +
         " shift=" + hex(c.controller_shift);
  return out;
}

// ---------------------------------------------------------------- the differential run

struct RoutineUnderTest {
  std::string name;
  uint16_t site_pc = 0;
  // Calls the routine (enabled gate set).
  std::function<bool(GameMachine&, uint64_t& frame_cycles, uint64_t& pending_dots)> call;
  // Where the replaced code ends for this state (and the stated exceptions).
  std::function<Exit(const Sample&)> exit;
  // Whether the routine's cost includes the pending stall (and clears it).
  bool stall_included = false;
  // The acceptance rule, given the cycles the routine would charge; empty when
  // only the exactness of taken states is checked.
  std::function<bool(const Sample&, uint64_t cost)> accepts;
};

// The cycles the routine must charge on this state (stall per its rule), or
// nothing when the interpreter did not reach the exit.
inline std::optional<uint64_t> reference_cost(const RoutineUnderTest& r, const Sample& s) {
  ReferenceRun ref = run_reference(s, r.exit(s), r.stall_included);
  if (!ref.finished) return std::nullopt;
  return ref.cycles;
}

struct DifferentialOptions {
  uint64_t seed = 1;
  int count = 2000;
  // The routine must take at least this share of the states (and decline at
  // least min_declined_share), so that neither side is vacuous.
  double min_taken_share = 0.2;
  double min_declined_share = 0.0;
  int max_reported_failures = 5;
  // Shapes a generated state before the run (bias towards boundaries etc.).
  std::function<void(Sample&, Rng&)> shape;
};

struct DifferentialStats {
  int taken = 0;
  int declined = 0;
  int failures = 0;
};

// Checks one state; returns the failure text, or nothing. `taken` reports the
// routine's answer.
inline std::optional<std::string> check_sample(const RoutineUnderTest& r, const Sample& s, bool& taken) {
  Sample native = s;
  taken = r.call(native.machine, native.frame_cycles, native.pending_dots);
  const Exit exit = r.exit(s);
  ReferenceRun ref = run_reference(s, exit, r.stall_included);
  if (r.accepts) {
    if (!ref.finished && !taken) {
      // Cannot judge the rule without a finished reference; a decline is safe.
    } else if (!ref.finished) {
      return std::string("taken, but the interpreter never reached the exit ") + hex(exit.pc, 4);
    } else if (r.accepts(s, ref.cycles) != taken) {
      return std::string(taken ? "taken" : "declined") + " against the acceptance rule (cost " +
             std::to_string(ref.cycles) + " cycles)";
    }
  }
  if (!taken) {
    if (auto d = first_difference(native.machine, s.machine)) return "declined but changed " + *d;
    if (native.frame_cycles != s.frame_cycles)
      return "declined but changed frame_cycles: " + std::to_string(native.frame_cycles);
    if (native.pending_dots != s.pending_dots)
      return "declined but changed pending_dots: " + std::to_string(native.pending_dots);
    return std::nullopt;
  }
  if (!ref.finished) return "taken, but the interpreter never reached the exit " + hex(exit.pc, 4);
  if (auto d = first_difference(native.machine, ref.machine, !exit.skips_status_reads))
    return "native vs interpreter: " + *d;
  if (exit.skips_status_reads) {
    const nes::Ppu& before = s.core().ppu;
    const nes::Ppu& after = native.core().ppu;
    if (after.status != before.status) return "spun status reads changed status to " + hex(after.status);
    if (after.first_write != before.first_write) return "spun status reads changed first_write";
  }
  const uint64_t charged = native.frame_cycles - s.frame_cycles;
  if (charged != ref.cycles)
    return "charged " + std::to_string(charged) + " cycles, interpreter " + std::to_string(ref.cycles);
  if (native.pending_dots - s.pending_dots != 3 * ref.cycles)
    return "added " + std::to_string(native.pending_dots - s.pending_dots) + " pending dots for " +
           std::to_string(ref.cycles) + " cycles";
  return std::nullopt;
}

// Runs the routine against the interpreter on o.count generated states at its
// hook PC; reports failures through GoogleTest and returns the counts.
inline DifferentialStats run_differential(const RoutineUnderTest& r, const DifferentialOptions& o) {
  StateGenerator gen(o.seed);
  DifferentialStats st;
  for (int i = 0; i < o.count; ++i) {
    Sample s = gen.next(r.site_pc);
    if (o.shape) o.shape(s, gen.rng());
    bool taken = false;
    if (auto failure = check_sample(r, s, taken)) {
      if (++st.failures <= o.max_reported_failures)
        ADD_FAILURE() << r.name << ", state " << i << " (seed " << o.seed << "): " << *failure << "\n  state: "
                      << describe(s);
    }
    ++(taken ? st.taken : st.declined);
  }
  EXPECT_EQ(st.failures, 0) << r.name << ": " << st.failures << " of " << o.count << " states failed";
  EXPECT_GE(st.taken, o.min_taken_share * o.count) << r.name << " took only " << st.taken << " of " << o.count;
  EXPECT_GE(st.declined, o.min_declined_share * o.count)
      << r.name << " declined only " << st.declined << " of " << o.count;
  return st;
}

// Checks a single hand-made state (for the worked examples); returns whether the
// routine took it.
inline bool check_one(const RoutineUnderTest& r, const Sample& s) {
  bool taken = false;
  if (auto failure = check_sample(r, s, taken)) ADD_FAILURE() << r.name << ": " << *failure << "\n  state: " << describe(s);
  return taken;
}

}  // namespace fast_path_test
