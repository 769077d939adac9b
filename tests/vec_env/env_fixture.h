// Helpers of the environment tests: the test game's cartridge, environments
// built from it, the arrays of a step, catalog entries made from running
// machines, and whole-environment comparisons.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "cartridge.h"
#include "chunked_entries.h"
#include "fast_path_sites.h"
#include "game_info.h"
#include "korva_vec_env.h"
#include "test_util.h"

namespace env_fixture {

using Bytes = std::vector<uint8_t>;

inline const nes::Cartridge& test_cartridge() {
  static const nes::Cartridge cart = [] {
    const std::string path = test_util::cart_path("testgame");
    const Bytes image = test_util::read_file(path);
    auto loaded = nes::load_cartridge_expecting(path, nes::sha256_hex(image));
    if (!std::holds_alternative<nes::Cartridge>(loaded)) throw std::runtime_error("test game does not load");
    return std::get<nes::Cartridge>(std::move(loaded));
  }();
  return cart;
}

// A small configuration: 84 x 84 gray in remove mode with no crops.
inline vec::EnvConfig small_config(uint64_t lanes) {
  vec::EnvConfig c;
  c.num_envs = lanes;
  c.thread_count = 1;
  c.min_parallel_lanes = 2;
  c.frame_skip = 4;
  c.frame_stack = 4;
  return c;
}

inline vec::KorvaVecEnv make_env(const vec::EnvConfig& config, std::vector<vec::CatalogEntry> catalog = {},
                                 uint64_t seed = 1, std::vector<uint8_t> extra_ids = {}) {
  auto made = vec::KorvaVecEnv::create(test_cartridge(), config, std::move(catalog), seed, std::move(extra_ids));
  if (auto* missing = std::get_if<nes::MissingStateField>(&made)) {
    throw std::runtime_error("construction failed: " + missing->message());
  }
  return std::get<vec::KorvaVecEnv>(std::move(made));
}

// The caller's arrays of a step, one element per lane.
struct StepArrays {
  Bytes actions;
  Bytes obs;
  std::vector<float> rewards;
  Bytes terminated, truncated;
  std::vector<uint16_t> x_pos, time;
  Bytes coins, xscroll_hi, xscroll_lo;
  std::vector<int16_t> level_hi, level_lo, lives, scrolling;
  std::vector<uint32_t> score;

  explicit StepArrays(const vec::EnvConfig& c)
      : actions(c.num_envs), obs(c.num_envs * c.lane_obs_len()), rewards(c.num_envs), terminated(c.num_envs),
        truncated(c.num_envs), x_pos(c.num_envs), time(c.num_envs), coins(c.num_envs), xscroll_hi(c.num_envs),
        xscroll_lo(c.num_envs), level_hi(c.num_envs), level_lo(c.num_envs), lives(c.num_envs),
        scrolling(c.num_envs), score(c.num_envs) {}

  vec::StepRequest request() {
    return {actions, obs, rewards, terminated, truncated, x_pos, coins, level_hi,
            level_lo, lives, score, scrolling, time, xscroll_hi, xscroll_lo};
  }
  std::span<uint8_t> lane_obs(const vec::EnvConfig& c, size_t lane) {
    return std::span<uint8_t>(obs).subspan(lane * c.lane_obs_len(), c.lane_obs_len());
  }
};

// A chunked save-state entry holding a machine's CPU registers, RAM and
// picture-processor memory (taken at a frame end, where the game idles).
inline Bytes entry_from_machine(const game::GameMachine& m, bool with_ram = true) {
  using chunked_entries::chunk;
  const nes::NesCore& c = m.core;
  const nes::Ppu& p = c.ppu;
  Bytes out = chunked_entries::cat({chunk("PC", {static_cast<uint8_t>(c.cpu.pc), static_cast<uint8_t>(c.cpu.pc >> 8)}),
                                    chunk("A", {c.cpu.a}), chunk("X", {c.cpu.x}), chunk("Y", {c.cpu.y}),
                                    chunk("S", {c.cpu.sp}), chunk("P", {c.cpu.p})});
  if (with_ram) out = chunked_entries::cat({out, chunk("RAM", Bytes(c.ram.begin(), c.ram.end()))});
  return chunked_entries::cat({out, chunk("NTAR", Bytes(p.vram.begin(), p.vram.end())),
                               chunk("PRAM", Bytes(p.palette.begin(), p.palette.end())),
                               chunk("SPRA", Bytes(p.oam.begin(), p.oam.end())),
                               chunk("PPUR", {p.ctrl, p.mask, p.status, p.oam_addr})});
}

// A lane machine of the test game as the environment builds one: fast-path
// flags from its PRG, powered on, no frame run.
inline game::GameMachine fresh_machine() {
  const nes::Cartridge& cart = test_cartridge();
  game::GameMachine m(nes::NesCore(cart.prg, cart.chr, cart.vertical_mirroring));
  game::validate_fast_path_sites(m.fast_path_enabled, m.core.prg.data(), m.core.prg.size(), m.core.prg_mask);
  m.power_on();
  return m;
}

// A fresh machine settled by one frame through its hook sites, after `frames`
// frame steps with `action`.
inline game::GameMachine running_machine(int frames, uint8_t action) {
  game::GameMachine m = fresh_machine();
  m.run_frame(0);
  m.refresh_game_info();
  for (int k = 0; k < frames; ++k) m.step_frame(action);
  return m;
}

inline std::vector<vec::CatalogEntry> catalog_of(std::vector<Bytes> entries) {
  std::vector<vec::CatalogEntry> out;
  for (size_t i = 0; i < entries.size(); ++i) out.push_back({"s" + std::to_string(i), std::move(entries[i])});
  return out;
}

inline bool same_info(const game::GameInfo& a, const game::GameInfo& b) {
  return a.x_pos == b.x_pos && a.coins == b.coins && a.level_hi == b.level_hi && a.level_lo == b.level_lo &&
         a.lives == b.lives && a.score == b.score && a.scrolling == b.scrolling && a.time == b.time &&
         a.xscroll_hi == b.xscroll_hi && a.xscroll_lo == b.xscroll_lo;
}

// Whether two machines hold the same console and driver state (caches aside).
inline bool same_machine(const game::GameMachine& a, const game::GameMachine& b) {
  const nes::NesCore& x = a.core;
  const nes::NesCore& y = b.core;
  return x.ram == y.ram && x.cpu.pc == y.cpu.pc && x.cpu.a == y.cpu.a && x.cpu.x == y.cpu.x && x.cpu.y == y.cpu.y &&
         x.cpu.sp == y.cpu.sp && x.cpu.p == y.cpu.p && x.write_portable_state() == y.write_portable_state() &&
         a.done == b.done && same_info(a.game_info, b.game_info) &&
         a.fast_path_enabled == b.fast_path_enabled;
}

// Every per-lane value of two environments (machines, bookkeeping, scratch).
inline void expect_same_env(const vec::KorvaVecEnv& a, const vec::KorvaVecEnv& b, const std::string& where) {
  ASSERT_EQ(a.lanes.size(), b.lanes.size()) << where;
  for (size_t i = 0; i < a.lanes.size(); ++i) EXPECT_TRUE(same_machine(a.lanes[i], b.lanes[i])) << where << " lane " << i;
  EXPECT_EQ(a.active_state_indices, b.active_state_indices) << where;
  EXPECT_EQ(a.last_noop_reset_counts, b.last_noop_reset_counts) << where;
  EXPECT_EQ(a.last_actions, b.last_actions) << where;
  EXPECT_EQ(a.rng_states, b.rng_states) << where;
  EXPECT_EQ(a.pending_reset, b.pending_reset) << where;
  EXPECT_EQ(a.any_pending_reset, b.any_pending_reset) << where;
  EXPECT_EQ(a.rgb_capture_enabled, b.rgb_capture_enabled) << where;
  EXPECT_EQ(a.scratch_buffers, b.scratch_buffers) << where;
}

// Sets a lane's time to 001 with `timer` frames to the next countdown and no
// life to spare, so that it ends when the countdown reaches 000.
inline void arm_time_out(game::GameMachine& m, uint8_t timer) {
  m.core.ram[game::RAM_LIVES] = 0;
  m.core.ram[game::RAM_TIME_DIGITS] = 0;
  m.core.ram[game::RAM_TIME_DIGITS + 1] = 0;
  m.core.ram[game::RAM_TIME_DIGITS + 2] = 1;
  m.core.ram[0x0787] = timer;  // the time countdown's frame timer
}

// The countdown timer value with which an armed lane ends on exactly frame
// `frame` (1-based) of `action`, found on copies; -1 when none does.
inline int time_out_timer_for(const game::GameMachine& m, int frame, uint8_t action) {
  for (int t = 0; t < 40; ++t) {
    game::GameMachine copy = m;
    arm_time_out(copy, static_cast<uint8_t>(t));
    int ended = 0;
    for (int k = 1; k <= frame + 2 && !ended; ++k) {
      copy.step_frame(action);
      if (copy.done) ended = k;
    }
    if (ended == frame) return t;
  }
  return -1;
}

}  // namespace env_fixture
