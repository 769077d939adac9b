// Extra game variables beyond the ten game values: the descriptor table and
// the reader that decodes a chosen list of them from a lane's RAM.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "nes_core.h"

namespace game {

// Element types the values are declared with (values are always delivered as
// signed 64-bit integers).
enum ExtraInfoDtype : uint8_t {
  EXTRA_INFO_BOOL = 0,
  EXTRA_INFO_INT8 = 1,
  EXTRA_INFO_INT16 = 2,
  EXTRA_INFO_INT32 = 3,
};

struct ExtraInfoDescriptor {
  uint8_t id;
  const char* name;
  const char* enum_type;  // nullptr when the values belong to no enumeration
  uint64_t count;         // values per row: 1, or 6 for the enemy slots
  uint8_t dtype;          // an ExtraInfoDtype
};

constexpr size_t EXTRA_INFO_KINDS = 27;
constexpr size_t ENEMY_SLOTS = 6;

// One row per id, in id order.
extern const std::array<ExtraInfoDescriptor, EXTRA_INFO_KINDS> EXTRA_INFO_DESCRIPTORS;

// "bool", "int8", "int16" or "int32".
const char* extra_info_dtype_name(uint8_t dtype);

// Writes the values of ids[0..id_count) into out[0..out_len), each id's values
// at the next positions. Writes nothing when the list is empty, holds an id
// outside the table, or its counts do not add up to out_len.
void read_extra_info(const std::array<uint8_t, nes::RAM_SIZE>& ram, const uint8_t* ids,
                     size_t id_count, int64_t* out, size_t out_len);

}  // namespace game
