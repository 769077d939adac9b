// Building a dedicated worker pool.
#include "worker_pool.h"

#include <exception>

namespace vec {

// Creates and initialises the arena inside one try block, so a standard exception from either step
// comes back as its text.
std::variant<WorkerPool, std::string> WorkerPool::dedicated(size_t threads) {
  try {
    WorkerPool pool;
    pool.arena = std::make_unique<oneapi::tbb::task_arena>(static_cast<int>(threads));
    pool.arena->initialize();
    return pool;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace vec
