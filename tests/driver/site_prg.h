// Generated PRG images for the driver tests: the expected game code of the
// hook sites placed at their addresses, everything else a fill byte.
#pragma once

#include <cstdint>
#include <vector>

#include "expected_code.h"

namespace driver_test {

// A PRG image of `length` bytes (16 or 32 KB) holding the expected code at the
// masked indices of the site addresses.
inline std::vector<uint8_t> prg_with_expected_code(size_t length = 32768, uint8_t fill = 0xEA) {
  std::vector<uint8_t> prg(length, fill);
  for (const game::CodeRun& run : game::EXPECTED_CODE_RUNS) {
    for (uint32_t i = 0; i < run.length; ++i) prg[((run.first + i) & 0x7FFF) & (length - 1)] = run.bytes[i];
  }
  return prg;
}

// Places `code` at CPU address `origin` (>= $8000) of a 32 KB image.
inline void place(std::vector<uint8_t>& prg, uint16_t origin, const std::vector<uint8_t>& code) {
  for (size_t i = 0; i < code.size(); ++i) prg[(origin + i) & 0x7FFF] = code[i];
}

inline void set_vector(std::vector<uint8_t>& prg, uint16_t vector_address, uint16_t target) {
  prg[vector_address & 0x7FFF] = target & 0xFF;
  prg[(vector_address + 1) & 0x7FFF] = target >> 8;
}

}  // namespace driver_test
