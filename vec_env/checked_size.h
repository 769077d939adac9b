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
#include <string>

#include "internal_defect.h"

namespace vec {

// The largest byte count of one array: the largest difference of two pointers
// into it (the largest size NumPy gives an array).
inline constexpr uint64_t MAX_ARRAY_BYTES = static_cast<uint64_t>(PTRDIFF_MAX);

// Forms a + b into `sum`; false when it exceeds MAX_ARRAY_BYTES.
inline bool sum_fits(uint64_t a, uint64_t b, uint64_t& sum) {
  return !__builtin_add_overflow(a, b, &sum) && sum <= MAX_ARRAY_BYTES;
}

// Forms the product of `factors` into `product`; false when it exceeds
// MAX_ARRAY_BYTES. A factor of 0 makes the product 0 whatever the others are.
inline bool product_fits(std::initializer_list<uint64_t> factors, uint64_t& product) {
  product = 1;
  bool fits = true;
  bool zero = false;
  for (const uint64_t f : factors) {
    zero = zero || f == 0;
    fits = fits && !__builtin_mul_overflow(product, f, &product) && product <= MAX_ARRAY_BYTES;
  }
  if (zero) product = 0;
  return zero || fits;
}

// The same as values: nothing when the result does not fit.
inline std::optional<uint64_t> size_sum(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  if (!sum_fits(a, b, sum)) return std::nullopt;
  return sum;
}
inline std::optional<uint64_t> size_product(std::initializer_list<uint64_t> factors) {
  uint64_t product = 0;
  if (!product_fits(factors, product)) return std::nullopt;
  return product;
}

// A product where the configuration guarantees that it fits (it was checked
// when the environment was built); one that does not is an internal defect.
inline uint64_t checked_product(std::initializer_list<uint64_t> factors, const char* what) {
  uint64_t product = 0;
  if (!product_fits(factors, product)) {
    internal_defect(std::string(what) + ": size outside the checked configuration");
  }
  return product;
}

}  // namespace vec
