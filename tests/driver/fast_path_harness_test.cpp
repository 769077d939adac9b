// The differential harness itself: the synthetic cartridge, the state generator's
// timeline placement and the machine comparison.
#include <gtest/gtest.h>

#include "fast_path_harness.h"

namespace fast_path_test {
namespace {

TEST(FastPathHarness, SyntheticPrgHoldsTheHookSiteCode) {
  const std::vector<uint8_t> prg = synthetic_prg(7);
  ASSERT_EQ(prg.size(), 32768u);
  size_t bytes = 0;
  for (const game::CodeRun& run : game::EXPECTED_CODE_RUNS) {
    // The mask turns a CPU address into an offset in the 32 KB image, so $8150 is checked at
    // offset $0150.
    for (uint16_t i = 0; i < run.length; ++i) ASSERT_EQ(prg[(run.first + i) & 0x7FFF], run.bytes[i]);
    bytes += run.length;
  }
  // Pins the total run length, since an empty or shortened table would let the loop above pass
  // with little or nothing compared.
  EXPECT_EQ(bytes, 485u);
  EXPECT_NE(synthetic_prg(7), synthetic_prg(8));  // the rest comes from the seed
}

TEST(FastPathHarness, GeneratedStatesKeepTheTimelineInvariant) {
  StateGenerator gen(3);
  for (int i = 0; i < 2000; ++i) {
    Sample s = gen.next(0x8150);
    // A reference into the sample, so the checks after set_remaining see the moved timeline.
    const nes::Ppu& ppu = s.core().ppu;
    ASSERT_LT(ppu.frame_dot, ppu.next_event_dot);
    ASSERT_TRUE(ppu.next_event_dot == 341 || ppu.next_event_dot == 7161 || ppu.next_event_dot == 17733 ||
                ppu.next_event_dot == 89342);
    ASSERT_EQ(s.core().cpu.pc, 0x8150);
    ASSERT_TRUE(s.core().cpu.p & nes::FLAG_U);
    // The + 1 lets the maximum itself be drawn. Any value above 10572 (17733 - 7161) fits only the
    // last window, 17733 to 89342.
    const uint64_t r = gen.rng().below(MAX_REMAINING + 1);
    set_remaining(s, r, gen.rng());
    ASSERT_EQ(remaining(s), r);
    ASSERT_LT(ppu.frame_dot, ppu.next_event_dot);
    // The lower bound is the event before next_event_dot, so frame_dot must lie in the matching
    // window.
    ASSERT_GE(ppu.frame_dot, ppu.next_event_dot == 341 ? 0u : ppu.next_event_dot == 7161 ? 341u
                                                           : ppu.next_event_dot == 17733 ? 7161u : 17733u);
  }
  // Zero is rarely drawn above, so it is forced here: the pending dots must then reach or pass the
  // event.
  Sample s = gen.next(0x8057);
  set_remaining(s, 0, gen.rng());
  EXPECT_EQ(remaining(s), 0u);
  EXPECT_GE(s.pending_dots, s.core().ppu.next_event_dot - s.core().ppu.frame_dot);
}

TEST(FastPathHarness, FirstDifferenceNamesTheField) {
  StateGenerator gen(5);
  Sample s = gen.next(0x8223);
  GameMachine other = s.machine;
  EXPECT_FALSE(first_difference(s.machine, other));
  // Two fields differ at once. Registers are compared before RAM, so x is reported until it is
  // flipped back.
  other.core.ram[0x204] ^= 1;
  other.core.cpu.x ^= 1;
  EXPECT_EQ(first_difference(s.machine, other).value_or(""),
            "x: " + std::to_string(s.core().cpu.x) + " (" + hex(s.core().cpu.x) + ") vs " +
                std::to_string(other.core.cpu.x) + " (" + hex(other.core.cpu.x) + ")");
  other.core.cpu.x ^= 1;
  EXPECT_EQ(first_difference(s.machine, other).value_or("").substr(0, 12), "ram[$0204]: ");
  other = s.machine;
  other.core.ppu.status ^= 0x80;
  other.core.ppu.first_write = !other.core.ppu.first_write;
  EXPECT_TRUE(first_difference(s.machine, other));
  EXPECT_FALSE(first_difference(s.machine, other, false));
}

TEST(FastPathHarness, SubroutineExitReadsTheReturnAddressAcrossTheStackWrap) {
  StateGenerator gen(9);
  Sample s = gen.next(0xF282);
  // The pull address wraps within the stack page: $FF + 1 gives $00 and $FF + 2 gives $01, so the
  // bytes form $9234 and the exit is one past it.
  s.core().cpu.sp = 0xFF;
  s.core().ram[0x100] = 0x34;
  s.core().ram[0x101] = 0x92;
  const Exit e = subroutine_exit(s.core());
  EXPECT_EQ(e.pc, 0x9235);
  EXPECT_EQ(e.sp, 0x01);
}

}  // namespace
}  // namespace fast_path_test
