// Results never depend on the thread count: the same construction, seeds,
// actions and resets give the same bytes on one thread, two and eight, for
// several configurations, over a few hundred steps with lanes ending and being
// reset (masked, mixed, and from snapshots).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "env_fixture.h"
#include "worker_pool.h"

namespace {

using env_fixture::Bytes;
using env_fixture::StepArrays;

// Plays one scripted session of steps and resets on several thread counts and compares the
// outcomes step by step. run_case draws every action and reset choice from a fixed-seed generator
// on the calling thread, and folds what each step wrote into a fresh Hasher. The test takes the
// one-thread run as reference and looks for the first step whose hash differs. Later draws depend
// on which lanes ended, so after one difference the runs may follow different scripts, and only
// the first differing step tells where to look.
struct Hasher {
  uint64_t h = 1469598103934665603ULL;
  // Takes eight bytes at a time and then the rest singly: 20 bytes are two words and four single
  // bytes. Multiplication carries changes only towards higher bits, so the shift brings them back
  // down. The result depends on the order of the calls.
  template <class T>
  void add(std::span<const T> v) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(v.data());
    const size_t n = v.size_bytes();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      // memcpy reads the word without requiring the bytes to be aligned for uint64_t.
      std::memcpy(&w, p + i, 8);
      h = (h ^ w) * 1099511628211ULL;
      h ^= h >> 29;
    }
    for (; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  }
  // Template deduction does not convert a vector to a span, so vectors need this overload.
  template <class T>
  void add(const std::vector<T>& v) { add(std::span<const T>(v)); }
};

struct DetCase {
  const char* name;
  uint64_t lanes, frame_skip, frame_stack;
  bool grayscale, maxpool;
  uint8_t crop_mode, algorithm;
  uint64_t crop_top, crop_left, width, height;
  double sticky;
  int64_t noop;
  bool catalog;
};

// The lane counts 8, 7, 6 and 5 split unevenly over two threads in two cases, and with eight
// threads three cases have fewer lanes than threads. The second case has no catalog, sticky
// actions or no-op frames.
const DetCase kCases[] = {
    {"gray84-remove-sticky-noop-catalog", 8, 4, 4, true, false, vec::CROP_MODE_REMOVE, vec::RESIZE_AREA, 0, 0, 84, 84,
     0.25, 10, true},
    {"fused-gray84", 7, 3, 2, true, false, vec::CROP_MODE_MASK, vec::RESIZE_AREA, 32, 0, 84, 84, 0.0, 0, false},
    {"maxpool-rgb-bilinear", 6, 4, 3, false, true, vec::CROP_MODE_REMOVE, vec::RESIZE_BILINEAR, 8, 16, 64, 48, 0.1, 1,
     true},
    {"maxpool-gray-mask-nearest", 5, 2, 1, true, true, vec::CROP_MODE_MASK, vec::RESIZE_NEAREST, 16, 8, 50, 70, 0.5,
     3, true},
};

constexpr int kSteps = 200;

// One run of a case on `threads` threads: one hash per step of everything the
// step and the resets after it wrote, and the number of episodes that ended.
std::pair<std::vector<uint64_t>, int> run_case(const DetCase& k, size_t threads) {
  vec::EnvConfig c;
  c.num_envs = k.lanes;
  c.thread_count = threads;
  c.min_parallel_lanes = 2;
  c.frame_skip = k.frame_skip;
  c.frame_stack = k.frame_stack;
  c.noop_reset_max = k.noop;
  c.sticky_action_prob = k.sticky;
  c.crop_top = k.crop_top;
  c.crop_left = k.crop_left;
  c.resize_width = k.width;
  c.resize_height = k.height;
  c.resize_algorithm = k.algorithm;
  c.grayscale = k.grayscale;
  c.frame_maxpool = k.maxpool;
  c.crop_mode = k.crop_mode;

  vec::WorkerPool pool;
  if (threads >= 2) pool = std::get<vec::WorkerPool>(vec::WorkerPool::dedicated(threads));
  std::vector<vec::CatalogEntry> catalog;
  if (k.catalog) {
    catalog = env_fixture::catalog_of({env_fixture::entry_from_machine(env_fixture::running_machine(20, 0x80)),
                                       env_fixture::entry_from_machine(env_fixture::running_machine(500, 0x82))});
  }
  std::vector<uint8_t> ids;
  // Every second id from 0 to 26, which makes 14 of them.
  for (uint8_t id = 0; id < 27; id += 2) ids.push_back(id);
  auto env = env_fixture::make_env(c, std::move(catalog), 77, ids);
  StepArrays a(c);
  // ASSERT macros return without a value, so they cannot stand directly in run_case, which returns
  // one. Here a failure leaves only the lambda.
  pool.run([&] { ASSERT_FALSE(env.reset_all(a.obs).has_value()); });

  std::mt19937 rng(1234);
  std::vector<uint64_t> hashes;
  std::vector<int64_t> extra(c.num_envs * env.extra_info_width);
  std::vector<uint16_t> info16(c.num_envs);
  // Empty until step 50, so earlier mixed resets have no snapshot to use.
  std::optional<vec::LaneSnapshot> saved;
  int ended = 0;
  for (int step = 0; step < kSteps; ++step) {
    // Switching capture on partway covers steps without it and steps with it in the same run.
    if (step == 30) env.enable_rgb_capture();
    // The mask 0xE3 clears bit 0x04, so 0x24 comes only from the one-in-ten branch.
    for (uint8_t& act : a.actions) act = rng() % 10 == 0 ? 0x24 : static_cast<uint8_t>(rng() & 0xE3);
    pool.run([&] { env.step_lanes(a.request()); });
    Hasher h;
    h.add(a.obs), h.add(a.rewards), h.add(a.terminated), h.add(a.truncated), h.add(a.x_pos), h.add(a.coins);
    h.add(a.level_hi), h.add(a.level_lo), h.add(a.lives), h.add(a.score), h.add(a.scrolling), h.add(a.time);
    h.add(a.xscroll_hi), h.add(a.xscroll_lo), h.add(env.last_actions), h.add(env.rng_states);
    if (env.rgb_capture_enabled) {
      for (size_t i = 0; i < c.num_envs; ++i) h.add(std::span<const uint8_t>(env.capture_frame(i), vec::RGB_FRAME_BYTES));
    }
    if (step % 10 == 0) {
      pool.run([&] { env.fill_extra_info(extra); });
      h.add(extra);
    }
    if (step == 50) {
      auto obs = a.lane_obs(c, 1);
      saved = vec::LaneSnapshot{env.lanes[1], Bytes(obs.begin(), obs.end()), env.rng_states[1],
                                env.active_state_indices[1], env.last_actions[1]};
    }
    if (env.any_pending_reset) {
      // A copy, so that selecting an extra lane below does not change the environment's own flags.
      Bytes mask(env.pending_reset);
      std::vector<int32_t> indices(c.num_envs, -1);
      std::vector<std::optional<uint64_t>> seeds(c.num_envs);
      std::vector<const vec::LaneSnapshot*> snapshots(c.num_envs, nullptr);
      const bool mixed = rng() % 2 == 0;
      for (size_t i = 0; i < c.num_envs; ++i) {
        // Drawn before the mask is checked, so unselected lanes use up a number too. Moving or
        // skipping a draw changes the rest of the script.
        if (!env.state_catalog.empty()) indices[i] = static_cast<int32_t>(rng() % env.state_catalog.size());
        if (!mask[i]) continue;
        ++ended;
        if (rng() % 3 == 0) seeds[i] = rng();
        if (mixed && saved && rng() % 2 == 0) {
          // A snapshot carries its own generator state and state index, so the lane's separate
          // index and seed are cleared.
          snapshots[i] = &*saved;
          indices[i] = -1;
          seeds[i].reset();
        }
      }
      // A masked reset sometimes also selects a lane that did not end.
      if (!mixed && rng() % 4 == 0) mask[rng() % c.num_envs] = 1;
      pool.run([&] {
        // A masked reset gets an empty snapshot span, while a mixed one gets an entry for each
        // lane, null where there is no snapshot.
        const vec::ResetRequest r{a.obs, mask, indices, seeds, mixed ? std::span(snapshots) : std::span<const vec::LaneSnapshot* const>{}};
        ASSERT_FALSE((mixed ? env.reset_lanes_mixed(r) : env.reset_lanes_masked(r)).has_value());
      });
      // The observations are hashed again because the reset writes to them after the step's values
      // went in. Generator states are included so that a drift shows before it reaches a picture.
      h.add(a.obs), h.add(env.rng_states), h.add(env.last_noop_reset_counts), h.add(env.active_state_indices);
      h.add(env.last_actions), h.add(env.pending_reset);
      if (env.rgb_capture_enabled) {
        for (size_t i = 0; i < c.num_envs; ++i) h.add(std::span<const uint8_t>(env.capture_frame(i), vec::RGB_FRAME_BYTES));
      }
    }
    // Each step adds exactly one hash, whether or not a lane was reset, so an index in the vector
    // is a step number.
    hashes.push_back(h.h);
  }
  return {hashes, ended};
}

TEST(Determinism, ThreadCountChangesNoResult) {
  for (const DetCase& k : kCases) {
    const auto serial = run_case(k, 1);
    // Guards against a run in which hardly any lane ends, which would match without testing the
    // resets.
    EXPECT_GT(serial.second, 5) << k.name << ": too few episodes ended to exercise the resets";
    for (size_t threads : {2, 8}) {
      const auto parallel = run_case(k, threads);
      ASSERT_EQ(parallel.first.size(), serial.first.size());
      // Starting at the size means no difference was found: equal runs leave 200, and a first
      // mismatch at step 37 leaves 37 and stops the loop.
      size_t first_diff = serial.first.size();
      for (size_t s = 0; s < serial.first.size() && first_diff == serial.first.size(); ++s) {
        if (serial.first[s] != parallel.first[s]) first_diff = s;
      }
      EXPECT_EQ(first_diff, serial.first.size()) << k.name << " with " << threads << " threads differs from step "
                                                 << first_diff;
      EXPECT_EQ(parallel.second, serial.second) << k.name;
    }
  }
}

}  // namespace
