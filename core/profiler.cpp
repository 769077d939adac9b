/*
 * Sums profiling counters from several records and turns one record into JSON text. The report is
 * built by appending to a single string: raw totals first, then ratios, then ranked lists, then
 * timings. For a ranked list, non-zero counts become labelled entries, which are sorted and cut
 * before they are written out, so the list writer relies on the order it is given. The counters
 * are only read while reporting. The elapsed-time helper stands apart and turns two clock readings
 * into the nanoseconds that the timing counters add up.
 */
#include "profiler.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace nes {

namespace {

void append_u64(std::string& out, uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  // std::to_chars writes no terminating zero, which is why the append stops at result.ptr.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Six digits after the decimal point, rounded to nearest from the binary value
// (a tie goes to the even digit, as printf's "%.6f" does); "0.000000" when the
// value is not finite. std::to_chars ignores the locale: a host program that
// switches LC_NUMERIC to a comma-decimal locale must not change the report.
void append_fixed6(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "0.000000";
    return;
  }
  // The largest finite double has 309 digits before the point: sign, 309
  // digits, point and 6 decimals fit.
  char buffer[320];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
  out.append(buffer, result.ptr);
}

// A zero denominator gives 0.0, so a record that counted no frames or steps still reports a
// number. Counts above 2^53 may be rounded on conversion to double. For example, 7 and 2 give 3.5,
// which append_fixed6 writes as 3.500000.
double ratio(uint64_t numerator, uint64_t denominator) {
  if (denominator == 0) return 0.0;
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

// "%X" is not touched by LC_NUMERIC (only the decimal point and the grouping
// of "%'d" are).
std::string hex_label(unsigned value, int digits) {
  // Room for 0x, five hex digits and the terminator; a longer value would be cut by snprintf. The
  // digits argument is a minimum width padded with zeros, so 10 with two digits becomes 0x0A.
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "0x%0*X", digits, value);
  return buffer;
}

// Count descending, equal counts by label ascending (byte by byte), then cut.
void sort_and_cut(std::vector<ProfileEntry>& entries, uint64_t top_n) {
  // Labels within one list have equal width and use upper-case hex, so byte order matches address
  // order. They are also distinct, which makes the order total: the report does not depend on how
  // std::sort, which is not stable, treats equal elements.
  std::sort(entries.begin(), entries.end(), [](const ProfileEntry& a, const ProfileEntry& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.label < b.label;
  });
  // The comparison comes before the narrowing cast, so a huge top_n keeps the whole list; 0
  // empties it.
  if (top_n < entries.size()) entries.resize(static_cast<size_t>(top_n));
}

std::vector<ProfileEntry> top_counts(std::span<const uint64_t> counts, int digits, uint64_t top_n) {
  std::vector<ProfileEntry> entries;
  for (size_t i = 0; i < counts.size(); ++i) {
    // The index itself is the opcode or address, so it becomes the label.
    if (counts[i] != 0) entries.push_back({hex_label(static_cast<unsigned>(i), digits), counts[i]});
  }
  sort_and_cut(entries, top_n);
  return entries;
}

}  // namespace

void LaneProfiler::merge(const LaneProfiler& other) {
  // The vectors can differ in length, and this bound keeps both indexes in range. The destination
  // is not grown, so counts past its end are dropped.
  const size_t n = std::min(pc_counts.size(), other.pc_counts.size());
  for (size_t i = 0; i < n; ++i) pc_counts[i] += other.pc_counts[i];
  for (size_t i = 0; i < PROFILE_OPCODE_COUNT; ++i) opcode_counts[i] += other.opcode_counts[i];
  env_steps += other.env_steps;
  batch_steps += other.batch_steps;
  frame_steps += other.frame_steps;
  cpu_steps += other.cpu_steps;
  ppu_tick_calls += other.ppu_tick_calls;
  ppu_tick_cycles += other.ppu_tick_cycles;
  ppu_completed_frames += other.ppu_completed_frames;
  render_calls += other.render_calls;
  resize_calls += other.resize_calls;
  stack_shifts += other.stack_shifts;
  frame_stepping_ns += other.frame_stepping_ns;
  rendering_ns += other.rendering_ns;
  resize_ns += other.resize_ns;
  stack_shift_ns += other.stack_shift_ns;
}

// Key and labels are copied without JSON escaping, so they must hold no quotes, backslashes or
// control characters. The hex labels built here meet that.
void write_top_list(std::string& out, const std::vector<ProfileEntry>& entries, std::string_view key) {
  out += '[';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out += ',';
    out += "{\"";
    out += key;
    out += "\":\"";
    out += entries[i].label;
    out += "\",\"count\":";
    append_u64(out, entries[i].count);
    out += '}';
  }
  out += ']';
}

std::vector<ProfileEntry> top_pc_ranges(std::span<const uint64_t> pc_counts, size_t range_size,
                                        uint64_t top_n) {
  std::vector<ProfileEntry> entries;
  // With a zero step the loop below would never advance.
  if (range_size == 0) return entries;
  for (size_t first = 0; first < pc_counts.size(); first += range_size) {
    // The last block may be short. With 40 counts and a range of 16, the third block starts at 32
    // and ends before 40, giving the label 0x0020-0x0027.
    const size_t end = std::min(pc_counts.size(), first + range_size);
    uint64_t sum = 0;
    for (size_t i = first; i < end; ++i) sum += pc_counts[i];
    if (sum != 0) {
      entries.push_back({hex_label(static_cast<unsigned>(first), 4) + "-" +
                             hex_label(static_cast<unsigned>(end - 1), 4),
                         sum});
    }
  }
  sort_and_cut(entries, top_n);
  return entries;
}

std::string LaneProfiler::report_json(uint64_t top_n) const {
  std::string out;
  out.reserve(4096);
  out += "{\n  \"enabled\": true,\n  \"measurement_window\": \"post_warmup_repeats_only\",\n";

  // The caller passes true for the first field of an object, which suppresses the leading comma.
  const auto field = [&out](const char* name, uint64_t value, bool first) {
    if (!first) out += ',';
    out += '"';
    out += name;
    out += "\":";
    append_u64(out, value);
  };
  out += "  \"totals\": {";
  field("env_steps", env_steps, true);
  field("batch_steps", batch_steps, false);
  field("frame_steps", frame_steps, false);
  field("cpu_steps", cpu_steps, false);
  field("ppu_tick_calls", ppu_tick_calls, false);
  field("ppu_tick_cycles", ppu_tick_cycles, false);
  field("ppu_completed_frames", ppu_completed_frames, false);
  field("render_calls", render_calls, false);
  field("resize_calls", resize_calls, false);
  field("stack_shifts", stack_shifts, false);
  out += "},\n";

  const auto derived = [&out](const char* name, double value, bool first) {
    if (!first) out += ',';
    out += '"';
    out += name;
    out += "\":";
    append_fixed6(out, value);
  };
  out += "  \"derived\": {";
  derived("cpu_steps_per_frame", ratio(cpu_steps, frame_steps), true);
  derived("cpu_steps_per_env_step", ratio(cpu_steps, env_steps), false);
  derived("ppu_cycles_per_tick_call", ratio(ppu_tick_cycles, ppu_tick_calls), false);
  derived("render_ns_per_env_step", ratio(rendering_ns, env_steps), false);
  derived("resize_ns_per_env_step", ratio(resize_ns, env_steps), false);
  out += "},\n";

  out += "  \"cpu\": {\n    \"top_opcodes\": ";
  // Two digits cover the 256 opcodes and four cover 65536 addresses. The cut to top_n applies to
  // each list separately.
  write_top_list(out, top_counts(opcode_counts, 2, top_n), "opcode");
  out += ",\n    \"top_pcs\": ";
  write_top_list(out, top_counts(pc_counts, 4, top_n), "pc");
  out += ",\n    \"top_pc_ranges_16\": ";
  write_top_list(out, top_pc_ranges(pc_counts, 16, top_n), "range");
  out += ",\n    \"top_pc_pages\": ";
  write_top_list(out, top_pc_ranges(pc_counts, 256, top_n), "range");
  out += "\n  },\n";

  out += "  \"timings_ns\": {";
  field("frame_stepping", frame_stepping_ns, true);
  field("rendering", rendering_ns, false);
  field("resize", resize_ns, false);
  field("stack_shift", stack_shift_ns, false);
  out += "}\n}";
  return out;
}

uint64_t elapsed_ns(const timespec& start, const timespec& end) {
  // The seconds are scaled in signed 128-bit arithmetic because the product can exceed 64 bits.
  // Working in total nanoseconds needs no borrow: from 1 s 900000000 ns to 2 s 100000000 ns is
  // 2100000000 - 1900000000 = 200000000.
  const __int128 a = static_cast<__int128>(start.tv_sec) * 1000000000 + start.tv_nsec;
  const __int128 b = static_cast<__int128>(end.tv_sec) * 1000000000 + end.tv_nsec;
  if (b < a) return 0;
  const __int128 d = b - a;
  // Tested before the cast, which would otherwise keep only the low 64 bits and turn a huge
  // interval into a small one.
  if (d > static_cast<__int128>(std::numeric_limits<uint64_t>::max())) {
    return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(d);
}

}  // namespace nes
