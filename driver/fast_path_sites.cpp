// The check of a PRG image against the expected code of the hook sites.
#include "fast_path_sites.h"

#include "expected_code.h"

namespace game {

namespace {

bool range_matches(const CodeRange& range, const uint8_t* prg, size_t prg_len, uint64_t prg_mask) {
  // The counter is wider than 16 bits so that a range ending at $FFFF would still terminate.
  for (uint32_t address = range.first; address <= range.last; ++address) {
    // With a prg_mask of 0x3FFF, $E3F0 becomes 0x63F0 and then index 0x23F0.
    const uint64_t index = (address & 0x7FFF) & prg_mask;
    if (index >= prg_len) return false;
    if (prg[index] != expected_code_byte(static_cast<uint16_t>(address))) return false;
  }
  return true;
}

}  // namespace

void validate_fast_path_sites(std::array<bool, FAST_PATH_COUNT>& flags, const uint8_t* prg,
                              size_t prg_len, uint64_t prg_mask) {
  for (const FastPathSite& site : FAST_PATH_SITES) {
    bool ok = true;
    for (size_t r = 0; r < site.range_count && ok; ++r) {
      ok = range_matches(site.ranges[r], prg, prg_len, prg_mask);
    }
    // Written on failure too, so a flag left true by an earlier image is cleared.
    flags[site.index] = ok;
  }
}

}  // namespace game
