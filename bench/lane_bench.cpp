// Lane benchmark: builds K lanes of one cartridge and runs N frame steps of the
// game driver in each (fast paths per the PRG check, or none with
// --no-fast-paths; an ended lane's steps are no-ops), the lanes divided over T
// threads, then prints one `name: value` per line:
//   frames                        frame steps that ran, all lanes together: a
//                                 step of a lane already done runs no frame and
//                                 is not counted (N x K while no lane ends)
//   seconds                       wall time of the frame runs
//   frames_per_second             frames / seconds
//   frames_per_second_per_thread  frames_per_second / T
//   instructions                  interpreted instructions, all lanes
//   instructions_per_second       instructions / seconds
//   reward_sum                    rewards of all frame steps, all lanes
//   done_lanes                    lanes whose episode has ended
//   state_hash                    with --state-hash: 16 hex digits
// With --profile the frames run through the profiled frame step, one profiler
// record per lane; after the figures (which then include the counting) comes a
// line "profile_report:" and the JSON report of the merged records (top 64).
// The state hash is chained over lane 0's portable core record (CPU registers,
// RAM, controller fields, stall cycles, picture-processor state) after every
// frame: h = (rotl(h, 5) ^ w) * 0x9E3779B97F4A7C15 for each little-endian 64-bit
// word w of the record (the last word zero-padded), starting from
// 0xCBF29CE484222325.
// With --dump-frame FILE, lane 0's visible frame (240 x 224, RGB, status-bar
// split applied) after the last frame is written to FILE as a binary PPM (P6).
#include <algorithm>
#include <bit>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cartridge.h"
#include "fast_path_sites.h"
#include "frame_loop.h"
#include "frame_step.h"
#include "game_machine.h"
#include "profiler.h"

namespace {

struct Options {
  // The CPU-bound test cartridge: its lanes never end, so every frame step runs.
  std::string rom = std::string(TEST_CARTS_DIR) + "/cpu_mix.nes";
  bool rom_given = false;
  bool any_rom = false;
  uint64_t frames = 1000;
  uint64_t lanes = 1;
  uint64_t threads = 1;
  std::string actions_file;
  std::optional<uint64_t> random_seed;
  bool no_fast_paths = false;
  std::string dump_ram;
  std::string dump_frame;
  bool state_hash = false;
  bool profile = false;
};

using Error = std::optional<std::string>;

Error parse_count(const char* text, const char* name, uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || v == 0)
    return std::string(name) + " needs a positive integer, got '" + text + "'";
  out = v;
  return std::nullopt;
}

struct OptionSpec {
  const char* name;
  bool takes_value;
  Error (*apply)(Options&, const char* value);
};

const OptionSpec OPTION_TABLE[] = {
    {"--rom", true, [](Options& o, const char* v) -> Error { o.rom = v; o.rom_given = true; return {}; }},
    {"--any-rom", false, [](Options& o, const char*) -> Error { o.any_rom = true; return {}; }},
    {"--frames", true, [](Options& o, const char* v) { return parse_count(v, "--frames", o.frames); }},
    {"--lanes", true, [](Options& o, const char* v) { return parse_count(v, "--lanes", o.lanes); }},
    {"--threads", true, [](Options& o, const char* v) { return parse_count(v, "--threads", o.threads); }},
    {"--actions", true, [](Options& o, const char* v) -> Error { o.actions_file = v; return {}; }},
    {"--random-actions", true,
     [](Options& o, const char* v) -> Error {
       char* end = nullptr;
       errno = 0;
       const unsigned long long seed = std::strtoull(v, &end, 0);
       if (v[0] < '0' || v[0] > '9' || *end != '\0' || errno != 0)
         return std::string("--random-actions needs an unsigned integer seed, got '") + v + "'";
       o.random_seed = seed;
       return {};
     }},
    {"--no-fast-paths", false, [](Options& o, const char*) -> Error { o.no_fast_paths = true; return {}; }},
    {"--dump-ram", true, [](Options& o, const char* v) -> Error { o.dump_ram = v; return {}; }},
    {"--dump-frame", true, [](Options& o, const char* v) -> Error { o.dump_frame = v; return {}; }},
    {"--state-hash", false, [](Options& o, const char*) -> Error { o.state_hash = true; return {}; }},
    {"--profile", false, [](Options& o, const char*) -> Error { o.profile = true; return {}; }},
};

Error parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& s : OPTION_TABLE)
      if (std::strcmp(argv[i], s.name) == 0) spec = &s;
    if (spec == nullptr) return std::string("unknown option '") + argv[i] + "'";
    const char* value = nullptr;
    if (spec->takes_value) {
      if (i + 1 >= argc) return std::string(spec->name) + " needs a value";
      value = argv[++i];
    }
    if (Error e = spec->apply(o, value)) return e;
  }
  if (!o.actions_file.empty() && o.random_seed) return "--actions and --random-actions exclude each other";
  if (o.threads > o.lanes) return "--threads must not exceed --lanes";
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The cartridge: the supported image for a ROM given with --rom, any NROM image
// with --any-rom or for the bundled test cartridge (header checks always apply).
std::variant<nes::Cartridge, std::string> load_rom(const Options& o) {
  nes::CartridgeResult result = [&] {
    if (o.rom_given && !o.any_rom) return nes::Cartridge::load(o.rom);
    const auto bytes = read_file(o.rom);
    const std::string digest = bytes ? nes::sha256_hex(*bytes) : std::string();
    return nes::load_cartridge_expecting(o.rom, digest);
  }();
  if (auto* error = std::get_if<nes::CartridgeError>(&result)) return error->text();
  return std::move(std::get<nes::Cartridge>(result));
}

// One action byte per frame.
std::variant<std::vector<uint8_t>, std::string> frame_actions(const Options& o) {
  std::vector<uint8_t> actions(o.frames, 0);
  if (!o.actions_file.empty()) {
    const auto bytes = read_file(o.actions_file);
    if (!bytes) return "cannot read actions file '" + o.actions_file + "'";
    if (bytes->empty()) return "actions file '" + o.actions_file + "' is empty";
    for (uint64_t f = 0; f < o.frames; ++f) actions[f] = (*bytes)[std::min<uint64_t>(f, bytes->size() - 1)];
  } else if (o.random_seed) {
    uint64_t state = *o.random_seed;  // splitmix64
    for (uint64_t f = 0; f < o.frames; ++f) {
      uint64_t z = (state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      actions[f] = static_cast<uint8_t>(z ^ (z >> 31));
    }
  }
  return actions;
}

// A lane: the driver's machine, its fast-path flags from the PRG check, powered
// on with its settling frame run and its game values read.
using Lane = game::GameMachine;

std::vector<Lane> build_lanes(const nes::Cartridge& cart, uint64_t count, bool no_fast_paths) {
  std::vector<Lane> lanes;
  lanes.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    Lane& lane = lanes.emplace_back(nes::NesCore(cart.prg, cart.chr, cart.vertical_mirroring));
    game::validate_fast_path_sites(lane.fast_path_enabled, lane.core.prg.data(), lane.core.prg.size(),
                                   lane.core.prg_mask);
    if (no_fast_paths) lane.fast_path_enabled.fill(false);
    lane.power_on();
    lane.run_frame(0);
    lane.refresh_game_info();
  }
  return lanes;
}

const nes::NesCore& lane_core(const Lane& lane) { return lane.core; }

// Counts interpreted instructions; costs one register increment each.
struct CountingProbe {
  uint64_t instructions = 0;
  void instruction(uint16_t, uint8_t) { ++instructions; }
  void catch_up(uint64_t, bool) {}
};

// One frame step of one lane: the driver's frame step, counting instructions.
inline float run_lane_frame(Lane& lane, uint8_t action, CountingProbe& probe) {
  CountingProbe local;  // a count local to the frame stays in a register
  const float reward = game::step_frame_probed(lane, action, local);
  probe.instructions += local.instructions;
  return reward;
}

// One profiled frame step of one lane.
inline float run_lane_frame_profiled(Lane& lane, uint8_t action, nes::LaneProfiler& profile) {
  return lane.step_frame_profiled(action, profile);
}

constexpr uint64_t HASH_START = 0xCBF29CE484222325ull;

uint64_t chain_state_hash(uint64_t h, const nes::NesCore& core) {
  const std::vector<uint8_t> record = core.write_portable_state();
  for (size_t i = 0; i < record.size(); i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, record.data() + i, std::min<size_t>(8, record.size() - i));
    h = (std::rotl(h, 5) ^ w) * 0x9E3779B97F4A7C15ull;
  }
  return h;
}

struct WorkerResult {
  uint64_t frames = 0;
  uint64_t instructions = 0;
  uint64_t state_hash = HASH_START;
  double reward_sum = 0.0;
};

// Frame by frame over a contiguous group of lanes; `hash_first` chains the
// state hash of the group's first lane after every frame. With `profiles` (one
// record per lane of the group) the frames run through the profiled step.
void run_group(std::span<Lane> group, const std::vector<uint8_t>& actions,
               bool hash_first, nes::LaneProfiler* profiles, WorkerResult& result) {
  CountingProbe probe;
  uint64_t h = HASH_START;
  uint64_t frames = 0;
  double reward_sum = 0.0;
  for (const uint8_t action : actions) {
    if (profiles != nullptr) {
      for (size_t i = 0; i < group.size(); ++i) {
        frames += group[i].done ? 0 : 1;
        reward_sum += run_lane_frame_profiled(group[i], action, profiles[i]);
      }
    } else {
      for (Lane& lane : group) {
        frames += lane.done ? 0 : 1;
        reward_sum += run_lane_frame(lane, action, probe);
      }
    }
    if (hash_first) h = chain_state_hash(h, lane_core(group.front()));
  }
  result.instructions = probe.instructions;
  if (profiles != nullptr) {
    for (size_t i = 0; i < group.size(); ++i) result.instructions += profiles[i].cpu_steps;
  }
  result.frames = frames;
  result.reward_sum = reward_sum;
  result.state_hash = h;
}

Error dump_ram(const std::string& path, const nes::NesCore& core) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(core.ram.data()), static_cast<std::streamsize>(core.ram.size()));
  out.close();
  if (!out) return "cannot write RAM dump '" + path + "'";
  return std::nullopt;
}

// The visible frame as a binary PPM: planar RGB from the renderer, interleaved.
Error dump_frame(const std::string& path, const nes::NesCore& core) {
  constexpr size_t plane = size_t{nes::VISIBLE_WIDTH} * nes::VISIBLE_HEIGHT;
  std::vector<uint8_t> planar(3 * plane), pixels(3 * plane);
  core.ppu.render_rgb(planar.data(), planar.size(), 8, 8, nes::VISIBLE_WIDTH, nes::VISIBLE_HEIGHT, true);
  for (size_t i = 0; i < plane; ++i) {
    for (size_t c = 0; c < 3; ++c) pixels[3 * i + c] = planar[c * plane + i];
  }
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << nes::VISIBLE_WIDTH << " " << nes::VISIBLE_HEIGHT << "\n255\n";
  out.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  out.close();
  if (!out) return "cannot write frame dump '" + path + "'";
  return std::nullopt;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "lane_bench: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (Error e = parse_options(argc, argv, o)) return fail(*e);
  auto cart = load_rom(o);
  if (auto* e = std::get_if<std::string>(&cart)) return fail(*e);
  auto actions = frame_actions(o);
  if (auto* e = std::get_if<std::string>(&actions)) return fail(*e);
  const std::vector<uint8_t>& action_bytes = std::get<std::vector<uint8_t>>(actions);

  std::vector<Lane> lanes = build_lanes(std::get<nes::Cartridge>(cart), o.lanes, o.no_fast_paths);
  std::vector<WorkerResult> results(o.threads);
  std::vector<nes::LaneProfiler> profiles(o.profile ? o.lanes : 0);
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> workers;
    const uint64_t per = o.lanes / o.threads, extra = o.lanes % o.threads;
    uint64_t first = 0;
    for (uint64_t t = 0; t < o.threads; ++t) {
      const uint64_t count = per + (t < extra ? 1 : 0);
      std::span<Lane> group(lanes.data() + first, count);
      nes::LaneProfiler* group_profiles = o.profile ? profiles.data() + first : nullptr;
      first += count;
      if (t + 1 == o.threads) {
        run_group(group, action_bytes, o.state_hash && t == 0, group_profiles, results[t]);
      } else {
        workers.emplace_back(run_group, group, std::cref(action_bytes), o.state_hash && t == 0,
                             group_profiles, std::ref(results[t]));
      }
    }
    for (std::thread& w : workers) w.join();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  uint64_t frame_count = 0;
  uint64_t instructions = 0;
  double reward_sum = 0.0;
  for (const WorkerResult& r : results) {
    frame_count += r.frames;
    instructions += r.instructions;
    reward_sum += r.reward_sum;
  }
  uint64_t done_lanes = 0;
  for (const Lane& lane : lanes) done_lanes += lane.done ? 1 : 0;
  const double frames = static_cast<double>(frame_count);
  std::printf("frames: %" PRIu64 "\n", frame_count);
  std::printf("seconds: %.6f\n", seconds);
  std::printf("frames_per_second: %.1f\n", frames / seconds);
  std::printf("frames_per_second_per_thread: %.1f\n", frames / seconds / static_cast<double>(o.threads));
  std::printf("instructions: %" PRIu64 "\n", instructions);
  std::printf("instructions_per_second: %.0f\n", static_cast<double>(instructions) / seconds);
  std::printf("reward_sum: %.1f\n", reward_sum);
  std::printf("done_lanes: %" PRIu64 "\n", done_lanes);
  if (o.state_hash) std::printf("state_hash: %016" PRIx64 "\n", results[0].state_hash);
  if (o.profile) {
    nes::LaneProfiler merged;
    for (const nes::LaneProfiler& p : profiles) merged.merge(p);
    std::printf("profile_report:\n%s\n", merged.report_json(64).c_str());
  }
  if (!o.dump_ram.empty()) {
    if (Error e = dump_ram(o.dump_ram, lane_core(lanes[0]))) return fail(*e);
  }
  if (!o.dump_frame.empty()) {
    if (Error e = dump_frame(o.dump_frame, lane_core(lanes[0]))) return fail(*e);
  }
  return 0;
}
