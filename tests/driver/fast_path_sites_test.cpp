// The site table and the check of a PRG image that sets the enable flags.
#include <gtest/gtest.h>

#include <set>

#include "expected_code.h"
#include "fast_path_sites.h"
#include "site_prg.h"

using game::FAST_PATH_COUNT;
using game::FAST_PATH_SITES;
using game::validate_fast_path_sites;
using Flags = std::array<bool, FAST_PATH_COUNT>;

namespace {

Flags check(const std::vector<uint8_t>& prg) {
  Flags flags;
  flags.fill(false);
  validate_fast_path_sites(flags, prg.data(), prg.size(), prg.size() - 1);
  return flags;
}

Flags all_but(std::set<int> cleared) {
  Flags flags;
  for (size_t k = 0; k < FAST_PATH_COUNT; ++k) flags[k] = !cleared.count(static_cast<int>(k));
  return flags;
}

std::string describe(const Flags& flags) {
  std::string s;
  for (size_t k = 0; k < FAST_PATH_COUNT; ++k) s += flags[k] ? '1' : '0';
  return s;
}

}  // namespace

TEST(FastPathSites, TableCoversExactlyTheExpectedCode) {
  std::set<uint32_t> compared;
  for (size_t k = 0; k < FAST_PATH_COUNT; ++k) {
    const auto& site = FAST_PATH_SITES[k];
    EXPECT_EQ(site.index, static_cast<int>(k));
    for (size_t r = 0; r < site.range_count; ++r) {
      for (uint32_t a = site.ranges[r].first; a <= site.ranges[r].last; ++a) compared.insert(a);
    }
  }
  std::set<uint32_t> expected;
  for (const auto& run : game::EXPECTED_CODE_RUNS) {
    for (uint32_t i = 0; i < run.length; ++i) expected.insert(run.first + i);
  }
  EXPECT_EQ(compared.size(), 485u);
  EXPECT_EQ(compared, expected);
}

TEST(FastPathSites, HookPcsAreDistinctAndOnlyTheDelayHasNone) {
  std::set<uint16_t> pcs;
  for (const auto& site : FAST_PATH_SITES) {
    if (site.index == game::SITE_SPRITE0_DELAY) {
      EXPECT_FALSE(site.has_hook_pc);
      continue;
    }
    EXPECT_TRUE(site.has_hook_pc) << site.routine;
    EXPECT_TRUE(pcs.insert(site.hook_pc).second) << site.routine;
    EXPECT_EQ(site.ranges[0].first, site.hook_pc) << site.routine;
  }
  EXPECT_EQ(pcs.size(), 12u);
}

TEST(ValidateFastPathSites, ImageWithTheExpectedCodeEnablesEverySite) {
  EXPECT_EQ(describe(check(driver_test::prg_with_expected_code())), describe(all_but({})));
}

TEST(ValidateFastPathSites, ImageWithoutTheSitesEnablesNone) {
  Flags flags;
  flags.fill(true);
  std::vector<uint8_t> prg(32768, 0xEA);
  validate_fast_path_sites(flags, prg.data(), prg.size(), prg.size() - 1);
  EXPECT_EQ(describe(flags), "0000000000000");
}

// One changed byte clears exactly the sites whose compared ranges hold it.
TEST(ValidateFastPathSites, OneChangedByteClearsTheSitesThatNeedIt) {
  struct Case {
    uint16_t first, last;
    std::set<int> cleared;
  };
  const Case cases[] = {
      {0x8057, 0x8059, {0}},
      {0x8150, 0x8156, {1, 2}},
      {0x8157, 0x815B, {2}},
      {0x810E, 0x8118, {3}},
      {0x8223, 0x8230, {4}},
      {0x81CF, 0x81E7, {5}},
      {0x8E6A, 0x8E91, {6}},
      {0x8FA1, 0x8FBB, {7}},
      {0x9BE1, 0x9BF5, {8, 9}},
      {0xE3F0, 0xE431, {9}},
      {0xF1C0, 0xF26C, {10}},
      {0xF26D, 0xF281, {10, 11}},
      {0xF282, 0xF2C9, {12}},
      // Bytes just outside the ranges take no part.
      {0x8056, 0x8056, {}},
      {0x815C, 0x815C, {}},
      {0x8231, 0x8231, {}},
      {0x9BE0, 0x9BE0, {}},
      {0xE432, 0xE432, {}},
      {0xF2CA, 0xF2CA, {}},
  };
  const std::vector<uint8_t> good = driver_test::prg_with_expected_code();
  for (const Case& c : cases) {
    for (uint16_t a : {c.first, static_cast<uint16_t>((c.first + c.last) / 2), c.last}) {
      std::vector<uint8_t> prg = good;
      prg[a & 0x7FFF] ^= 0xFF;
      EXPECT_EQ(describe(check(prg)), describe(all_but(c.cleared))) << std::hex << "changed $" << a;
    }
  }
}

TEST(ValidateFastPathSites, SixteenKilobyteImageIsComparedAtMaskedIndices) {
  const std::vector<uint8_t> prg = driver_test::prg_with_expected_code(16384);
  EXPECT_EQ(describe(check(prg)), describe(all_but({})));

  // $E3F0 lies at index $23F0 of a 16 KB image.
  std::vector<uint8_t> changed = prg;
  changed[0x23F0] ^= 0xFF;
  EXPECT_EQ(describe(check(changed)), describe(all_but({9})));

  // The code laid out as in a 32 KB image, cut to 16 KB: the sites at $8000-$BFFF
  // still match, those at $C000 and above are looked for at masked indices.
  std::vector<uint8_t> cut = driver_test::prg_with_expected_code(32768);
  cut.resize(16384);
  EXPECT_EQ(describe(check(cut)), describe(all_but({9, 10, 11, 12})));
}

TEST(ValidateFastPathSites, IndexBeyondTheImageDoesNotMatch) {
  // A mask wider than the image: the indices of the sites above $C000 fall
  // beyond its end and those sites are cleared without reading past it.
  std::vector<uint8_t> prg = driver_test::prg_with_expected_code(32768);
  prg.resize(16384);
  Flags flags;
  flags.fill(true);
  validate_fast_path_sites(flags, prg.data(), prg.size(), 0x7FFF);
  EXPECT_EQ(describe(flags), describe(all_but({9, 10, 11, 12})));
}
