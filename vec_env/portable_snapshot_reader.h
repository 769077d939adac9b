// The cursor over a portable snapshot's envelope: the portable record reader's
// mechanism and order of checks (length overflow, then truncation, then the
// field's own test), with texts that begin "portable snapshot".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "portable_state_reader.h"

namespace vec {

struct PortableSnapshotReader {
  nes::PortableStateReader cursor;

  explicit PortableSnapshotReader(std::span<const uint8_t> data) : cursor(data, "portable snapshot") {}

  nes::PortableRead<uint8_t> read_u8(std::string_view name) { return cursor.read_u8(name); }
  // The envelope's two little-endian uint32 fields (observation and machine lengths).
  nes::PortableRead<uint32_t> read_u32(std::string_view name) { return cursor.read_u32(name); }
  nes::PortableRead<uint64_t> read_u64(std::string_view name) { return cursor.read_u64(name); }
  nes::PortableRead<std::span<const uint8_t>> read_bytes(size_t n, std::string_view name) {
    return cursor.read_bytes(n, name);
  }
  nes::PortableRead<bool> expect_magic(const uint8_t (&expected)[8], std::string_view name) {
    return cursor.expect_magic(expected, name);
  }
  // Empty text when every byte was read, else "portable snapshot has {} trailing bytes".
  std::string finish() const { return cursor.finish(); }
  size_t pos() const { return cursor.pos; }
};

}  // namespace vec
