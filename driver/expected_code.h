// The game code expected at the fast-path hook sites.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace game {

struct CodeRun {
  uint16_t first;   // CPU address of the first byte
  uint16_t length;  // bytes in the run
  const uint8_t* bytes;
};

// Runs of consecutive CPU addresses, in address order.
extern const std::array<CodeRun, 10> EXPECTED_CODE_RUNS;

// The expected byte at a CPU address inside one of the runs (0 outside them).
uint8_t expected_code_byte(uint16_t address);

}  // namespace game
