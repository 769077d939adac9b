/*
 * Checks the profiler record, its JSON report and the small helpers around it. Most tests fill the
 * public counters by hand, call report_json and compare the text exactly, so key order, spacing
 * and rounding are all part of what is fixed here. The expected text comes from one template, into
 * which each test puts its own totals, derived figures, lists and timings. Later tests take the
 * range summing, list writing, merging, clock difference and probe one by one. The locale test
 * changes process-wide state, the numeric locale and possibly LOCPATH, and relies on a scoped
 * object to put it back.
 */
#include "profiler.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using nes::LaneProfiler;
using nes::ProfileEntry;

// Serves both as a count one step short of wrapping to 0 and as a top_n larger than any list.
constexpr uint64_t MAX64 = std::numeric_limits<uint64_t>::max();

// The four list texts of one report. Each defaults to an empty array, so passing {} to
// expected_report means that nothing is listed.
struct Lists {
  std::string opcodes = "[]", pcs = "[]", ranges16 = "[]", pages = "[]";
};

// The report assembled line by line as the format prescribes.
std::string expected_report(const std::string& totals, const std::string& derived, const Lists& lists,
                            const std::string& timings) {
  // The objects inside totals, derived and timings_ns stay on one line without spaces, while the
  // outer levels are indented. The text ends at the closing brace with no newline.
  return "{\n"
         "  \"enabled\": true,\n"
         "  \"measurement_window\": \"post_warmup_repeats_only\",\n"
         "  \"totals\": {" + totals + "},\n"
         "  \"derived\": {" + derived + "},\n"
         "  \"cpu\": {\n"
         "    \"top_opcodes\": " + lists.opcodes + ",\n"
         "    \"top_pcs\": " + lists.pcs + ",\n"
         "    \"top_pc_ranges_16\": " + lists.ranges16 + ",\n"
         "    \"top_pc_pages\": " + lists.pages + "\n"
         "  },\n"
         "  \"timings_ns\": {" + timings + "}\n"
         "}";
}

// Key order matters, because the whole report is compared as one string.
const std::string ZERO_TOTALS =
    "\"env_steps\":0,\"batch_steps\":0,\"frame_steps\":0,\"cpu_steps\":0,\"ppu_tick_calls\":0,"
    "\"ppu_tick_cycles\":0,\"ppu_completed_frames\":0,\"render_calls\":0,\"resize_calls\":0,"
    "\"stack_shifts\":0";
// With every denominator at 0 the figures print as 0.000000, not as nan or inf, which JSON cannot
// hold.
const std::string ZERO_DERIVED =
    "\"cpu_steps_per_frame\":0.000000,\"cpu_steps_per_env_step\":0.000000,"
    "\"ppu_cycles_per_tick_call\":0.000000,\"render_ns_per_env_step\":0.000000,"
    "\"resize_ns_per_env_step\":0.000000";
const std::string ZERO_TIMINGS = "\"frame_stepping\":0,\"rendering\":0,\"resize\":0,\"stack_shift\":0";

// A fresh record already has full-length histograms. Its report is the same for every top_n tried,
// since entries with a count of 0 are not listed.
TEST(LaneProfiler, ZeroedRecord) {
  const LaneProfiler p;
  EXPECT_EQ(p.pc_counts.size(), 65536u);
  EXPECT_EQ(p.opcode_counts.size(), 256u);
  for (uint64_t top_n : {uint64_t{0}, uint64_t{64}, MAX64}) {
    EXPECT_EQ(p.report_json(top_n), expected_report(ZERO_TOTALS, ZERO_DERIVED, {}, ZERO_TIMINGS)) << top_n;
  }
}

// Each field gets a different value, so two swapped names or values would show. The largest count
// must print as an unsigned number with all 20 digits.
TEST(LaneProfiler, TotalsAndTimingsByName) {
  LaneProfiler p;
  p.env_steps = 1;
  p.batch_steps = 2;
  p.frame_steps = 3;
  p.cpu_steps = 4;
  p.ppu_tick_calls = 5;
  p.ppu_tick_cycles = 6;
  p.ppu_completed_frames = 7;
  p.render_calls = 8;
  p.resize_calls = 9;
  p.stack_shifts = MAX64;
  p.frame_stepping_ns = 11;
  p.rendering_ns = 12;
  p.resize_ns = 13;
  p.stack_shift_ns = 14;
  const std::string report = p.report_json(64);
  EXPECT_NE(report.find("  \"totals\": {\"env_steps\":1,\"batch_steps\":2,\"frame_steps\":3,\"cpu_steps\":4,"
                        "\"ppu_tick_calls\":5,\"ppu_tick_cycles\":6,\"ppu_completed_frames\":7,"
                        "\"render_calls\":8,\"resize_calls\":9,\"stack_shifts\":18446744073709551615},\n"),
            std::string::npos)
      << report;
  // The match runs through the final brace, which also pins timings_ns as the last member and
  // stack_shift as its last key.
  EXPECT_NE(report.find("\n  \"timings_ns\": {\"frame_stepping\":11,\"rendering\":12,\"resize\":13,"
                        "\"stack_shift\":14}\n}"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.back(), '}');
}

// Divides with ordinary, zero and very large inputs. In the second case env_steps and tick_calls
// are 0 while their numerators are not, and those figures must still be 0.000000. In the third,
// MAX64 becomes 2^64 as a double, hence a figure ending in 616 instead of 615, and divided by 8 it
// gives 2^61.
TEST(LaneProfiler, DerivedFigures) {
  struct Case {
    uint64_t cpu_steps, frame_steps, env_steps, tick_cycles, tick_calls, rendering_ns, resize_ns;
    std::string derived;
  };
  const Case cases[] = {
      {7, 2, 3, 2, 3, 1, 0,
       "\"cpu_steps_per_frame\":3.500000,\"cpu_steps_per_env_step\":2.333333,"
       "\"ppu_cycles_per_tick_call\":0.666667,\"render_ns_per_env_step\":0.333333,"
       "\"resize_ns_per_env_step\":0.000000"},
      {1, 3, 0, 5, 0, 9, 9,
       "\"cpu_steps_per_frame\":0.333333,\"cpu_steps_per_env_step\":0.000000,"
       "\"ppu_cycles_per_tick_call\":0.000000,\"render_ns_per_env_step\":0.000000,"
       "\"resize_ns_per_env_step\":0.000000"},
      {MAX64, 1, 8, 341, 1, 2000000, 1,
       "\"cpu_steps_per_frame\":18446744073709551616.000000,"
       "\"cpu_steps_per_env_step\":2305843009213693952.000000,"
       "\"ppu_cycles_per_tick_call\":341.000000,\"render_ns_per_env_step\":250000.000000,"
       "\"resize_ns_per_env_step\":0.125000"},
  };
  for (const Case& c : cases) {
    LaneProfiler p;
    p.cpu_steps = c.cpu_steps;
    p.frame_steps = c.frame_steps;
    p.env_steps = c.env_steps;
    p.ppu_tick_cycles = c.tick_cycles;
    p.ppu_tick_calls = c.tick_calls;
    p.rendering_ns = c.rendering_ns;
    p.resize_ns = c.resize_ns;
    // The lists are left out with top_n 0; the derived figures do not depend on it.
    const std::string report = p.report_json(0);
    EXPECT_NE(report.find("  \"derived\": {" + c.derived + "},\n"), std::string::npos) << report;
  }
}

// Makes every derived figure of `p` the quotient n / d and returns the inside
// of the report's derived object.
std::string derived_report_line(uint64_t n, uint64_t d, LaneProfiler& p) {
  // Three fields act as denominators and four as numerators, which covers all five figures. Every
  // one of the seven is overwritten on each call, so a caller may reuse the same record.
  p.cpu_steps = n;
  p.frame_steps = d;
  p.env_steps = d;
  p.ppu_tick_cycles = n;
  p.ppu_tick_calls = d;
  p.rendering_ns = n;
  p.resize_ns = n;
  const std::string report = p.report_json(0);
  const std::string key = "  \"derived\": {";
  const size_t begin = report.find(key);
  // The search starts at the key, so the first closing brace found is the one ending the derived
  // object; the figures themselves contain no braces.
  const size_t end = report.find("},\n", begin);
  return report.substr(begin + key.size(), end - begin - key.size());
}

// Counterpart of derived_report_line: the same figure under all five keys, in report order.
std::string derived_all(const std::string& text) {
  return "\"cpu_steps_per_frame\":" + text + ",\"cpu_steps_per_env_step\":" + text +
         ",\"ppu_cycles_per_tick_call\":" + text + ",\"render_ns_per_env_step\":" + text +
         ",\"resize_ns_per_env_step\":" + text;
}

// Six decimals rounded from the binary value of the quotient: carries into the
// integer digits, exact ties (k / 128) to the even digit, the largest counts.
TEST(LaneProfiler, DerivedFiguresRoundFromTheBinaryValue) {
  struct Case {
    uint64_t n, d;
    const char* text;
  };
  // For the ties, 0.0078125 keeps its even 2 and gives 0.007812, while 0.0234375 moves from the
  // odd 7 up to 0.023438. Counts above 2^53 are first rounded to a double: 2^53 + 1 becomes 2^53,
  // and MAX64 / 3 lands on a multiple of 1024, the spacing of doubles at that size.
  const Case cases[] = {
      {0, 5, "0.000000"},
      {1, 3, "0.333333"},
      {2, 3, "0.666667"},
      {1, uint64_t{1} << 20, "0.000001"},  // 0.00000095367...
      {1, uint64_t{1} << 21, "0.000000"},  // 0.00000047683...
      {9999999, 10000000, "1.000000"},
      {999999996, 10000000, "100.000000"},
      {123456789, 1000, "123456.789000"},
      {1, 128, "0.007812"},  // 0.0078125 exactly
      {3, 128, "0.023438"},  // 0.0234375 exactly
      {5, 128, "0.039062"},  // 0.0390625 exactly
      {uint64_t{1} << 53 | 1, 1, "9007199254740992.000000"},
      {MAX64, 1, "18446744073709551616.000000"},
      {MAX64, 3, "6148914691236516864.000000"},
      {MAX64, uint64_t{1} << 20, "17592186044416.000000"},
      {MAX64, MAX64, "1.000000"},
      {1, MAX64, "0.000000"},
  };
  for (const Case& c : cases) {
    LaneProfiler p;
    EXPECT_EQ(derived_report_line(c.n, c.d, p), derived_all(c.text)) << c.n << " / " << c.d;
  }
}

// The derived figures against printf's "%.6f" in the C locale, over generated
// quotients of counts of every magnitude and exact binary fractions (ties).
TEST(LaneProfiler, DerivedFiguresMatchPrintfInTheCLocale) {
  // snprintf follows LC_NUMERIC, so the reference text has a decimal point only while the C locale
  // is selected.
  ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  // The fixed seed makes each run try the same quotients, so a failure can be repeated.
  std::mt19937_64 rng(20240611);
  LaneProfiler p;
  for (int i = 0; i < 3000; ++i) {
    // Shifting by 0 to 63 bits spreads the values over all magnitudes; unshifted draws would
    // nearly all be huge.
    uint64_t n = rng() >> (rng() % 64);
    uint64_t d = rng() >> (rng() % 64);
    if (i % 3 == 0) d = uint64_t{1} << (rng() % 24);  // n / 2^k: ties at the seventh decimal
    // A large shift can leave 0. The report prints 0.000000 for a zero denominator, whereas printf
    // would give inf or nan, so the two could not be compared.
    if (d == 0) d = 1;
    char expected[400];
    std::snprintf(expected, sizeof expected, "%.6f", static_cast<double>(n) / static_cast<double>(d));
    ASSERT_EQ(derived_report_line(n, d, p), derived_all(expected)) << n << " / " << d;
  }
}

// Selects a locale whose decimal point is a comma for LC_NUMERIC while it
// lives: an installed one, else one built with localedef into a temporary
// directory (found through LOCPATH). The previous selection and LOCPATH come
// back at the end.
class CommaNumericLocale {
 public:
  // The current name is copied into a string because a later setlocale call may overwrite the
  // buffer it was returned in. It must be stored before the first select, which falls back to it.
  CommaNumericLocale() : previous_(std::setlocale(LC_NUMERIC, nullptr)) {
    // Systems spell the same locale differently, so several names are tried before anything is
    // built.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"}) {
      if (select(name)) return;
    }
    namespace fs = std::filesystem;
    // mkdtemp needs the six trailing X characters and replaces them in place, hence a writable
    // string.
    std::string dir_template = (fs::temp_directory_path() / "profiler-locale-XXXXXX").string();
    if (mkdtemp(dir_template.data()) == nullptr) {
      reason_ = "no comma-decimal locale is installed and no temporary directory could be made";
      return;
    }
    // Set only once the directory exists. The destructor takes it as the sign that LOCPATH and the
    // directory have to be undone.
    built_dir_ = dir_template;
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + *built_dir_ + "/de_DE.UTF-8' >/dev/null 2>&1";
    // localedef may exit non-zero on mere warnings: the selection below decides.
    [[maybe_unused]] const int status = std::system(command.c_str());
    // Copied before setenv, which may invalidate the pointer from getenv.
    if (const char* old = std::getenv("LOCPATH")) previous_locpath_ = old;
    // Must come before select, since setlocale looks in LOCPATH when it loads the locale.
    setenv("LOCPATH", built_dir_->c_str(), 1);
    if (select("de_DE.UTF-8")) return;
    reason_ = "no comma-decimal locale is installed and `" + command + "` gave none";
  }

  // Runs after success and failure alike. The old locale is selected again first, then LOCPATH and
  // the built directory are dealt with if they were used.
  ~CommaNumericLocale() {
    std::setlocale(LC_NUMERIC, previous_.c_str());
    if (built_dir_) {
      if (previous_locpath_) {
        setenv("LOCPATH", previous_locpath_->c_str(), 1);
      } else {
        // LOCPATH was not set before, and leaving it set to an empty string would not be the same
        // state.
        unsetenv("LOCPATH");
      }
      // The error_code overload reports failure without throwing, which matters in a destructor; a
      // directory left behind does not fail the test.
      std::error_code ignored;
      std::filesystem::remove_all(*built_dir_, ignored);
    }
  }

  // A copy would restore the locale and remove the directory a second time, possibly while the
  // other object still needs them.
  CommaNumericLocale(const CommaNumericLocale&) = delete;
  CommaNumericLocale& operator=(const CommaNumericLocale&) = delete;

  // Both failure paths of the constructor fill in a reason, so an empty one means that a comma
  // locale is selected.
  bool active() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }

 private:
  // Keeps the named locale only if its decimal point really is a comma, as the name alone does not
  // prove it. A failed setlocale changes nothing; a locale with another decimal point is replaced
  // by the previous one before returning false.
  bool select(const char* name) {
    if (std::setlocale(LC_NUMERIC, name) == nullptr) return false;
    if (std::string(std::localeconv()->decimal_point) == ",") return true;
    std::setlocale(LC_NUMERIC, previous_.c_str());
    return false;
  }

  std::string previous_;
  std::string reason_;
  // Empty when an installed locale was enough or no directory could be made.
  std::optional<std::string> built_dir_;
  // Empty when LOCPATH was unset, which differs from being set to an empty string.
  std::optional<std::string> previous_locpath_;
};

// Compares the same record's report before and after the switch to a comma locale. Many values
// exceed 999, so digit grouping would show up as well as a changed decimal point.
TEST(LaneProfiler, ReportIgnoresTheNumericLocale) {
  LaneProfiler p;
  p.opcode_counts[0x4C] = MAX64;
  p.opcode_counts[0x0A] = 1234567;
  p.pc_counts[0x8057] = MAX64;
  p.pc_counts[0xC0DE] = 1000000;
  p.env_steps = 3;
  p.batch_steps = 1000;
  p.frame_steps = 7;
  p.cpu_steps = MAX64;
  p.ppu_tick_calls = 3;
  p.ppu_tick_cycles = 2;
  p.ppu_completed_frames = uint64_t{1} << 63;
  p.render_calls = 1234567890123;
  p.resize_calls = 10;
  p.stack_shifts = 999;
  p.frame_stepping_ns = MAX64;
  p.rendering_ns = 1;
  p.resize_ns = 12345678901;
  p.stack_shift_ns = 4294967296;
  // Has to be taken before the locale object below exists, as it is the reference text.
  const std::string plain = p.report_json(64);

  // Lives to the end of the test, so the previous locale also returns when the test is skipped or
  // an assertion leaves early.
  const CommaNumericLocale comma;
  if (!comma.active()) GTEST_SKIP() << comma.reason();
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 0.5);
  ASSERT_STREQ(probe, "0,5");  // the locale really changes printf
  EXPECT_EQ(p.report_json(64), plain);
  EXPECT_NE(plain.find("\"cpu_steps_per_frame\":2635249153387078656.000000,"
                       "\"cpu_steps_per_env_step\":6148914691236516864.000000,"
                       "\"ppu_cycles_per_tick_call\":0.666667,\"render_ns_per_env_step\":0.333333,"
                       "\"resize_ns_per_env_step\":4115226300.333333"),
            std::string::npos)
      << plain;
}

// Counts with ties in every list, and the cut at several top_n.
TEST(LaneProfiler, TopListsOrderedAndCut) {
  // Equal counts are listed by ascending address or opcode: 0x0A comes before 0x4C, both with 5.
  // Block sums create further ties: 12 + 3 gives 0x8050-0x805F a count of 15, level with
  // 0x1230-0x123F. Page 0x8000 collects 12 + 3 + 12 = 27 and so leads its list, although its
  // single addresses do not lead theirs.
  LaneProfiler p;
  p.opcode_counts[0x4C] = 5;
  p.opcode_counts[0x0A] = 5;
  p.opcode_counts[0xEA] = 9;
  p.opcode_counts[0x00] = 1;
  p.pc_counts[0x8057] = 12;
  p.pc_counts[0x8050] = 3;
  p.pc_counts[0x8060] = 12;
  p.pc_counts[0x0005] = 20;
  p.pc_counts[0x1234] = 15;
  p.pc_counts[0xFFFF] = 1;
  // A nonzero numerator over zero frames and zero env steps, so ZERO_DERIVED still applies.
  p.cpu_steps = 20;
  p.frame_steps = 0;

  Lists all;
  all.opcodes =
      "[{\"opcode\":\"0xEA\",\"count\":9},{\"opcode\":\"0x0A\",\"count\":5},"
      "{\"opcode\":\"0x4C\",\"count\":5},{\"opcode\":\"0x00\",\"count\":1}]";
  all.pcs =
      "[{\"pc\":\"0x0005\",\"count\":20},{\"pc\":\"0x1234\",\"count\":15},{\"pc\":\"0x8057\",\"count\":12},"
      "{\"pc\":\"0x8060\",\"count\":12},{\"pc\":\"0x8050\",\"count\":3},{\"pc\":\"0xFFFF\",\"count\":1}]";
  all.ranges16 =
      "[{\"range\":\"0x0000-0x000F\",\"count\":20},{\"range\":\"0x1230-0x123F\",\"count\":15},"
      "{\"range\":\"0x8050-0x805F\",\"count\":15},{\"range\":\"0x8060-0x806F\",\"count\":12},"
      "{\"range\":\"0xFFF0-0xFFFF\",\"count\":1}]";
  all.pages =
      "[{\"range\":\"0x8000-0x80FF\",\"count\":27},{\"range\":\"0x0000-0x00FF\",\"count\":20},"
      "{\"range\":\"0x1200-0x12FF\",\"count\":15},{\"range\":\"0xFF00-0xFFFF\",\"count\":1}]";
  const std::string totals =
      "\"env_steps\":0,\"batch_steps\":0,\"frame_steps\":0,\"cpu_steps\":20,\"ppu_tick_calls\":0,"
      "\"ppu_tick_cycles\":0,\"ppu_completed_frames\":0,\"render_calls\":0,\"resize_calls\":0,"
      "\"stack_shifts\":0";
  // The longest list has exactly 6 entries, so 6 is the smallest top_n that cuts nothing.
  for (uint64_t top_n : {uint64_t{6}, uint64_t{7}, uint64_t{64}, uint64_t{65536}, MAX64}) {
    EXPECT_EQ(p.report_json(top_n), expected_report(totals, ZERO_DERIVED, all, ZERO_TIMINGS)) << top_n;
  }

  // Sums are formed before the cut: page 0x8000 still shows 27 though none of its addresses is
  // among the top two.
  Lists two;
  two.opcodes = "[{\"opcode\":\"0xEA\",\"count\":9},{\"opcode\":\"0x0A\",\"count\":5}]";
  two.pcs = "[{\"pc\":\"0x0005\",\"count\":20},{\"pc\":\"0x1234\",\"count\":15}]";
  two.ranges16 = "[{\"range\":\"0x0000-0x000F\",\"count\":20},{\"range\":\"0x1230-0x123F\",\"count\":15}]";
  two.pages = "[{\"range\":\"0x8000-0x80FF\",\"count\":27},{\"range\":\"0x0000-0x00FF\",\"count\":20}]";
  EXPECT_EQ(p.report_json(2), expected_report(totals, ZERO_DERIVED, two, ZERO_TIMINGS));

  // Opcodes and pages have just four entries, so only the other two lists lose their last one.
  Lists four = all;
  four.pcs =
      "[{\"pc\":\"0x0005\",\"count\":20},{\"pc\":\"0x1234\",\"count\":15},{\"pc\":\"0x8057\",\"count\":12},"
      "{\"pc\":\"0x8060\",\"count\":12}]";
  four.ranges16 =
      "[{\"range\":\"0x0000-0x000F\",\"count\":20},{\"range\":\"0x1230-0x123F\",\"count\":15},"
      "{\"range\":\"0x8050-0x805F\",\"count\":15},{\"range\":\"0x8060-0x806F\",\"count\":12}]";
  EXPECT_EQ(p.report_json(4), expected_report(totals, ZERO_DERIVED, four, ZERO_TIMINGS));

  // top_n 0 empties the lists only.
  EXPECT_EQ(p.report_json(0), expected_report(totals, ZERO_DERIVED, {}, ZERO_TIMINGS));
}

// One address appears under its own label, its 16-byte block and its 256-byte page. The opcode
// list stays empty because the two histograms are filled independently.
TEST(LaneProfiler, SingleCountAt8057) {
  LaneProfiler p;
  p.pc_counts[0x8057] = 42;
  const std::string report = p.report_json(64);
  EXPECT_NE(report.find("\"top_pcs\": [{\"pc\":\"0x8057\",\"count\":42}],"), std::string::npos);
  EXPECT_NE(report.find("\"top_pc_ranges_16\": [{\"range\":\"0x8050-0x805F\",\"count\":42}],"), std::string::npos);
  EXPECT_NE(report.find("\"top_pc_pages\": [{\"range\":\"0x8000-0x80FF\",\"count\":42}]\n"), std::string::npos);
  EXPECT_NE(report.find("\"top_opcodes\": [],"), std::string::npos);
}

// Sums are taken modulo 2^64, and a block is listed by its sum, not by whether its members are
// nonzero. MAX64 + 2 gives 1 and is listed; MAX64 + 1 gives 0 and is dropped.
TEST(TopPcRanges, BlocksSumWithWrapAround) {
  std::vector<uint64_t> counts(65536, 0);
  counts[0x9000] = MAX64;
  counts[0x900F] = 2;  // block sum wraps to 1
  counts[0x9010] = MAX64;
  counts[0x901F] = 1;  // block sum wraps to 0: not listed
  counts[0xA0FF] = 3;
  const auto ranges = nes::top_pc_ranges(counts, 16, 64);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].label, "0xA0F0-0xA0FF");
  EXPECT_EQ(ranges[0].count, 3u);
  EXPECT_EQ(ranges[1].label, "0x9000-0x900F");
  EXPECT_EQ(ranges[1].count, 1u);
  // Page 0x9000 adds both blocks, 1 + 0 = 1, so it still ranks below the 3 of page 0xA000.
  const auto pages = nes::top_pc_ranges(counts, 256, 64);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].label, "0xA000-0xA0FF");
  EXPECT_EQ(pages[1].label, "0x9000-0x90FF");
  EXPECT_EQ(pages[1].count, 1u);
  // A block size of 0 gives an empty list.
  EXPECT_TRUE(nes::top_pc_ranges(counts, 0, 64).empty());
}

// Text already in the string is kept. Entries with a count of 0 are written too, so leaving them
// out is up to whoever builds the list. Labels are copied as they are, so a quote in one would
// break the JSON.
TEST(WriteTopList, AppendsWithoutSpacesOrEscaping) {
  std::string out = "x: ";
  nes::write_top_list(out, {}, "pc");
  EXPECT_EQ(out, "x: []");
  out.clear();
  nes::write_top_list(out, {{"0x8057", 12}, {"a\"b", 0}}, "pc");
  EXPECT_EQ(out, "[{\"pc\":\"0x8057\",\"count\":12},{\"pc\":\"a\"b\",\"count\":0}]");
}

TEST(LaneProfiler, MergeAddsEverythingWithWrapAround) {
  LaneProfiler a;
  LaneProfiler b;
  a.pc_counts[0x8000] = MAX64;
  b.pc_counts[0x8000] = 2;
  b.pc_counts[0xFFFF] = 7;
  a.opcode_counts[0xFF] = 4;
  b.opcode_counts[0xFF] = 5;
  // Member pointers let one loop fill and check all the scalar fields. A scalar field added to the
  // record needs an entry here to be covered.
  uint64_t LaneProfiler::*const totals[] = {
      &LaneProfiler::env_steps,         &LaneProfiler::batch_steps,    &LaneProfiler::frame_steps,
      &LaneProfiler::cpu_steps,         &LaneProfiler::ppu_tick_calls, &LaneProfiler::ppu_tick_cycles,
      &LaneProfiler::ppu_completed_frames, &LaneProfiler::render_calls, &LaneProfiler::resize_calls,
      &LaneProfiler::stack_shifts,      &LaneProfiler::frame_stepping_ns, &LaneProfiler::rendering_ns,
      &LaneProfiler::resize_ns,         &LaneProfiler::stack_shift_ns};
  for (size_t i = 0; i < std::size(totals); ++i) {
    // Field 0 wraps, MAX64 + 1 = 0. The others get distinct sums, for example 300 + 4 = 304 at
    // index 3, so a field added to the wrong place is noticed.
    a.*totals[i] = i == 0 ? MAX64 : 100 * i;
    b.*totals[i] = i + 1;
  }
  // Kept to show that merging leaves the source's address counts unchanged.
  const LaneProfiler b_before = b;
  a.merge(b);
  EXPECT_EQ(a.pc_counts[0x8000], 1u);
  EXPECT_EQ(a.pc_counts[0xFFFF], 7u);
  EXPECT_EQ(a.opcode_counts[0xFF], 9u);
  for (size_t i = 0; i < std::size(totals); ++i) {
    EXPECT_EQ(a.*totals[i], i == 0 ? 0u : 100 * i + i + 1) << i;
  }
  EXPECT_EQ(b.pc_counts, b_before.pc_counts);

  // A shorter histogram on either side adds over the common prefix only.
  LaneProfiler shorter;
  // Index 15 is the last shared one and goes from 0 to 1, while 0x8000 lies past the prefix and
  // keeps its 1.
  shorter.pc_counts.assign(16, 1);
  a.merge(shorter);
  EXPECT_EQ(a.pc_counts[15], 1u);
  EXPECT_EQ(a.pc_counts[0x8000], 1u);
  // In the other direction the target keeps its 16 entries and does not grow to the source's
  // length.
  shorter.merge(a);
  EXPECT_EQ(shorter.pc_counts.size(), 16u);
}

// Arguments are start and end, each as seconds and nanoseconds. An end before the start gives 0,
// and a difference too large for 64 bits gives MAX64. The second case borrows across the second:
// 7.000000001 - 5.999999999 s is 1000000002 ns.
TEST(ElapsedNs, ClampsBothWays) {
  EXPECT_EQ(nes::elapsed_ns({5, 100}, {5, 350}), 250u);
  EXPECT_EQ(nes::elapsed_ns({5, 999999999}, {7, 1}), 1000000002u);
  EXPECT_EQ(nes::elapsed_ns({5, 100}, {5, 100}), 0u);
  EXPECT_EQ(nes::elapsed_ns({5, 100}, {5, 99}), 0u);
  EXPECT_EQ(nes::elapsed_ns({6, 0}, {5, 999999999}), 0u);
  // 18,446,744,073.709551615 s is the largest difference that fits.
  EXPECT_EQ(nes::elapsed_ns({0, 0}, {18446744073, 709551615}), MAX64);
  // One nanosecond below the limit must come out exact, which tells a true result from the clamped
  // one.
  EXPECT_EQ(nes::elapsed_ns({0, 0}, {18446744073, 709551614}), MAX64 - 1);
  EXPECT_EQ(nes::elapsed_ns({0, 0}, {18446744073, 709551616}), MAX64);
  // Here the seconds alone, turned into nanoseconds, exceed 64 bits.
  EXPECT_EQ(nes::elapsed_ns({0, 0}, {std::numeric_limits<time_t>::max(), 0}), MAX64);
  const timespec a = nes::monotonic_now();
  const timespec b = nes::monotonic_now();
  EXPECT_LT(nes::elapsed_ns(a, b), MAX64);
}

// Each instruction adds one step, one address count and one opcode count, including at both ends
// of the address range. Each catch-up adds one call even with 0 dots, and only the one flagged
// true completes a frame. The dots sum to 341 + 0 + 89001 = 89342.
TEST(ProfilerProbe, CountsInstructionsAndCatchUps) {
  LaneProfiler p;
  nes::ProfilerProbe probe(p);
  probe.instruction(0x8057, 0x4C);
  probe.instruction(0x8057, 0x4C);
  probe.instruction(0x0000, 0xEA);
  probe.instruction(0xFFFF, 0x00);
  probe.catch_up(341, false);
  probe.catch_up(0, false);
  probe.catch_up(89001, true);
  EXPECT_EQ(p.cpu_steps, 4u);
  EXPECT_EQ(p.pc_counts[0x8057], 2u);
  EXPECT_EQ(p.pc_counts[0x0000], 1u);
  EXPECT_EQ(p.pc_counts[0xFFFF], 1u);
  EXPECT_EQ(p.opcode_counts[0x4C], 2u);
  EXPECT_EQ(p.opcode_counts[0xEA], 1u);
  EXPECT_EQ(p.opcode_counts[0x00], 1u);
  EXPECT_EQ(p.ppu_tick_calls, 3u);
  EXPECT_EQ(p.ppu_tick_cycles, 89342u);
  EXPECT_EQ(p.ppu_completed_frames, 1u);
  // These probe calls leave the frame step count and the timing alone.
  EXPECT_EQ(p.frame_steps, 0u);
  EXPECT_EQ(p.frame_stepping_ns, 0u);

  // A record whose histogram was cut short is brought back to full length.
  LaneProfiler short_record;
  // Emptied before the probe is attached, and the highest address is used because it needs the
  // full length.
  short_record.pc_counts.clear();
  nes::ProfilerProbe short_probe(short_record);
  short_probe.instruction(0xFFFF, 0xEA);
  EXPECT_EQ(short_record.pc_counts.size(), 65536u);
  EXPECT_EQ(short_record.pc_counts[0xFFFF], 1u);
}

}  // namespace
