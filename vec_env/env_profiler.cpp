// The profiling switches and the merged report.
#include "korva_vec_env.h"

namespace vec {

// Enabling again starts from zeroed records. Each lane has its own record, so lanes stepped on
// different threads do not share counters.
void KorvaVecEnv::enable_profiler() {
  profiler.emplace();
  lane_profilers.assign(config.num_envs, nes::LaneProfiler{});
}

void KorvaVecEnv::reset_profiler() {
  if (profiler) *profiler = nes::LaneProfiler{};
  for (nes::LaneProfiler& record : lane_profilers) record = nes::LaneProfiler{};
}

void KorvaVecEnv::disable_profiler() {
  profiler.reset();
  lane_profilers = {};
}

std::variant<std::string, ProfilerNotEnabled> KorvaVecEnv::profiler_report(uint64_t top_n) const {
  if (!profiler) return ProfilerNotEnabled{};
  // Merging goes into a copy, so asking for a report twice does not count the lanes twice.
  nes::LaneProfiler merged = *profiler;
  for (const nes::LaneProfiler& record : lane_profilers) merged.merge(record);
  return merged.report_json(top_n);
}

}  // namespace vec
