// Internal defects: broken invariants that only a bug in this library can cause
// (a slice shorter than a lane needs, vectors of the wrong length, an id that
// escaped validation). They are thrown as one exception type of our own, so the
// C++ tests can see them and the binding can decide what a defect does.
#pragma once

#include <string>

namespace vec {

struct InternalDefect {
  std::string message;
};

[[noreturn]] inline void internal_defect(std::string message) { throw InternalDefect{std::move(message)}; }

// Throws an InternalDefect with `message` unless `ok` holds.
inline void defect_unless(bool ok, const char* message) {
  if (!ok) internal_defect(message);
}

}  // namespace vec
