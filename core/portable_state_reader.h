// A cursor over a borrowed byte sequence that reads the packed little-endian
// fields of a portable record. Every read takes the field's portable name for
// its error text; a failed read leaves the position where it was. Error texts
// begin with the reader's prefix, "portable state" unless another record's
// reader (the snapshot envelope's) names its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace nes {

// The value of one read, or the text of its refusal (error non-empty).
template <class T>
struct PortableRead {
  T value{};
  std::string error;
  bool ok() const { return error.empty(); }
};

struct PortableStateReader {
  const uint8_t* bytes = nullptr;
  size_t len = 0;
  size_t pos = 0;
  std::string_view prefix = "portable state";

  explicit PortableStateReader(std::span<const uint8_t> data) : bytes(data.data()), len(data.size()) {}
  PortableStateReader(std::span<const uint8_t> data, std::string_view text_prefix)
      : bytes(data.data()), len(data.size()), prefix(text_prefix) {}

  PortableRead<uint8_t> read_u8(std::string_view name) { return read_le<uint8_t>(name); }
  PortableRead<uint16_t> read_u16(std::string_view name) { return read_le<uint16_t>(name); }
  PortableRead<uint32_t> read_u32(std::string_view name) { return read_le<uint32_t>(name); }
  PortableRead<uint64_t> read_u64(std::string_view name) { return read_le<uint64_t>(name); }

  // A view of the next n bytes.
  PortableRead<std::span<const uint8_t>> read_bytes(size_t n, std::string_view name) {
    PortableRead<std::span<const uint8_t>> r;
    r.error = take(n, name);
    if (r.ok()) r.value = std::span<const uint8_t>(bytes + pos - n, n);
    return r;
  }

  // Reads 8 bytes and compares all of them with `expected`.
  PortableRead<bool> expect_magic(const uint8_t (&expected)[8], std::string_view name) {
    PortableRead<bool> r;
    r.error = take(8, name);
    if (!r.ok()) return r;
    const uint8_t* got = bytes + pos - 8;
    for (size_t i = 0; i < 8; ++i) {
      if (got[i] != expected[i]) {
        r.error = std::string(prefix) + " has invalid " + std::string(name);
        return r;
      }
    }
    r.value = true;
    return r;
  }

  // One byte that must be 0 or 1.
  PortableRead<bool> read_bool(std::string_view name) {
    PortableRead<bool> r;
    const PortableRead<uint8_t> b = read_u8(name);
    if (!b.ok()) {
      r.error = b.error;
    } else if (b.value > 1) {
      r.error = std::string(prefix) + " " + std::string(name) + " has invalid boolean " +
                std::to_string(b.value);
    } else {
      r.value = b.value == 1;
    }
    return r;
  }

  // Empty text when every byte was read.
  std::string finish() const {
    if (pos < len) return std::string(prefix) + " has " + std::to_string(len - pos) + " trailing bytes";
    return {};
  }

 private:
  // Checks that `width` more bytes are there and moves past them; returns the
  // refusal text, empty on success.
  std::string take(size_t width, std::string_view name) {
    if (width > std::numeric_limits<size_t>::max() - pos) {
      return std::string(prefix) + " " + std::string(name) + " length overflow";
    }
    if (pos + width > len) {
      const size_t have = len > pos ? len - pos : 0;
      return std::string(prefix) + " is truncated at " + std::string(name) + ": need " + std::to_string(width) +
             " bytes, have " + std::to_string(have);
    }
    pos += width;
    return {};
  }

  template <class T>
  PortableRead<T> read_le(std::string_view name) {
    PortableRead<T> r;
    r.error = take(sizeof(T), name);
    if (!r.ok()) return r;
    const uint8_t* p = bytes + pos - sizeof(T);
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    r.value = static_cast<T>(v);
    return r;
  }
};

}  // namespace nes
