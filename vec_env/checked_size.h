// Size arithmetic that cannot wrap. Every size of an array or buffer that is
// derived from the caller's numbers (the configuration's observation, frame
// and scratch sizes, the element counts of the shape queries, the byte span of
// an array argument) is formed here, and refused once it passes the largest
// size one array can have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "internal_defect.h"

namespace vec {

// The largest byte count of one array: the largest difference of two pointers
// into it (the largest size NumPy gives an array).
inline constexpr uint64_t MAX_ARRAY_BYTES = static_cast<uint64_t>(PTRDIFF_MAX);

// a + b, or nothing when the sum exceeds MAX_ARRAY_BYTES.
inline std::optional<uint64_t> size_sum(uint64_t a, uint64_t b) {
  uint64_t s = 0;
  if (__builtin_add_overflow(a, b, &s) || s > MAX_ARRAY_BYTES) return std::nullopt;
  return s;
}

// The product of `factors`, or nothing when it exceeds MAX_ARRAY_BYTES. A
// factor of 0 makes the product 0 whatever the others are.
inline std::optional<uint64_t> size_product(std::initializer_list<uint64_t> factors) {
  for (const uint64_t f : factors) {
    if (f == 0) return uint64_t{0};
  }
  uint64_t p = 1;
  for (const uint64_t f : factors) {
    if (__builtin_mul_overflow(p, f, &p) || p > MAX_ARRAY_BYTES) return std::nullopt;
  }
  return p;
}

// The size where the configuration guarantees that it fits (it was checked
// when the environment was built); a size that does not is an internal defect.
inline uint64_t checked_size(std::optional<uint64_t> size, const char* what) {
  if (!size) internal_defect(std::string(what) + ": size outside the checked configuration");
  return *size;
}

}  // namespace vec
