// Chunked save states: start states made outside the system, holding CPU
// registers, RAM and picture-processor memory as tagged chunks (a 4-byte tag,
// zero padded; a 32-bit little-endian size; the data). Every chunk is searched
// for on its own, so an entry may hold other chunks, unknown tags, gaps or
// padding anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "nes_core.h"

namespace nes {

// The first required chunk that an entry lacks: its tag and required size.
struct MissingStateField {
  std::string name;
  uint64_t size = 0;

  std::string message() const {
    return "state field " + name + " with size " + std::to_string(size) + " was not found";
  }
};

// The data of the first chunk (lowest offset) whose tag is `tag` (up to four
// ASCII letters) and whose size is exactly `size` with all of its data inside
// the entry; chunks of that tag with another size, or running past the end,
// are passed over.
std::optional<std::span<const uint8_t>> find_state_chunk(std::span<const uint8_t> entry,
                                                         std::string_view tag, uint64_t size);

// The located chunks of an entry, each exactly of its required size.
struct ChunkedState {
  std::span<const uint8_t, 2> pc;
  std::span<const uint8_t, 1> a, x, y, s, p;
  std::span<const uint8_t, RAM_SIZE> ram;
  std::span<const uint8_t, VRAM_SIZE> ntar;
  std::span<const uint8_t, PALETTE_SIZE> pram;
  std::span<const uint8_t, OAM_SIZE> spra;
  std::span<const uint8_t, 4> ppur;
  std::optional<std::span<const uint8_t, 2>> radd, tadd;
  std::optional<std::span<const uint8_t, 1>> xoff;
};

// Finds the required chunks in the order PC, A, X, Y, S, P, RAM, NTAR, PRAM,
// SPRA, PPUR (the first one missing is the answer), then the optional RADD,
// TADD and XOFF.
std::variant<ChunkedState, MissingStateField> locate_chunked_state(std::span<const uint8_t> entry);

// Writes a located state into a console: CPU registers, the picture processor's
// part (Ppu::load_chunked_state), RAM, and cleared stall cycles and controller
// latch. Runs no frame.
void apply_chunked_state(NesCore& core, const ChunkedState& state);

}  // namespace nes
