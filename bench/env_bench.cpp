// Environment benchmark: builds one environment of N lanes (empty state
// catalog, so every episode starts from power-on), fills its observation array
// with reset_all, then times S calls of step_lanes. After every step the lanes
// that ended are reset with a masked reset (terminated | truncated mask, state
// index -1, no seeds) inside the timed loop, as a user's wrapper does. Every
// step and reset runs inside the worker pool's run, as the binding does.
//
// The cartridge is the bundled test game unless --rom names one (the supported
// image, or any NROM image with --any-rom). With the default --seed 0 lane 0
// takes its random state from the clock; give another seed for repeatable
// hashes once --noop-max or --sticky draw random numbers.
//
// Threads (--threads T): 1 (default) serial; T >= 2 a dedicated pool of T
// workers, thread_count T and parallel lane work from 2 lanes; 0 no dedicated
// pool (the process-wide arena), thread_count = min(N, the arena's
// concurrency) and parallel lane work from 4 lanes.
//
// Prints one `name: value` per line:
//   steps                         lane steps, all lanes together (S x N)
//   seconds                       wall time of the timed loop (steps, their
//                                 bookkeeping and the masked resets; the output
//                                 hash is not included)
//   steps_per_second              steps / seconds
//   frames                        emulated frames that ran in the steps: a lane
//                                 done at the start of its step runs none, a
//                                 lane that ends inside a step only those up to
//                                 its end (the frames of the resets, settling
//                                 and no-op frames, are not counted)
//   frames_per_second             frames / seconds
//   frames_per_second_per_thread  frames_per_second / thread_count
//   episodes                      lane resets after an episode end
//   reward_sum                    rewards of all lane steps
//   output_hash                   with --output-hash: 16 hex digits
// With --profile the environment's profiler is on for the timed loop (the
// figures then include the counting), and after the figures come a line
// "profile_report:" and the environment's JSON report (top 64).
//
// Frames are counted from the picture processor's frame counter of each lane
// (core.ppu.frame, one per frame end; every frame step that runs ends exactly
// one frame), without adding anything to the environment's own work: a lane
// that did not end in a step ran all frame_skip frames (its frames stop only
// once it is done), so only the lanes that ended are read, their counters
// differenced against the count the benchmark carries for every lane (taken
// again after each reset). After the loop every lane's counter is checked
// against the carried count.
//
// The output hash is chained over every step's outputs, before that step's
// resets: the observation array, rewards, terminated, truncated and the ten game
// values in the order of the step's arrays; for each array, h = (rotl(h, 5) ^ w)
// * 0x9E3779B97F4A7C15 over its little-endian 64-bit words (the last word
// zero-padded), starting from 0xCBF29CE484222325. It does not depend on the
// thread count.
//
// Random actions (--random-actions SEED): one byte per lane and step from a
// splitmix64 stream of the benchmark's own (eight lanes per 64-bit draw); else
// every action is 0.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>

#include "cartridge.h"
#include "env_config.h"
#include "korva_vec_env.h"
#include "worker_pool.h"

namespace {

struct Options {
  std::string rom = std::string(TEST_CARTS_DIR) + "/testgame.nes";
  bool rom_given = false;
  bool any_rom = false;
  uint64_t envs = 64;
  uint64_t threads = 1;
  uint64_t steps = 1000;
  uint64_t frame_skip = 4;
  uint64_t frame_stack = 4;
  bool rgb = false;
  uint64_t crop_top = 0, crop_bottom = 0, crop_left = 0, crop_right = 0;
  std::string crop_mode = "remove";
  uint64_t crop_fill = 0;
  uint64_t resize_width = 84, resize_height = 84;
  std::string resize_algorithm = "area";
  bool maxpool = false;
  double sticky = 0.0;
  uint64_t noop_max = 0;
  uint64_t seed = 0;
  std::optional<uint64_t> random_seed;
  bool rgb_capture = false;
  bool profile = false;
  bool output_hash = false;
};

using Error = std::optional<std::string>;

Error parse_unsigned(const char* text, const char* name, uint64_t& out, bool positive) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || (positive && v == 0))
    return std::string(name) + (positive ? " needs a positive integer" : " needs an unsigned integer") +
           ", got '" + text + "'";
  out = v;
  return std::nullopt;
}

Error parse_count(const char* text, const char* name, uint64_t& out) { return parse_unsigned(text, name, out, true); }
Error parse_value(const char* text, const char* name, uint64_t& out) { return parse_unsigned(text, name, out, false); }

Error parse_resize(const char* text, Options& o) {
  const char* x = std::strchr(text, 'x');
  const Error bad = std::string("--resize needs WxH with positive W and H, got '") + text + "'";
  if (x == nullptr) return bad;
  const std::string w(text, x);
  if (parse_count(w.c_str(), "--resize", o.resize_width) || parse_count(x + 1, "--resize", o.resize_height))
    return bad;
  return std::nullopt;
}

Error parse_probability(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !(v >= 0.0 && v <= 1.0))
    return std::string("--sticky needs a probability from 0 to 1, got '") + text + "'";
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
    {"--envs", true, [](Options& o, const char* v) { return parse_count(v, "--envs", o.envs); }},
    {"--threads", true, [](Options& o, const char* v) { return parse_value(v, "--threads", o.threads); }},
    {"--steps", true, [](Options& o, const char* v) { return parse_count(v, "--steps", o.steps); }},
    {"--frame-skip", true, [](Options& o, const char* v) { return parse_count(v, "--frame-skip", o.frame_skip); }},
    {"--frame-stack", true,
     [](Options& o, const char* v) { return parse_count(v, "--frame-stack", o.frame_stack); }},
    {"--rgb", false, [](Options& o, const char*) -> Error { o.rgb = true; return {}; }},
    {"--crop-top", true, [](Options& o, const char* v) { return parse_value(v, "--crop-top", o.crop_top); }},
    {"--crop-bottom", true,
     [](Options& o, const char* v) { return parse_value(v, "--crop-bottom", o.crop_bottom); }},
    {"--crop-left", true, [](Options& o, const char* v) { return parse_value(v, "--crop-left", o.crop_left); }},
    {"--crop-right", true, [](Options& o, const char* v) { return parse_value(v, "--crop-right", o.crop_right); }},
    {"--crop-mode", true, [](Options& o, const char* v) -> Error { o.crop_mode = v; return {}; }},
    {"--crop-fill", true, [](Options& o, const char* v) { return parse_value(v, "--crop-fill", o.crop_fill); }},
    {"--resize", true, [](Options& o, const char* v) { return parse_resize(v, o); }},
    {"--resize-algorithm", true, [](Options& o, const char* v) -> Error { o.resize_algorithm = v; return {}; }},
    {"--maxpool", false, [](Options& o, const char*) -> Error { o.maxpool = true; return {}; }},
    {"--sticky", true, [](Options& o, const char* v) { return parse_probability(v, o.sticky); }},
    {"--noop-max", true, [](Options& o, const char* v) { return parse_value(v, "--noop-max", o.noop_max); }},
    {"--seed", true, [](Options& o, const char* v) { return parse_value(v, "--seed", o.seed); }},
    {"--random-actions", true,
     [](Options& o, const char* v) -> Error {
       uint64_t seed = 0;
       if (Error e = parse_value(v, "--random-actions", seed)) return e;
       o.random_seed = seed;
       return {};
     }},
    {"--rgb-capture", false, [](Options& o, const char*) -> Error { o.rgb_capture = true; return {}; }},
    {"--profile", false, [](Options& o, const char*) -> Error { o.profile = true; return {}; }},
    {"--output-hash", false, [](Options& o, const char*) -> Error { o.output_hash = true; return {}; }},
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
  if (o.crop_top + o.crop_bottom > vec::VISIBLE_H - 1) return "--crop-top plus --crop-bottom must be at most 223";
  if (o.crop_left + o.crop_right > vec::VISIBLE_W - 1) return "--crop-left plus --crop-right must be at most 239";
  if (o.crop_fill > 255) return "--crop-fill must be at most 255";
  if (o.noop_max > static_cast<uint64_t>(INT64_MAX)) return "--noop-max is too large";
  if (o.threads > o.envs) return "--threads must not exceed --envs";
  const uint64_t cpus = static_cast<uint64_t>(std::max(1, oneapi::tbb::info::default_concurrency()));
  if (o.threads > cpus) return "--threads must not exceed the available CPU count (" + std::to_string(cpus) + ")";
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
// with --any-rom or for the bundled test game (header checks always apply).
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

// The configuration of the flags; the thread fields follow the thread rule above.
std::variant<vec::EnvConfig, std::string> make_config(const Options& o) {
  vec::EnvConfig c;
  c.num_envs = o.envs;
  if (o.threads == 0) {
    const uint64_t arena = static_cast<uint64_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
    c.thread_count = std::min(o.envs, arena);
    c.min_parallel_lanes = 4;
  } else {
    c.thread_count = o.threads;
    c.min_parallel_lanes = 2;
  }
  c.frame_skip = o.frame_skip;
  c.frame_stack = o.frame_stack;
  c.noop_reset_max = static_cast<int64_t>(o.noop_max);
  c.sticky_action_prob = o.sticky;
  c.crop_top = o.crop_top;
  c.crop_bottom = o.crop_bottom;
  c.crop_left = o.crop_left;
  c.crop_right = o.crop_right;
  c.resize_width = o.resize_width;
  c.resize_height = o.resize_height;
  c.crop_fill = static_cast<uint8_t>(o.crop_fill);
  c.grayscale = !o.rgb;
  c.frame_maxpool = o.maxpool;
  const auto mode = vec::parse_crop_mode(o.crop_mode);
  if (auto* e = std::get_if<std::string>(&mode)) return *e;
  c.crop_mode = std::get<uint8_t>(mode);
  const auto algorithm = vec::parse_resize_algorithm(o.resize_algorithm);
  if (auto* e = std::get_if<std::string>(&algorithm)) return *e;
  c.resize_algorithm = std::get<uint8_t>(algorithm);
  return c;
}

constexpr uint64_t HASH_START = 0xCBF29CE484222325ull;

template <class T>
uint64_t chain_hash(uint64_t h, std::span<const T> values) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(values.data());
  const size_t size = values.size_bytes();
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes + i, 8);
    h = (std::rotl(h, 5) ^ w) * 0x9E3779B97F4A7C15ull;
  }
  if (i < size) {
    uint64_t w = 0;
    std::memcpy(&w, bytes + i, size - i);
    h = (std::rotl(h, 5) ^ w) * 0x9E3779B97F4A7C15ull;
  }
  return h;
}

// The caller-owned arrays of the step.
struct StepArrays {
  std::vector<uint8_t> actions, obs, terminated, truncated, coins, xscroll_hi, xscroll_lo;
  std::vector<float> rewards;
  std::vector<uint16_t> x_pos, time;
  std::vector<int16_t> level_hi, level_lo, lives, scrolling;
  std::vector<uint32_t> score;

  StepArrays(size_t n, size_t lane_obs_len)
      : actions(n), obs(n * lane_obs_len), terminated(n), truncated(n), coins(n), xscroll_hi(n), xscroll_lo(n),
        rewards(n), x_pos(n), time(n), level_hi(n), level_lo(n), lives(n), scrolling(n), score(n) {}

  vec::StepRequest request() {
    return vec::StepRequest{actions, obs, rewards, terminated, truncated, x_pos, coins, level_hi, level_lo,
                            lives, score, scrolling, time, xscroll_hi, xscroll_lo};
  }

  uint64_t hash(uint64_t h) const {
    h = chain_hash<uint8_t>(h, obs);
    h = chain_hash<float>(h, rewards);
    h = chain_hash<uint8_t>(h, terminated);
    h = chain_hash<uint8_t>(h, truncated);
    h = chain_hash<uint16_t>(h, x_pos);
    h = chain_hash<uint8_t>(h, coins);
    h = chain_hash<int16_t>(h, level_hi);
    h = chain_hash<int16_t>(h, level_lo);
    h = chain_hash<int16_t>(h, lives);
    h = chain_hash<uint32_t>(h, score);
    h = chain_hash<int16_t>(h, scrolling);
    h = chain_hash<uint16_t>(h, time);
    h = chain_hash<uint8_t>(h, xscroll_hi);
    return chain_hash<uint8_t>(h, xscroll_lo);
  }
};

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t frame_counter(const vec::KorvaVecEnv& env, size_t lane) { return env.lanes[lane].core.ppu.frame; }

int fail(const std::string& message) {
  std::fprintf(stderr, "env_bench: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (Error e = parse_options(argc, argv, o)) return fail(*e);
  auto config = make_config(o);
  if (auto* e = std::get_if<std::string>(&config)) return fail(*e);
  const vec::EnvConfig& cfg = std::get<vec::EnvConfig>(config);
  auto cart = load_rom(o);
  if (auto* e = std::get_if<std::string>(&cart)) return fail(*e);

  vec::WorkerPool pool;  // no arena: the calling thread and the process-wide arena
  if (o.threads >= 2) {
    auto dedicated = vec::WorkerPool::dedicated(o.threads);
    if (auto* e = std::get_if<std::string>(&dedicated)) return fail(vec::thread_pool_error(*e));
    pool = std::move(std::get<vec::WorkerPool>(dedicated));
  }

  auto created = vec::KorvaVecEnv::create(std::get<nes::Cartridge>(cart), cfg, {}, o.seed, {});
  if (auto* e = std::get_if<nes::MissingStateField>(&created)) return fail(e->message());
  vec::KorvaVecEnv& env = std::get<vec::KorvaVecEnv>(created);

  const size_t n = cfg.num_envs;
  StepArrays arrays(n, cfg.lane_obs_len());
  const vec::StepRequest step_request = arrays.request();
  std::vector<uint8_t> ended(n, 0);
  const std::vector<int32_t> state_indices(n, -1);
  vec::ResetRequest reset_request;
  reset_request.obs = arrays.obs;
  reset_request.reset_mask = ended;
  reset_request.state_indices = state_indices;

  std::optional<nes::MissingStateField> missing;
  pool.run([&] { missing = env.reset_all(arrays.obs); });
  if (missing) return fail(missing->message());
  if (o.rgb_capture) pool.run([&] { env.enable_rgb_capture(); });
  if (o.profile) env.enable_profiler();

  // Each lane's frame counter as last seen (or implied) by the benchmark.
  std::vector<uint64_t> counted(n);
  for (size_t i = 0; i < n; ++i) counted[i] = frame_counter(env, i);

  uint64_t action_state = o.random_seed.value_or(0);
  uint64_t frames = 0, episodes = 0, hash = HASH_START;
  double reward_sum = 0.0;
  std::chrono::steady_clock::duration hash_time{};
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t s = 0; s < o.steps; ++s) {
    if (o.random_seed) {
      for (size_t i = 0; i < n; i += 8) {
        const uint64_t draw = splitmix64(action_state);
        std::memcpy(arrays.actions.data() + i, &draw, std::min<size_t>(8, n - i));
      }
    }
    pool.run([&] { env.step_lanes(step_request); });

    uint64_t ended_count = 0;
    for (size_t i = 0; i < n; ++i) {
      reward_sum += arrays.rewards[i];
      ended[i] = (arrays.terminated[i] | arrays.truncated[i]) ? 1 : 0;
      ended_count += ended[i];
      if (ended[i]) {
        const uint64_t now = frame_counter(env, i);
        frames += now - counted[i];
        counted[i] = now;
      } else {
        frames += cfg.frame_skip;
        counted[i] += cfg.frame_skip;
      }
    }
    if (o.output_hash) {
      const auto hash_start = std::chrono::steady_clock::now();
      hash = arrays.hash(hash);
      hash_time += std::chrono::steady_clock::now() - hash_start;
    }
    if (ended_count != 0) {
      episodes += ended_count;
      pool.run([&] { missing = env.reset_lanes_masked(reset_request); });
      if (missing) return fail(missing->message());
      for (size_t i = 0; i < n; ++i) {
        if (ended[i]) counted[i] = frame_counter(env, i);
      }
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start - hash_time).count();
  for (size_t i = 0; i < n; ++i) {
    if (counted[i] != frame_counter(env, i)) return fail("frame count of lane " + std::to_string(i) + " is off");
  }

  const uint64_t lane_steps = o.steps * n;
  std::printf("steps: %" PRIu64 "\n", lane_steps);
  std::printf("seconds: %.6f\n", seconds);
  std::printf("steps_per_second: %.1f\n", static_cast<double>(lane_steps) / seconds);
  std::printf("frames: %" PRIu64 "\n", frames);
  std::printf("frames_per_second: %.1f\n", static_cast<double>(frames) / seconds);
  std::printf("frames_per_second_per_thread: %.1f\n",
              static_cast<double>(frames) / seconds / static_cast<double>(cfg.thread_count));
  std::printf("episodes: %" PRIu64 "\n", episodes);
  std::printf("reward_sum: %.6f\n", reward_sum);
  if (o.output_hash) std::printf("output_hash: %016" PRIx64 "\n", hash);
  if (o.profile) {
    const auto report = env.profiler_report(64);
    if (auto* text = std::get_if<std::string>(&report)) std::printf("profile_report:\n%s\n", text->c_str());
  }
  return 0;
}
