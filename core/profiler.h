// Profiling counters of one lane (or of the environment) and their JSON report.
// All counters are unsigned 64-bit and add with wrap-around.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame_loop.h"
#include "nes_core.h"

namespace nes {

constexpr size_t PROFILE_PC_COUNT = 65536;
constexpr size_t PROFILE_OPCODE_COUNT = 256;

struct LaneProfiler {
  std::vector<uint64_t> pc_counts = std::vector<uint64_t>(PROFILE_PC_COUNT, 0);
  std::array<uint64_t, PROFILE_OPCODE_COUNT> opcode_counts{};
  uint64_t env_steps = 0;
  uint64_t batch_steps = 0;
  uint64_t frame_steps = 0;
  uint64_t cpu_steps = 0;
  uint64_t ppu_tick_calls = 0;
  uint64_t ppu_tick_cycles = 0;
  uint64_t ppu_completed_frames = 0;
  uint64_t render_calls = 0;
  uint64_t resize_calls = 0;
  uint64_t stack_shifts = 0;
  uint64_t frame_stepping_ns = 0;
  uint64_t rendering_ns = 0;
  uint64_t resize_ns = 0;
  uint64_t stack_shift_ns = 0;

  // Adds every total, timing and opcode count of `other`, and its pc counts over
  // the first min(both lengths) entries, modulo 2^64.
  void merge(const LaneProfiler& other);

  // The thirteen-line report (no newline after the last line); the record is
  // only read.
  std::string report_json(uint64_t top_n) const;
};

// One line of a top list.
struct ProfileEntry {
  std::string label;
  uint64_t count = 0;
};

// Appends one list: [{"key":"label","count":N},...], or [] when empty.
void write_top_list(std::string& out, const std::vector<ProfileEntry>& entries, std::string_view key);

// Blocks of `range_size` consecutive addresses whose counts sum (with
// wrap-around) to non-zero, labelled "0xFIRST-0xLAST", sorted by count
// descending then label ascending, cut to `top_n`.
std::vector<ProfileEntry> top_pc_ranges(std::span<const uint64_t> pc_counts, size_t range_size,
                                        uint64_t top_n);

// Monotonic clock readings and the elapsed time between two of them in
// nanoseconds: 0 when `end` is earlier than `start`, the largest 64-bit value
// when the difference does not fit.
inline timespec monotonic_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}
uint64_t elapsed_ns(const timespec& start, const timespec& end);

// Frame-loop probe filling the loop's counters of a LaneProfiler: per
// interpreted instruction `cpu_steps`, `pc_counts` and `opcode_counts`; per
// catch-up `ppu_tick_calls`, `ppu_tick_cycles` and, at a frame end,
// `ppu_completed_frames`.
struct ProfilerProbe {
  LaneProfiler& profile;
  uint64_t* pc_counts;

  explicit ProfilerProbe(LaneProfiler& p) : profile(p) {
    if (p.pc_counts.size() < PROFILE_PC_COUNT) p.pc_counts.resize(PROFILE_PC_COUNT, 0);
    pc_counts = p.pc_counts.data();
  }

  void instruction(uint16_t pc, uint8_t opcode) {
    ++pc_counts[pc];
    ++profile.opcode_counts[opcode];
    ++profile.cpu_steps;
  }
  void catch_up(uint64_t dots, bool ended) {
    ++profile.ppu_tick_calls;
    profile.ppu_tick_cycles += dots;
    if (ended) ++profile.ppu_completed_frames;
  }
};

// The frame loop with the profiler's counters, timed as one frame step: adds 1
// to `frame_steps` and the loop's nanoseconds (from before the action byte is
// stored to the end of the loop) to `frame_stepping_ns`. Returns what the loop
// returns.
template <class Hooks>
inline bool run_frame_profiled(NesCore& core, uint8_t action, Hooks& hooks, LaneProfiler& profile) {
  ProfilerProbe probe(profile);
  const timespec start = monotonic_now();
  const bool ended = run_frame_loop(core, action, hooks, probe);
  profile.frame_stepping_ns += elapsed_ns(start, monotonic_now());
  ++profile.frame_steps;
  return ended;
}

}  // namespace nes
