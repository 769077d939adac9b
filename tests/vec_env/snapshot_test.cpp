// Lane snapshots: the record's size figure and deep copy, capture refusals,
// and snapshots put back into lanes by the mixed reset.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "env_fixture.h"
#include "game_info.h"
#include "korva_vec_env.h"

namespace {

using env_fixture::Bytes;
using env_fixture::make_env;
using env_fixture::running_machine;
using env_fixture::same_machine;
using env_fixture::small_config;
using env_fixture::StepArrays;

// These tests build snapshots directly or capture them from a stepped six-lane environment, then
// compare the copy or restored lane field by field with its source. A snapshot owns its machine,
// observation bytes and three scalars, so the environment can move on without changing it. Capture
// takes the observation from the caller's array, and a mixed reset writes it back there. The
// restore tests therefore capture first, change the environment, and only then reset through a
// list with one pointer per lane.
vec::LaneSnapshot snapshot_around(game::GameMachine machine, size_t obs_len) {
  Bytes obs(obs_len);
  for (size_t k = 0; k < obs_len; ++k) obs[k] = static_cast<uint8_t>(k * 7 + 3);
  return vec::LaneSnapshot{std::move(machine), std::move(obs), 0x9E3779B97F4A7C15ULL, 2, 0x81};
}

// The observation, prg and chr account for 28224 + 32768 + 8192 = 69184 bytes of the total. The
// figure is exact, so it moves when a counted field is added or resized.
TEST(LaneSnapshotRecord, NbytesCountsTheRecordAndItsHeapParts) {
  const vec::LaneSnapshot snap = snapshot_around(running_machine(3, 0), 4 * 84 * 84);
  // The buffer sizes are pinned first, so that a wrong total is not put down to a different
  // cartridge.
  ASSERT_EQ(snap.machine.core.prg.size(), 32768u);
  ASSERT_EQ(snap.machine.core.ppu.chr.size(), 8192u);
  ASSERT_EQ(snap.machine.core.ppu.chr_rows.size(), 8192u);
  EXPECT_EQ(snap.nbytes(), 96480u);
  // The background cache is not counted.
  Bytes band(nes::BAND_BYTES);
  snap.machine.core.ppu.render_gray_background_cached(band.data());
  EXPECT_EQ(snap.nbytes(), 96480u);
}

TEST(LaneSnapshotRecord, CopyIsDeepWithAnEmptyBandCacheAndTheSameGrayTable) {
  vec::LaneSnapshot snap = snapshot_around(running_machine(20, 0x80), 3 * 84 * 84);
  // The flag is set by hand so that the copy has a value other than the usual false to carry over.
  snap.machine.done = true;
  nes::Ppu& ppu = snap.machine.core.ppu;
  Bytes band(nes::BAND_BYTES);
  ppu.render_gray_background_cached(band.data());
  // Without a filled cache in the source, finding an empty one in the copy would prove nothing.
  ASSERT_FALSE(ppu.background_cache.frame.empty());
  // A table and dirty bits that no rebuild would give: the copy must take them as they are.
  ppu.gray_lut[2][17] = 0xDEADBEEF;
  ppu.gray_lut_dirty.store(0x05);

  const vec::LaneSnapshot copy = snap.copy();
  const nes::Ppu& cp = copy.machine.core.ppu;
  EXPECT_TRUE(cp.background_cache.frame.empty());
  // Copying must not drop the source's own cache.
  EXPECT_FALSE(ppu.background_cache.frame.empty());
  EXPECT_EQ(cp.gray_lut, ppu.gray_lut);
  EXPECT_EQ(cp.gray_lut_dirty.load(), 0x05);
  EXPECT_EQ(cp.gray_palette, ppu.gray_palette);
  EXPECT_TRUE(same_machine(copy.machine, snap.machine));
  EXPECT_EQ(cp.sprite0_hit_dot, ppu.sprite0_hit_dot);
  EXPECT_EQ(cp.scroll_override_x_px, ppu.scroll_override_x_px);
  EXPECT_EQ(copy.observation, snap.observation);
  EXPECT_EQ(copy.rng_state, snap.rng_state);
  EXPECT_EQ(copy.active_state_index, snap.active_state_index);
  EXPECT_EQ(copy.last_action, snap.last_action);
  // Fresh buffers, equal contents.
  EXPECT_NE(copy.machine.core.prg.data(), snap.machine.core.prg.data());
  EXPECT_NE(cp.chr.data(), ppu.chr.data());
  EXPECT_NE(cp.chr_rows.data(), ppu.chr_rows.data());
  EXPECT_NE(copy.observation.data(), snap.observation.data());
  EXPECT_EQ(copy.machine.core.prg, snap.machine.core.prg);
  EXPECT_EQ(cp.chr, ppu.chr);
  EXPECT_EQ(cp.chr_rows, ppu.chr_rows);
  // The sizes agree although only the source holds a filled cache.
  EXPECT_EQ(copy.nbytes(), snap.nbytes());
}

// Six lanes, stepped a few times with a different action per lane so that the
// lanes' machines, last actions and frames differ.
struct SteppedEnv {
  // Member order matters: env and arrays are both built from config, so config has to come first.
  // Lane seeds are 11 plus the lane index.
  vec::EnvConfig config = small_config(6);
  vec::KorvaVecEnv env = make_env(config, {}, 11);
  StepArrays arrays{config};

  explicit SteppedEnv(int steps = 6) {
    env.reset_all(arrays.obs);
    // Lanes 1, 3 and 5 get 0x81, 0x83 and 0x85, and even lanes get 0. Later tests rely on lane 3
    // having 0x83 as its last action.
    for (int s = 0; s < steps; ++s) step([](size_t i) { return static_cast<uint8_t>(i % 2 ? 0x80 | i : 0); });
  }
  // Actions are filled in before the request is made, and results stay in arrays for the test to
  // read.
  template <class ActionOf>
  void step(ActionOf action_of) {
    for (size_t i = 0; i < config.num_envs; ++i) arrays.actions[i] = action_of(i);
    env.step_lanes(arrays.request());
  }
  // The result is either one optional per lane or the text of the refusal.
  std::variant<std::vector<std::optional<vec::LaneSnapshot>>, std::string> capture(const Bytes& mask) const {
    return env.capture_snapshots(arrays.obs, mask);
  }
  void reset_mixed(const Bytes& mask, const std::vector<const vec::LaneSnapshot*>& snapshots) {
    vec::ResetRequest request;
    request.obs = arrays.obs;
    request.reset_mask = mask;
    request.snapshots = snapshots;
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_FALSE(env.reset_lanes_mixed(request).has_value());
  }
};

TEST(CaptureSnapshots, RefusalsComeBeforeAnythingIsCopied) {
  SteppedEnv s(1);
  s.env.pending_reset[2] = 1;
  s.env.pending_reset[4] = 1;
  // The summary flag is kept in agreement with the per-lane bytes, as a real step leaves it.
  s.env.any_pending_reset = true;
  struct Case {
    Bytes mask;
    std::string error;
  };
  // One pending lane refuses the whole capture: in the second case lane 0 could be captured, but
  // lane 2 could not.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0, 0}, "capture_mask must select at least one lane"},
      {{1, 0, 1, 0, 0, 0}, "cannot capture a lane that is pending reset"},
      {{0, 0, 0, 0, 1, 0}, "cannot capture a lane that is pending reset"},
      {{1, 1, 1, 1, 1, 1}, "cannot capture a lane that is pending reset"},
  };
  for (const Case& c : cases) {
    auto got = s.capture(c.mask);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.error;
    EXPECT_EQ(std::get<std::string>(got), c.error);
  }
  // Only lanes that are not pending: accepted whatever the pending lanes.
  auto got = s.capture({1, 1, 0, 1, 0, 1});
  ASSERT_TRUE(std::holds_alternative<std::vector<std::optional<vec::LaneSnapshot>>>(got));
  const auto& snaps = std::get<0>(got);
  ASSERT_EQ(snaps.size(), 6u);
  // The list has one place per lane whatever the mask, so an index is still a lane number and
  // unselected lanes are empty.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(snaps[i].has_value(), i != 2 && i != 4) << i;
}

TEST(CaptureSnapshots, SnapshotsCarryTheLaneAndTheCallersBytes) {
  SteppedEnv s;
  // Bytes that are not the lane's frames are stored as given.
  const size_t lane_len = s.config.lane_obs_len();
  for (size_t k = 0; k < lane_len; ++k) s.arrays.obs[3 * lane_len + k] = static_cast<uint8_t>(k * 31 + 5);
  auto got = s.capture({0, 1, 0, 1, 0, 0});
  ASSERT_TRUE(std::holds_alternative<std::vector<std::optional<vec::LaneSnapshot>>>(got));
  const auto& snaps = std::get<0>(got);
  for (size_t i : {1u, 3u}) {
    ASSERT_TRUE(snaps[i].has_value());
    const vec::LaneSnapshot& snap = *snaps[i];
    EXPECT_TRUE(same_machine(snap.machine, s.env.lanes[i])) << i;
    const auto lane_obs = s.arrays.lane_obs(s.config, i);
    EXPECT_EQ(snap.observation, Bytes(lane_obs.begin(), lane_obs.end())) << i;
    EXPECT_EQ(snap.rng_state, s.env.rng_states[i]);
    EXPECT_EQ(snap.active_state_index, s.env.active_state_indices[i]);
    EXPECT_EQ(snap.last_action, s.env.last_actions[i]);
    // A separate prg buffer keeps later changes to the lane out of the snapshot.
    EXPECT_NE(snap.machine.core.prg.data(), s.env.lanes[i].core.prg.data());
  }
  EXPECT_EQ(snaps[3]->last_action, 0x83);
}

TEST(CaptureSnapshots, ALaneRestoredElsewhereRunsAsTheOriginalWould) {
  SteppedEnv s;
  auto got = s.capture({0, 0, 0, 1, 0, 0});
  ASSERT_TRUE(std::holds_alternative<std::vector<std::optional<vec::LaneSnapshot>>>(got));
  // Moving the snapshot out gives the test its own object, which must outlive the resets that
  // point to it.
  const vec::LaneSnapshot snap = std::move(*std::get<0>(got)[3]);
  // Lanes 3 and 5 must differ beforehand, or the equality after the reset would show nothing.
  ASSERT_FALSE(same_machine(snap.machine, s.env.lanes[5]));

  // The environment moves on; then lane 5 gets lane 3's snapshot.
  s.step([](size_t) { return uint8_t{0x01}; });
  // A count of 9 is planted so that the 0 expected later can only come from the reset.
  s.env.last_noop_reset_counts[5] = 9;
  std::vector<const vec::LaneSnapshot*> ptrs(6, nullptr);
  ptrs[5] = &snap;
  s.reset_mixed({0, 0, 0, 0, 0, 1}, ptrs);
  EXPECT_TRUE(same_machine(s.env.lanes[5], snap.machine));
  const auto lane5 = s.arrays.lane_obs(s.config, 5);
  EXPECT_EQ(Bytes(lane5.begin(), lane5.end()), snap.observation);
  EXPECT_EQ(s.env.rng_states[5], snap.rng_state);
  EXPECT_EQ(s.env.active_state_indices[5], snap.active_state_index);
  // This is lane 3's action at capture, not the 0x01 that every lane was given since.
  EXPECT_EQ(s.env.last_actions[5], 0x83);
  EXPECT_EQ(s.env.last_noop_reset_counts[5], 0u);
  EXPECT_EQ(s.env.pending_reset[5], 0);

  // The same snapshot in lanes 0 and 5 at once; stepped alike, they stay alike.
  ptrs.assign(6, nullptr);
  ptrs[0] = &snap;
  ptrs[5] = &snap;
  // One snapshot fills two lanes, so the reset has to copy from it and leave it intact.
  s.reset_mixed({1, 0, 0, 0, 0, 1}, ptrs);
  for (int k = 0; k < 5; ++k) {
    s.step([k](size_t) { return static_cast<uint8_t>(k % 2 ? 0x81 : 0x80); });
    EXPECT_TRUE(same_machine(s.env.lanes[0], s.env.lanes[5])) << k;
    const auto lane0 = s.arrays.lane_obs(s.config, 0);
    const auto lane5b = s.arrays.lane_obs(s.config, 5);
    EXPECT_TRUE(std::equal(lane0.begin(), lane0.end(), lane5b.begin())) << k;
    // Equal generator states mean that later random draws will agree too.
    EXPECT_EQ(s.env.rng_states[0], s.env.rng_states[5]);
  }
}

TEST(CaptureSnapshots, ADoneLaneRestoresALaneThatEndsAtItsNextStep) {
  SteppedEnv s(2);
  // The lane ends outside a step (as during the no-op frames of a reset): done
  // but not pending reset.
  game::GameMachine& lane = s.env.lanes[2];
  // With this value in RAM, the next frame ends the episode, as the assertion below confirms.
  // Calling step_frame directly skips step_lanes, which is what marks a lane as pending.
  lane.core.ram[game::RAM_LIVES] = 0xFF;
  lane.step_frame(0);
  ASSERT_TRUE(lane.done);
  ASSERT_EQ(s.env.pending_reset[2], 0);
  auto got = s.capture({0, 0, 1, 0, 0, 0});
  ASSERT_TRUE(std::holds_alternative<std::vector<std::optional<vec::LaneSnapshot>>>(got));
  const vec::LaneSnapshot snap = std::move(*std::get<0>(got)[2]);
  EXPECT_TRUE(snap.machine.done);

  // Every lane starts afresh, then lane 4 takes the snapshot.
  s.env.reset_all(s.arrays.obs);
  // Lane 2 is running again, so the ended state now survives only in the snapshot.
  ASSERT_FALSE(s.env.lanes[2].done);
  std::vector<const vec::LaneSnapshot*> ptrs(6, nullptr);
  ptrs[4] = &snap;
  s.reset_mixed({0, 0, 0, 0, 1, 0}, ptrs);
  s.step([](size_t) { return uint8_t{0}; });
  // The restored done flag makes lane 4 report its end at once. Its frame does nothing and earns
  // 0, and the step then marks it pending.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(s.arrays.terminated[i], i == 4 ? 1 : 0) << i;
  EXPECT_EQ(s.arrays.rewards[4], 0.0f);
  EXPECT_EQ(s.env.pending_reset[4], 1);
}

}  // namespace
