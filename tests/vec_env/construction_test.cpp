// Construction: the catalog checks in their order, the catalog probe, the
// initial reset of every lane and the extra-info width.
#include <gtest/gtest.h>

#include "env_fixture.h"
#include "extra_info.h"
#include "internal_defect.h"
#include "lane_rng.h"

namespace {

using env_fixture::Bytes;
using env_fixture::make_env;
using env_fixture::small_config;

// Checks which state catalogs are accepted and what a newly built environment holds. The catalog
// test runs a table of inputs with the expected error, or null for success. The other tests build
// environments and compare their lanes, generators and buffer sizes with values worked out
// separately. A reference machine must go through the same start as the lane, in the same order:
// fresh machine, catalog load, then the no-op frames.
struct CatalogCase {
  std::vector<Bytes> data;
  std::vector<std::string> names;
  const char* error;  // nullptr: accepted
};

TEST(StateCatalog, ChecksInOrder) {
  const Bytes x{1}, y{2, 3};
  // Some rows break two rules at once, so the message shows which check runs first. The row with
  // an empty second entry and three names also has a length mismatch, and the row with an empty
  // first entry also repeats a name; both must report the empty entry. The last row looks like
  // generated names in swapped order and must be kept as given.
  const CatalogCase cases[] = {
      {{}, {"a"}, "state_catalog_names requires state_catalog_data"},
      {{}, {}, nullptr},
      {{x, {}}, {"a", "b", "c"}, "state_catalog_data entries must not be empty"},
      {{{}, x}, {"a", "a"}, "state_catalog_data entries must not be empty"},
      {{x, y}, {"a"}, "state_catalog_names length must match state_catalog_data length"},
      {{x, y, x}, {"a", "b", "a"}, "state_catalog_names must not contain duplicates"},
      {{x, y}, {"state-1", "state-0"}, nullptr},
  };
  for (const CatalogCase& c : cases) {
    // The result holds either an error string or the entries, so each branch asserts the
    // alternative before reading it.
    auto got = vec::build_state_catalog(c.data, c.names);
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.error;
      EXPECT_EQ(std::get<std::string>(got), c.error);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::vector<vec::CatalogEntry>>(got));
      const auto& entries = std::get<std::vector<vec::CatalogEntry>>(got);
      ASSERT_EQ(entries.size(), c.data.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, c.names[i]);
        EXPECT_EQ(entries[i].data, c.data[i]);
      }
    }
  }
  // Data without any names is not a length mismatch: each entry is named after its position.
  auto named = std::get<std::vector<vec::CatalogEntry>>(vec::build_state_catalog({x, y}, {}));
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].name, "state-0");
  EXPECT_EQ(named[1].name, "state-1");
}

TEST(Construction, EmptyCatalogStartsEveryLaneFromPowerOn) {
  vec::EnvConfig c = small_config(3);
  auto env = make_env(c);
  // An index of -1 marks a lane that did not start from a catalog entry.
  EXPECT_EQ(env.active_state_indices, (std::vector<int32_t>{-1, -1, -1}));
  EXPECT_EQ(env.last_actions, (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(env.pending_reset, (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_FALSE(env.any_pending_reset);
  EXPECT_FALSE(env.rgb_capture_enabled);
  EXPECT_FALSE(env.profiler.has_value());
  EXPECT_TRUE(env.lane_profilers.empty());
  EXPECT_TRUE(env.state_catalog_names().empty());
  const game::GameMachine ref = env_fixture::running_machine(0, 0);
  for (const game::GameMachine& lane : env.lanes) EXPECT_TRUE(env_fixture::same_machine(lane, ref));
  // Every lane owns its images.
  EXPECT_NE(env.lanes[0].core.prg.data(), env.lanes[1].core.prg.data());
  EXPECT_NE(env.lanes[0].core.ppu.chr.data(), env.lanes[1].core.ppu.chr.data());
  for (const auto& s : env.scratch_buffers) EXPECT_EQ(s.size(), c.scratch_size());
}

TEST(Construction, CatalogLanesStartFromEntryZeroWithTheirNoopFrames) {
  const game::GameMachine a = env_fixture::running_machine(30, 0x80);
  const game::GameMachine b = env_fixture::running_machine(60, 0x80);
  vec::EnvConfig c = small_config(2);
  c.noop_reset_max = 3;
  auto env = make_env(c, env_fixture::catalog_of({env_fixture::entry_from_machine(a),
                                                  env_fixture::entry_from_machine(b)}),
                      10);
  EXPECT_EQ(env.state_catalog_names(), (std::vector<std::string>{"s0", "s1"}));
  EXPECT_EQ(env.active_state_indices, (std::vector<int32_t>{0, 0}));
  for (size_t i = 0; i < 2; ++i) {
    // Lane i starts its generator at the base seed plus i, so the two lanes use 10 and 11.
    uint64_t state = 10 + i;
    const uint64_t count = vec::draw_noop_count(state, 3);
    EXPECT_EQ(env.last_noop_reset_counts[i], count);
    // The generator must stand exactly where one draw leaves it; a reset that drew a further
    // number would fail here.
    EXPECT_EQ(env.rng_states[i], state);
    game::GameMachine ref = env_fixture::fresh_machine();
    // An empty result means the load succeeded. Both references load entry 0, since the second
    // entry is in the catalog but no lane starts from it.
    ASSERT_FALSE(ref.load_catalog_state(env.state_catalog[0].data).has_value());
    for (uint64_t k = 0; k < count; ++k) ref.step_frame(0);
    EXPECT_TRUE(env_fixture::same_machine(env.lanes[i], ref)) << i;
  }
}

// The probe loads every entry, so an entry the lanes never start from still
// fails construction; the first failing entry in order is reported.
TEST(Construction, ProbeReportsTheFirstEntryThatDoesNotLoad) {
  const game::GameMachine m = env_fixture::running_machine(10, 0);
  const Bytes good = env_fixture::entry_from_machine(m);
  const Bytes no_ram = env_fixture::entry_from_machine(m, false);
  Bytes no_pc(good.begin() + 10, good.end());  // drops the PC chunk (4 + 4 + 2 bytes)
  // Calls create directly because the test needs the error alternative of its result. Entries 2
  // and 3 are both broken, so an error naming RAM shows that the probe stopped at entry 2.
  auto made = vec::KorvaVecEnv::create(env_fixture::test_cartridge(), small_config(2),
                                       env_fixture::catalog_of({good, good, no_ram, no_pc}), 1, {});
  ASSERT_TRUE(std::holds_alternative<nes::MissingStateField>(made));
  EXPECT_EQ(std::get<nes::MissingStateField>(made).name, "RAM");
  EXPECT_EQ(std::get<nes::MissingStateField>(made).size, 2048u);
}

TEST(Construction, ExtraInfoWidthAndUnvalidatedIds) {
  std::vector<uint8_t> ids;
  uint64_t width = 0;
  for (const auto& d : game::EXTRA_INFO_DESCRIPTORS) {
    ids.push_back(d.id);
    // A descriptor can supply several values, so the width is the sum of the counts and not the
    // number of ids.
    width += d.count;
  }
  auto env = make_env(small_config(1), {}, 1, ids);
  EXPECT_EQ(env.extra_info_width, width);
  EXPECT_EQ(env.extra_info_ids, ids);
  try {
    // Id 3 is in the table and 27 is not, so one bad id among good ones is enough to throw.
    make_env(small_config(1), {}, 1, {3, 27});
    FAIL() << "an id beyond the table was accepted";
  } catch (const vec::InternalDefect& d) {
    EXPECT_EQ(d.message, "extra info ids must be validated before KorvaVecEnv construction");
  }
}

TEST(Construction, ScratchSizes) {
  struct Case {
    uint8_t mode;
    bool maxpool, gray;
    uint64_t w, h, crop_top;
    uint64_t expected;
  };
  // A full frame is 240 * 224 = 53760 pixels. Without max-pooling, gray needs one byte per pixel
  // and RGB three; with it the size is 2 * 3 * 53760 = 322560, even for gray output. Removing 32
  // rows leaves 192, while masking them keeps the full height. The two zero rows have an output as
  // large as their source picture, so no scratch space is needed.
  const Case cases[] = {
      {vec::CROP_MODE_REMOVE, false, true, 84, 84, 0, 53760},
      {vec::CROP_MODE_MASK, false, true, 240, 224, 0, 0},
      {vec::CROP_MODE_REMOVE, true, true, 84, 84, 0, 322560},
      {vec::CROP_MODE_MASK, true, false, 84, 84, 32, 322560},
      {vec::CROP_MODE_REMOVE, false, false, 84, 84, 32, 3 * 240 * 192},
      {vec::CROP_MODE_REMOVE, false, true, 240, 192, 32, 0},
  };
  for (const Case& k : cases) {
    vec::EnvConfig c = small_config(1);
    c.crop_mode = k.mode;
    c.frame_maxpool = k.maxpool;
    c.grayscale = k.gray;
    c.resize_width = k.w;
    c.resize_height = k.h;
    c.crop_top = k.crop_top;
    auto env = make_env(c);
    EXPECT_EQ(env.scratch_size, k.expected);
    // The buffer itself is checked too, so the stored size and the real allocation cannot drift
    // apart.
    EXPECT_EQ(env.scratch_buffers[0].size(), k.expected);
  }
}

}  // namespace
