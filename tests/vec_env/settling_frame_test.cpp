// The settling frame of a power-on start (no catalog) runs through the lane's
// hook sites on every start path: construction, reset_all, the masked reset and
// the mixed reset. The cartridge settle_wait tells the two kinds of frame apart:
// its power-on frame leaves another VRAM byte and other stack bytes when the
// sprite-0 wait runs natively than when it is interpreted, so a start whose
// settling frame bypassed the hook sites leaves a lane that differs from one
// that went through them.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "env_fixture.h"

namespace {

using env_fixture::Bytes;

const nes::Cartridge& settle_cartridge() {
  static const nes::Cartridge cart = [] {
    const std::string path = test_util::cart_path("settle_wait");
    auto loaded = nes::load_cartridge_expecting(path, nes::sha256_hex(test_util::read_file(path)));
    if (!std::holds_alternative<nes::Cartridge>(loaded)) throw std::runtime_error("settle_wait does not load");
    return std::get<nes::Cartridge>(std::move(loaded));
  }();
  return cart;
}

// A lane of the cartridge started from power-on as a start path should start
// it: the settling frame through the hook sites (or, for the bypassing
// reference, through the loop without them), the game values, then up to
// `noops` no-op frame steps.
game::GameMachine started_lane(bool through_hooks, uint64_t noops) {
  const nes::Cartridge& cart = settle_cartridge();
  game::GameMachine m(nes::NesCore(cart.prg, cart.chr, cart.vertical_mirroring));
  game::validate_fast_path_sites(m.fast_path_enabled, m.core.prg.data(), m.core.prg.size(), m.core.prg_mask);
  m.power_on();
  if (through_hooks) {
    m.run_frame(0);
  } else {
    m.core.run_frame(0);
  }
  m.refresh_game_info();
  for (uint64_t k = 0; k < noops && !m.done; ++k) m.step_frame(0);
  return m;
}

vec::EnvConfig settle_config() {
  vec::EnvConfig c = env_fixture::small_config(3);
  c.noop_reset_max = 4;  // no-op counts 1..4, drawn per lane
  return c;
}

// The hook-site lane, and proof that the cartridge tells it from the bypassing one.
void expect_started_through_hooks(const vec::KorvaVecEnv& env, size_t lane, const std::string& where) {
  const uint64_t noops = env.last_noop_reset_counts[lane];
  const game::GameMachine through = started_lane(true, noops);
  const game::GameMachine bypassing = started_lane(false, noops);
  ASSERT_FALSE(env_fixture::same_machine(through, bypassing)) << "the cartridge no longer tells the frames apart";
  EXPECT_TRUE(env_fixture::same_machine(env.lanes[lane], through)) << where << ", lane " << lane;
  EXPECT_EQ(env.active_state_indices[lane], -1) << where;
}

// Sites 1 and 2 are the cartridge's only enabled sites, and its power-on frame
// leaves the NMI handler's byte at $2320 through them and at $20C0 without.
TEST(SettlingFrame, TheCartridgeTellsTheFramesApart) {
  const game::GameMachine through = started_lane(true, 0);
  const game::GameMachine bypassing = started_lane(false, 0);
  std::array<bool, game::FAST_PATH_COUNT> sites{};
  sites[1] = sites[2] = true;
  EXPECT_EQ(through.fast_path_enabled, sites);
  EXPECT_EQ(through.core.ppu.vram[0x320], 0x5A);
  EXPECT_EQ(through.core.ppu.vram[0x0C0], 0x00);
  EXPECT_EQ(bypassing.core.ppu.vram[0x0C0], 0x5A);
  EXPECT_EQ(bypassing.core.ppu.vram[0x320], 0x00);
}

// Every start path leaves each lane it starts as the hook-site start does. The
// resets run after a step, which moves every lane on, so that a lane a reset
// left alone is seen as well.
TEST(SettlingFrame, EveryStartPathRunsItThroughTheHookSites) {
  using Start = std::function<void(vec::KorvaVecEnv&, Bytes& obs, const Bytes& mask)>;
  struct StartPath {
    std::string name;
    Bytes mask;  // the lanes the path starts
    Start start;
  };
  const std::vector<int32_t> no_catalog(3, -1);
  const std::vector<std::optional<uint64_t>> seeds{std::nullopt, 77, std::nullopt};
  const std::vector<StartPath> paths{
      {"construction", {1, 1, 1}, nullptr},
      {"reset_all", {1, 1, 1},
       [](vec::KorvaVecEnv& env, Bytes& obs, const Bytes&) { ASSERT_FALSE(env.reset_all(obs)); }},
      {"masked reset", {1, 1, 0},
       [&](vec::KorvaVecEnv& env, Bytes& obs, const Bytes& mask) {
         ASSERT_FALSE(env.reset_lanes_masked({obs, mask, no_catalog, seeds, {}}));
       }},
      {"mixed reset", {0, 1, 1},
       [&](vec::KorvaVecEnv& env, Bytes& obs, const Bytes& mask) {
         ASSERT_FALSE(env.reset_lanes_mixed({obs, mask, no_catalog, seeds, {}}));
       }},
  };
  const vec::EnvConfig config = settle_config();
  for (const StartPath& path : paths) {
    auto made = vec::KorvaVecEnv::create(settle_cartridge(), config, {}, 5, {});
    ASSERT_TRUE(std::holds_alternative<vec::KorvaVecEnv>(made)) << path.name;
    vec::KorvaVecEnv& env = std::get<vec::KorvaVecEnv>(made);
    env_fixture::StepArrays arrays(config);
    if (path.start) {
      env.step_lanes(arrays.request());
      path.start(env, arrays.obs, path.mask);
    }
    for (size_t lane = 0; lane < config.num_envs; ++lane) {
      if (path.mask[lane]) expect_started_through_hooks(env, lane, path.name);
    }
  }
}

}  // namespace
