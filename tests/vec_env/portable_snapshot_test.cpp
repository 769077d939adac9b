// The portable snapshot: its byte layout, write/decode round trips, every
// decoding refusal in its order, and untrusted payloads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "env_fixture.h"
#include "game_info.h"
#include "korva_vec_env.h"
#include "portable_snapshot.h"

namespace {

using env_fixture::Bytes;
using env_fixture::make_env;
using env_fixture::running_machine;
using env_fixture::same_machine;
using env_fixture::small_config;
using env_fixture::StepArrays;

constexpr size_t GRAY_STACK = 4 * 84 * 84;  // 28224
// The envelope header is 8 bytes of magic, 4 of state index, 1 of last action, 8 of random state
// and two 4-byte lengths, 29 in all. The observation follows, so the machine starts at 28253.
constexpr size_t MACHINE_AT = 29 + GRAY_STACK;
// The machine part opens with 8 bytes of magic and the one-byte done flag, which puts the core at
// 28262.
constexpr size_t CORE_AT = MACHINE_AT + 9;

// Reads an unsigned little-endian number: bytes 0x34, 0x12 with width 2 give 0x1234. Nothing is
// range-checked, so the caller must make sure that at + width stays within the payload; width is
// at most 8.
uint64_t le(const Bytes& b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}
// The inverse of le: it overwrites width bytes in place and drops the higher bits of v. 28225 with
// width 4 becomes 0x41, 0x6E, 0, 0. The payload never grows here.
void put(Bytes& b, size_t at, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Throws when writing is refused, so a test stops with the message instead of going on with an
// empty payload.
Bytes written(const vec::LaneSnapshot& snap) {
  auto out = vec::write_portable_snapshot(snap);
  if (auto* error = std::get_if<std::string>(&out)) throw std::runtime_error(*error);
  return std::get<Bytes>(std::move(out));
}

// Turns both outcomes into one string, so that tables can compare them. The success text cannot be
// taken for a refusal, whose messages begin with "portable".
std::string refusal(const vec::KorvaVecEnv& env, size_t lane, const Bytes& payload) {
  auto got = vec::decode_portable_snapshot(env, lane, payload);
  if (auto* error = std::get_if<std::string>(&got)) return *error;
  return "(decoded)";
}

TEST(PortableSnapshotWrite, GrayStackLayout) {
  game::GameMachine machine = running_machine(25, 0x80);
  machine.done = true;
  Bytes obs(GRAY_STACK);
  // Mixing in the higher bits of k makes neighboring 256-byte blocks differ, so an observation
  // copied from a wrong offset does not look right by repetition.
  for (size_t k = 0; k < obs.size(); ++k) obs[k] = static_cast<uint8_t>(k ^ (k >> 8));
  // The fields are given in the order machine, observation, random state, state index, last
  // action. That is not the order of the payload, where the index comes first and the machine
  // last.
  const vec::LaneSnapshot snap{std::move(machine), obs, 0x0123456789ABCDEFULL, -7, 0x42};
  const Bytes b = written(snap);

  ASSERT_EQ(b.size(), 32711u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), Bytes({'K', 'V', 'L', 'V', 'E', 'C', '2', 0}));
  // le gives the unsigned 0xFFFFFFF9; narrowing it to 32 signed bits brings back -7.
  EXPECT_EQ(static_cast<int32_t>(le(b, 8, 4)), -7);
  EXPECT_EQ(b[12], 0x42);
  EXPECT_EQ(le(b, 13, 8), 0x0123456789ABCDEFULL);
  EXPECT_EQ(le(b, 21, 4), GRAY_STACK);
  // The machine length counts its own 9-byte header as well as the core: 9 + 4449 = 4458. Added to
  // 28253, that makes the full 32711 bytes.
  EXPECT_EQ(le(b, 25, 4), 4458u);
  EXPECT_EQ(Bytes(b.begin() + 29, b.begin() + MACHINE_AT), obs);
  ASSERT_EQ(MACHINE_AT, 28253u);
  EXPECT_EQ(Bytes(b.begin() + MACHINE_AT, b.begin() + MACHINE_AT + 8), Bytes({'N', 'R', 'O', 'M', 'G', 'M', '2', 0}));
  EXPECT_EQ(b[MACHINE_AT + 8], 1);
  EXPECT_EQ(Bytes(b.begin() + CORE_AT, b.end()), snap.machine.core.write_portable_state());
}

// Environments with and without a one-entry catalog, stepped a little.
struct Payloads {
  // Members are initialized in declaration order, and the environments and arrays are built from
  // this configuration, so it has to stay first.
  vec::EnvConfig config = small_config(4);
  vec::KorvaVecEnv plain = make_env(config, {}, 5);
  vec::KorvaVecEnv with_catalog =
      make_env(config, env_fixture::catalog_of({env_fixture::entry_from_machine(running_machine(40, 0))}), 5);
  StepArrays arrays{config};

  Payloads() {
    for (vec::KorvaVecEnv* env : {&plain, &with_catalog}) {
      // The lanes are reset before the first step, then stepped with actions that vary by lane and
      // step (0x80 to 0x87), so that captured machines are not just freshly powered on.
      env->reset_all(arrays.obs);
      for (int s = 0; s < 5; ++s) {
        for (size_t i = 0; i < config.num_envs; ++i) arrays.actions[i] = static_cast<uint8_t>(0x80 | (i + s));
        env->step_lanes(arrays.request());
      }
    }
  }
  // The environment does not supply the observation itself; the lane's slice of the caller's
  // arrays is handed in beside it.
  vec::LaneSnapshot capture(const vec::KorvaVecEnv& env, size_t lane) {
    return env.snapshot_lane(lane, arrays.lane_obs(config, lane));
  }
};

void expect_decoded_equal(const vec::LaneSnapshot& got, const vec::LaneSnapshot& want) {
  EXPECT_TRUE(same_machine(got.machine, want.machine));
  EXPECT_EQ(got.observation, want.observation);
  EXPECT_EQ(got.rng_state, want.rng_state);
  EXPECT_EQ(got.active_state_index, want.active_state_index);
  EXPECT_EQ(got.last_action, want.last_action);
  const nes::NesCore& c = got.machine.core;
  // same_machine does not compare these by name. PRG and picture rows are far too large for a
  // 4449-byte core, so a decoded machine has to get them from the environment that decodes it.
  EXPECT_EQ(c.prg, want.machine.core.prg);
  EXPECT_EQ(c.ppu.chr_rows, want.machine.core.ppu.chr_rows);
  EXPECT_EQ(c.ppu.sprite0_hit_dot, want.machine.core.ppu.sprite0_hit_dot);
  // Caches rebuilt: no band, a gray table of the carried palette, no stale bits.
  EXPECT_TRUE(c.ppu.background_cache.frame.empty());
  EXPECT_EQ(c.ppu.gray_lut_dirty.load(), 0);
  // The gray table is compared with one built afresh from the decoded palette, so a table left
  // over from the template lane would fail unless the palettes agreed.
  EXPECT_EQ(c.ppu.gray_lut, nes::build_gray_lut(c.ppu.gray_palette.data()));
}

TEST(PortableSnapshotDecode, RoundTripAtTheSameAndAnotherLane) {
  Payloads p;
  // A band in the cache and stale palette bits in the captured lane.
  Bytes band(nes::BAND_BYTES);
  p.with_catalog.lanes[1].core.ppu.render_gray_background_cached(band.data());
  // The captured lane is given a filled band and dirty bits, the very things a decoded machine
  // must not have. Without them the cache checks could pass on caches that were empty anyway.
  p.with_catalog.lanes[1].core.ppu.gray_lut_dirty.store(0x0F);
  vec::LaneSnapshot snap = p.capture(p.with_catalog, 1);
  // The index must be valid for the environment that decodes: 0 fits a catalog of one entry.
  ASSERT_EQ(snap.active_state_index, 0);
  const Bytes bytes = written(snap);

  // Another lane serves as template whatever its state: pending and done.
  p.with_catalog.lanes[3].done = true;
  p.with_catalog.pending_reset[3] = 1;
  // The captured lane itself, the pending one and an ordinary one each serve as template; all must
  // give the same snapshot.
  for (size_t lane : {1u, 3u, 0u}) {
    auto got = vec::decode_portable_snapshot(p.with_catalog, lane, bytes);
    // The streamed std::get runs only when the assertion fails, so it is not reached while the
    // variant holds a snapshot.
    ASSERT_TRUE(std::holds_alternative<vec::LaneSnapshot>(got)) << std::get<std::string>(got);
    expect_decoded_equal(std::get<vec::LaneSnapshot>(got), snap);
  }
  // Decoding only reads the environment: the template's done flag and the source lane's filled
  // cache are still there afterwards.
  EXPECT_TRUE(p.with_catalog.lanes[3].done);
  EXPECT_FALSE(p.with_catalog.lanes[1].core.ppu.background_cache.frame.empty());

  // done and a scroll override: done is carried, the override is dropped.
  snap.machine.done = true;
  snap.machine.core.ppu.scroll_override_x_px = 77;
  auto got = vec::decode_portable_snapshot(p.with_catalog, 2, written(snap));
  ASSERT_TRUE(std::holds_alternative<vec::LaneSnapshot>(got));
  const game::GameMachine& m = std::get<vec::LaneSnapshot>(got).machine;
  EXPECT_TRUE(m.done);
  EXPECT_FALSE(m.core.ppu.scroll_override_x_px.has_value());
  // The comparison covers the portable bytes, which include the override, so it has to be removed
  // from the wanted snapshot before the two can match.
  snap.machine.core.ppu.scroll_override_x_px.reset();
  expect_decoded_equal(std::get<vec::LaneSnapshot>(got), snap);
}

TEST(PortableSnapshotDecode, GameValuesAreReadFromTheDecodedRam) {
  Payloads p;
  vec::LaneSnapshot snap = p.capture(p.plain, 2);
  snap.machine.core.ram[game::RAM_COINS] = 0x17;
  snap.machine.core.ram[game::RAM_LIVES] = 0x02;
  // The old values are cleared in the source, so right values after decoding can only have been
  // read from the RAM that was carried.
  snap.machine.game_info = game::GameInfo{};  // stale values are not carried
  auto got = vec::decode_portable_snapshot(p.plain, 0, written(snap));
  ASSERT_TRUE(std::holds_alternative<vec::LaneSnapshot>(got));
  game::GameMachine want = snap.machine;
  want.refresh_game_info();
  const game::GameInfo& info = std::get<vec::LaneSnapshot>(got).machine.game_info;
  EXPECT_EQ(std::memcmp(&info, &want.game_info, sizeof info), 0);
  EXPECT_EQ(info.lives, want.game_info.lives);
  EXPECT_FALSE(std::get<vec::LaneSnapshot>(got).machine.done);  // not derived from lives
}

TEST(PortableSnapshotDecode, RefusalsInTheirOrder) {
  Payloads p;
  // The two payloads differ in what their state index fits: -1 belongs to the environment without
  // a catalog, 0 to the one with a single entry.
  const Bytes plain = written(p.capture(p.plain, 0));
  const Bytes cataloged = written(p.capture(p.with_catalog, 0));
  // The payload is the observation plus 29 bytes of envelope header and 4458 of machine.
  ASSERT_EQ(plain.size(), GRAY_STACK + 4487);

  // These helpers take the payload by value, so they can be nested and the base payloads stay
  // intact for the next case.
  auto cut = [](Bytes b, size_t n) { b.resize(n); return b; };
  auto with = [](Bytes b, size_t at, uint64_t v, size_t width) { put(b, at, v, width); return b; };
  auto grow = [](Bytes b, size_t n) { b.resize(b.size() + n, 0xAB); return b; };
  // The prefix tells which layer refused: "snapshot" for the envelope, "state" for the machine and
  // core inside it.
  auto truncated = [](const std::string& field, size_t need, size_t have, const char* prefix = "snapshot") {
    return std::string("portable ") + prefix + " is truncated at " + field + ": need " + std::to_string(need) +
           " bytes, have " + std::to_string(have);
  };
  const Bytes zero_rng = with(plain, 13, 0, 8);
  const Bytes bad_core = with(plain, CORE_AT + 2065, 2, 1);  // controller_strobe

  struct Case {
    const vec::KorvaVecEnv* env;
    size_t lane;
    Bytes payload;
    std::string expected;
  };
  const vec::KorvaVecEnv* P = &p.plain;
  const vec::KorvaVecEnv* C = &p.with_catalog;
  // Several payloads carry two faults, to fix which is reported first. One with a bad machine
  // magic, a bad boolean and 3 extra bytes must name the trailing bytes. The zero random state cut
  // at byte 21 must name the zero, not the missing length. Cut at 16, the payload has 16 - 13 = 3
  // of the 8 random-state bytes. A machine length raised to 4459 along with one added byte
  // satisfies the envelope, so the state layer finds the extra byte.
  const std::vector<Case> cases = {
      {P, 0, {}, truncated("magic", 8, 0)},
      {P, 0, cut(plain, 5), truncated("magic", 8, 5)},
      {P, 0, with(plain, 0, 'k', 1), "portable snapshot has invalid magic"},
      {P, 0, with(cut(plain, 8), 7, 1, 1), "portable snapshot has invalid magic"},
      {P, 0, cut(plain, 8), truncated("active_state_index", 4, 0)},
      {P, 0, cut(plain, 10), truncated("active_state_index", 4, 2)},
      {P, 0, cut(plain, 12), truncated("last_action", 1, 0)},
      {P, 0, cut(plain, 16), truncated("rng_state", 8, 3)},
      {P, 0, zero_rng, "portable snapshot rng_state must be non-zero"},
      {P, 0, cut(zero_rng, 21), "portable snapshot rng_state must be non-zero"},
      {P, 0, cut(plain, 22), truncated("observation_len", 4, 1)},
      {P, 0, cut(plain, 27), truncated("machine_len", 4, 2)},
      {P, 0, with(plain, 21, GRAY_STACK + 1, 4),
       "portable snapshot observation length 28225 does not match environment length 28224"},
      {P, 0, cut(with(plain, 21, 0, 4), 29),
       "portable snapshot observation length 0 does not match environment length 28224"},
      {P, 0, cut(plain, 129), truncated("observation", GRAY_STACK, 100)},
      {P, 0, cut(plain, MACHINE_AT + 10), truncated("machine", 4458, 10)},
      {P, 0, with(cut(plain, MACHINE_AT), 25, 0xFFFFFFFF, 4), truncated("machine", 0xFFFFFFFF, 0)},
      {P, 0, grow(plain, 1), "portable snapshot has 1 trailing bytes"},
      {P, 0, grow(with(bad_core, MACHINE_AT, 0, 1), 3), "portable snapshot has 3 trailing bytes"},
      {P, 0, grow(with(plain, 25, 4459, 4), 1), "portable state has 1 trailing bytes"},
      {P, 0, cut(with(plain, 25, 4457, 4), plain.size() - 1),
       truncated("ppu.last_status_bar_split_x", 2, 1, "state")},
      {P, 0, cut(with(plain, 25, 4, 4), MACHINE_AT + 4), truncated("machine magic", 8, 4, "state")},
      {P, 0, cut(with(plain, 25, 8, 4), MACHINE_AT + 8), truncated("machine.done", 1, 0, "state")},
      {P, 0, cut(with(plain, 25, 9, 4), MACHINE_AT + 9), truncated("core magic", 8, 0, "state")},
      {P, 0, with(plain, MACHINE_AT + 7, '!', 1), "portable state has invalid machine magic"},
      {P, 0, with(plain, MACHINE_AT + 8, 2, 1), "portable state machine.done has invalid boolean 2"},
      {P, 0, with(plain, CORE_AT + 7, 1, 1), "portable state has invalid core magic"},
      {P, 0, bad_core, "portable state controller_strobe has invalid boolean 2"},
      // The active state index comes after every other check.
      {P, 2, cataloged, "portable snapshot lane 2 has incompatible active_state_index 0"},
      {P, 3, with(cataloged, CORE_AT + 2065, 2, 1), "portable state controller_strobe has invalid boolean 2"},
      {C, 1, plain, "portable snapshot lane 1 has incompatible active_state_index -1"},
      {C, 0, with(plain, 8, 1, 4), "portable snapshot lane 0 has incompatible active_state_index 1"},
      {C, 3, with(plain, 8, 0x80000000u, 4),
       "portable snapshot lane 3 has incompatible active_state_index -2147483648"},
      {P, 1, with(plain, 8, static_cast<uint32_t>(-2), 4),
       "portable snapshot lane 1 has incompatible active_state_index -2"},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    EXPECT_EQ(refusal(*c.env, c.lane, c.payload), c.expected) << "case " << k;
  }
  // The unchanged payloads decode where their index fits.
  EXPECT_EQ(refusal(p.plain, 3, plain), "(decoded)");
  EXPECT_EQ(refusal(p.with_catalog, 3, cataloged), "(decoded)");
}

TEST(PortableSnapshotDecode, ObservationLengthOfAnotherConfiguration) {
  Payloads p;
  vec::EnvConfig other = small_config(2);
  // Three frames make 3 * 84 * 84 = 21168 bytes against the payload's 28224. Only the stack depth
  // differs, and the message must give both lengths.
  other.frame_stack = 3;
  const vec::KorvaVecEnv env3 = make_env(other);
  EXPECT_EQ(refusal(env3, 1, written(p.capture(p.plain, 0))),
            "portable snapshot observation length 28224 does not match environment length 21168");
}

// Untrusted payloads: truncated, extended and mutated bytes only ever give a
// snapshot or a refusal; an accepted one writes back to the bytes it came
// from (the scroll override aside, which decoding drops) and restores a lane
// that steps.
TEST(PortableSnapshotDecode, MutatedPayloadsAreRefusedOrExact) {
  Payloads p;
  std::vector<Bytes> seeds;
  for (size_t i = 0; i < 4; ++i) seeds.push_back(written(p.capture(p.plain, i)));
  vec::LaneSnapshot done_snap = p.capture(p.plain, 1);
  done_snap.machine.done = true;
  // The done flag is set by hand so that accepted payloads include lanes that have already ended.
  seeds.push_back(written(done_snap));

  // The seed is fixed, so a failing iteration can be reproduced. Adding or removing a draw
  // anywhere in the loop changes all the payloads that follow.
  std::mt19937_64 rng(20240611);
  // Where mutations land: the envelope header, the machine and core headers,
  // the core's fields after RAM, anywhere.
  auto position = [&](size_t size) -> size_t {
    // The observation alone is 28224 of 32711 bytes, so uniform positions would seldom reach a
    // checked field. Three of the five choices aim at the headers and late core fields, and the
    // other two land anywhere.
    switch (rng() % 5) {
      case 0: return rng() % 29;
      case 1: return MACHINE_AT + rng() % 17;
      case 2: return CORE_AT + 2063 + rng() % (4449 - 2063);
      default: return rng() % size;
    }
  };
  const uint8_t specials[] = {0, 1, 2, 0xFF, 0x80, 0x7F};
  size_t accepted = 0, restored = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    Bytes b = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 6) {
        // The new size may be anything from zero to the full size, so this edit can also leave the
        // payload as it was.
        case 0: b.resize(rng() % (b.size() + 1)); break;
        case 1: b.resize(b.size() + 1 + rng() % 8, static_cast<uint8_t>(rng())); break;
        case 2:
          // The aimed positions assume a full-length payload, and an earlier edit may have
          // shortened it, so the remainder brings them back inside. An empty payload is skipped
          // because the remainder by zero is undefined.
          if (!b.empty()) b[position(b.size()) % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
        default:
          // Three of the six edit choices end up here. The listed bytes are boundary values for
          // booleans, signs and lengths, which a single flipped bit would reach less often.
          if (!b.empty()) b[position(b.size()) % b.size()] = specials[rng() % sizeof specials];
      }
    }
    const size_t lane = rng() % 4;
    auto got = vec::decode_portable_snapshot(p.plain, lane, b);
    if (auto* error = std::get_if<std::string>(&got)) {
      // A search that may match only at position 0 is a test for the beginning of the string.
      EXPECT_TRUE(error->rfind("portable snapshot ", 0) == 0 || error->rfind("portable state ", 0) == 0) << *error;
      continue;
    }
    ++accepted;
    const vec::LaneSnapshot& snap = std::get<vec::LaneSnapshot>(got);
    Bytes expected = b;
    // The override occupies these three bytes of the core and is written back as zeros. The
    // position exists because a payload is accepted only at its exact full length.
    put(expected, CORE_AT + 4424, 0, 3);  // no override survives decoding
    ASSERT_EQ(written(snap), expected) << "iteration " << iter;
    // Refused payloads have already moved on to the next iteration, so this restores just those
    // accepted ones whose iteration number is a multiple of ten.
    if (iter % 10 == 0) {
      vec::KorvaVecEnv& env = p.plain;
      Bytes mask(4, 0);
      mask[lane] = 1;
      // The pointers are indexed by lane. Only the masked lane has a snapshot, and the others stay
      // null.
      std::vector<const vec::LaneSnapshot*> ptrs(4, nullptr);
      ptrs[lane] = &snap;
      vec::ResetRequest request;
      request.obs = p.arrays.obs;
      request.reset_mask = mask;
      request.snapshots = ptrs;
      ASSERT_FALSE(env.reset_lanes_mixed(request).has_value());
      // The observation must be checked before the step below, which writes new frames into the
      // same array.
      EXPECT_TRUE(std::equal(snap.observation.begin(), snap.observation.end(),
                             p.arrays.lane_obs(p.config, lane).begin()));
      for (size_t i = 0; i < 4; ++i) p.arrays.actions[i] = static_cast<uint8_t>(rng());
      env.step_lanes(p.arrays.request());
      // A lane restored as done has to report its end at the very next step, whatever action it
      // gets.
      if (snap.machine.done) {
        EXPECT_EQ(p.arrays.terminated[lane], 1);
      }
      ++restored;
      // Each restore resets one lane only, so another lane that ended in this step would stay
      // pending. Resetting them all gives the next restore an environment with nothing pending.
      if (env.any_pending_reset) env.reset_all(p.arrays.obs);
    }
  }
  // The mutations must reach both outcomes often.
  EXPECT_GT(accepted, 300u);
  EXPECT_LT(accepted, 2700u);
  // At most 300 iterations can get as far as a restore, because only every tenth one tries.
  EXPECT_GT(restored, 20u);
}

}  // namespace
