// The environment's worker pool: either a dedicated oneTBB arena of its own
// workers, or the process-wide default arena. Running a body on it blocks the
// caller until the body is done; the body's parallel loops (for_lane_ranges)
// split the lanes over the workers of the arena they run in.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace vec {

struct WorkerPool {
  std::unique_ptr<oneapi::tbb::task_arena> arena;  // null: the process-wide pool

  // A dedicated pool of `threads` workers, initialised at once, or the error
  // text of the pool library.
  static std::variant<WorkerPool, std::string> dedicated(size_t threads);

  bool is_dedicated() const { return arena != nullptr; }

  // Runs `body` and returns when it is done: on a worker of the dedicated pool
  // when there is one (the caller waits), else on the calling thread.
  template <class Body>
  void run(Body&& body) const {
    if (arena) {
      arena->execute(body);
    } else {
      body();
    }
  }
};

// Calls body(begin, end) over contiguous ranges of [0, count): in parallel in
// the current arena when `parallel`, else once over the whole range.
template <class Body>
void for_lane_ranges(size_t count, bool parallel, const Body& body) {
  if (!parallel || count < 2) {
    if (count > 0) body(size_t{0}, count);
    return;
  }
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<size_t>(0, count, 1),
                            [&](const oneapi::tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
}

}  // namespace vec
