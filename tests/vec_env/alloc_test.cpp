// Steps and masked resets allocate nothing once RGB capture is on: the global
// allocation functions of this test program count while a scope asks them to.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "env_fixture.h"
#include "worker_pool.h"

namespace {

// Replaces the global allocation functions for the whole test program so a scope can count heap
// requests, then drives environments through steps and resets and expects a count of zero. The new
// operators go through counted_alloc, which adds to one counter while the flag is on;
// AllocationScope zeroes the counter and switches the flag. allocations_of builds and warms up an
// environment, then counts over 200 steps. Flag and counter are shared by all threads, so requests
// made on worker threads count too, and two scopes must not overlap.
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};

void* counted_alloc(std::size_t n, std::size_t align = 0) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which the throwing operators would turn into bad_alloc, so an empty
  // request asks for one byte.
  if (n == 0) n = 1;
  // aligned_alloc is given a size rounded up to a multiple of the alignment: 100 bytes at
  // alignment 64 become (100 + 63) / 64 * 64 = 128. Null on failure is passed on for the caller to
  // handle.
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                               : std::malloc(n);
  return p;
}

// Counts the allocations made between its construction and count().
struct AllocationScope {
  AllocationScope() {
    g_allocations = 0;
    g_counting = true;
  }
  ~AllocationScope() { g_counting = false; }
  // Keeps the total, so resume() carries on from it; only a new scope starts again at zero.
  void pause() { g_counting = false; }
  void resume() { g_counting = true; }
  // Counting stops before the total is read, so what the caller allocates while reporting is left
  // out.
  uint64_t count() {
    g_counting = false;
    return g_allocations.load();
  }
};

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = counted_alloc(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = counted_alloc(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
// The nothrow forms hand a failed request back as null instead of throwing.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
// Memory from malloc and from aligned_alloc is both released with free, so every delete form can
// ignore size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using env_fixture::StepArrays;

struct AllocCase {
  const char* name;
  bool grayscale, maxpool;
  uint8_t crop_mode, algorithm;
  uint64_t crop_top, width, height;
};

const AllocCase kAllocCases[] = {
    {"fused-gray84", true, false, vec::CROP_MODE_MASK, vec::RESIZE_AREA, 32, 84, 84},
    {"gray84-remove", true, false, vec::CROP_MODE_REMOVE, vec::RESIZE_AREA, 0, 84, 84},
    {"maxpool-rgb-bilinear", false, true, vec::CROP_MODE_REMOVE, vec::RESIZE_BILINEAR, 16, 60, 50},
    {"rgb-direct", false, false, vec::CROP_MODE_MASK, vec::RESIZE_NEAREST, 0, 240, 224},
};

// Steps, masked resets of the lanes that ended, reset_all and the outputs (and
// steps after mixed resets), counted after a warm-up that fills every lane's caches once.
uint64_t allocations_of(const AllocCase& k, size_t threads) {
  vec::EnvConfig c = env_fixture::small_config(4);
  c.thread_count = threads;
  c.grayscale = k.grayscale;
  c.frame_maxpool = k.maxpool;
  c.crop_mode = k.crop_mode;
  c.resize_algorithm = k.algorithm;
  c.crop_top = k.crop_top;
  c.resize_width = k.width;
  c.resize_height = k.height;
  c.sticky_action_prob = 0.25;
  c.noop_reset_max = 5;
  vec::WorkerPool pool;
  // With one thread the pool stays default-constructed, yet the work below still goes through
  // pool.run, so both tests share one path.
  if (threads >= 2) pool = std::get<vec::WorkerPool>(vec::WorkerPool::dedicated(threads));
  auto env = env_fixture::make_env(
      c, env_fixture::catalog_of({env_fixture::entry_from_machine(env_fixture::running_machine(30, 0x80))}), 3,
      {0, 5, 9});
  StepArrays a(c);
  std::vector<int64_t> extra(c.num_envs * env.extra_info_width);
  // These output arrays get their full size before counting starts, so filling them later needs no
  // growth.
  std::vector<uint16_t> x_pos(4), time(4);
  std::vector<uint8_t> coins(4), hi(4), lo(4);
  std::vector<int16_t> lh(4), ll(4), lives(4), scrolling(4);
  std::vector<uint32_t> score(4);
  const vec::InfoRequest info{x_pos, coins, lh, ll, lives, score, scrolling, time, hi, lo};
  std::vector<int32_t> indices(c.num_envs, 0);
  std::vector<std::optional<uint64_t>> seeds(c.num_envs, 9);
  std::vector<uint8_t> mask(c.num_envs, 0);
  std::mt19937 rng(5);

  auto one_step = [&] {
    // About one action in eight is 0x24. The mask 0xC3 clears both of its bits, so the random
    // bytes never produce it by chance.
    for (uint8_t& act : a.actions) act = rng() % 8 == 0 ? 0x24 : static_cast<uint8_t>(rng() & 0xC3);
    pool.run([&] { env.step_lanes(a.request()); });
    if (env.any_pending_reset) {
      // The request gets a copy of the pending flags rather than the environment's own array.
      for (size_t i = 0; i < c.num_envs; ++i) mask[i] = env.pending_reset[i];
      pool.run([&] { (void)env.reset_lanes_masked({a.obs, mask, indices, seeds, {}}); });
    }
  };
  pool.run([&] { (void)env.reset_all(a.obs); });
  env.enable_rgb_capture();
  for (int s = 0; s < 5; ++s) one_step();

  std::vector<const vec::LaneSnapshot*> snapshots(c.num_envs, nullptr);
  // Opened only after the first reset, the capture switch and five steps, so their one-time
  // allocations are not counted.
  AllocationScope scope;
  for (int s = 0; s < 200; ++s) {
    one_step();
    if (s % 50 == 0) pool.run([&] { (void)env.reset_all(a.obs); });
    // Hits steps 25, 75, 125 and 175, halfway between the full resets at 0, 50, 100 and 150.
    if (s % 50 == 25) {
      // A mixed reset copies machines; the steps after it allocate nothing.
      scope.pause();
      auto obs = a.lane_obs(c, 1);
      const vec::LaneSnapshot snap{env.lanes[1], env_fixture::Bytes(obs.begin(), obs.end()), env.rng_states[1],
                                   env.active_state_indices[1], env.last_actions[1]};
      // Lane 3 is given the snapshot taken of lane 1; the other three entries stay null.
      snapshots[3] = &snap;
      const std::vector<uint8_t> all(c.num_envs, 1);
      pool.run([&] { (void)env.reset_lanes_mixed({a.obs, all, indices, seeds, snapshots}); });
      // snap dies at the end of this block, so its pointer must not stay behind in the
      // longer-lived vector.
      snapshots[3] = nullptr;
      scope.resume();
    }
    if (s % 10 == 0) {
      env.copy_info(info);
      pool.run([&] { env.fill_extra_info(extra); });
    }
  }
  return scope.count();
}

TEST(Allocation, SerialStepsAndMaskedResetsAllocateNothing) {
  {
    AllocationScope scope;  // the counting versions are the ones in use
    // One request is for the vector object and one for its three ints, hence two. Without this
    // check, replacements that were not in effect would give zero everywhere and the cases below
    // would pass without testing anything.
    delete new std::vector<int>(3);
    ASSERT_EQ(scope.count(), 2u);
  }
  for (const AllocCase& k : kAllocCases) EXPECT_EQ(allocations_of(k, 1), 0u) << k.name;
}

TEST(Allocation, ParallelStepsAndMaskedResetsAllocateNothing) {
  // Three threads share four lanes here, so the lanes cannot be split evenly.
  for (const AllocCase& k : kAllocCases) EXPECT_EQ(allocations_of(k, 3), 0u) << k.name;
}

}  // namespace
