// The constructor's arguments once converted, the checks that run over them
// before anything is built, and the thread-count rule. No Python here: the
// constructor converts its arguments into ConstructorValues first, then asks
// these functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "env_config.h"

namespace pyapi {

// The 22 constructor arguments in native form, in signature order, with the
// signature's defaults. An absent sequence is an empty list.
struct ConstructorValues {
  std::string rom_path;
  uint64_t num_envs = 0;
  uint64_t frame_skip = 4;
  bool grayscale = true;
  uint64_t frame_stack = 4;
  uint64_t crop_top = 0;
  uint64_t crop_bottom = 0;
  uint64_t resize_width = 84;
  uint64_t resize_height = 84;
  std::vector<std::vector<uint8_t>> state_catalog_data;
  std::vector<std::string> state_catalog_names;
  uint64_t seed = 0;
  bool frame_maxpool = false;
  int64_t noop_reset_max = 0;
  double sticky_action_prob = 0.0;
  uint64_t crop_left = 0;
  uint64_t crop_right = 0;
  std::string crop_mode = "remove";
  uint8_t crop_fill = 0;
  std::string resize_algorithm = "area";
  std::optional<int64_t> num_threads;
  std::vector<uint8_t> extra_info_ids;
};

// True as soon as an id occurs for the second time.
bool has_duplicate_ids(std::span<const uint8_t> ids);

// Runs the value checks in their fixed order, then the check that every size
// derived from them fits in one array, and gives the text of the first one
// that fails (a ValueError), or the configuration they describe: every
// field filled from the values except thread_count and min_parallel_lanes,
// which the thread-count rule decides.
std::variant<vec::EnvConfig, std::string> validate_constructor_values(const ConstructorValues& values);

// The thread-count decision: how many workers lane work may use, from which
// lane count it goes parallel, and whether the environment gets a dedicated
// pool of exactly thread_count workers.
struct ThreadPlan {
  uint64_t thread_count = 1;
  uint64_t min_parallel_lanes = 4;
  bool dedicated_pool = false;
};

// `requested` is the constructor's num_threads (already checked to be >= 1
// when present), `cpus` the process's available CPU count (1 when unknown),
// `shared_pool_workers` the worker count of the process-wide pool. The CPU
// count caps only an explicit request; the shared pool's size caps only the
// default.
ThreadPlan plan_threads(uint64_t num_envs, std::optional<int64_t> requested, uint64_t cpus,
                        uint64_t shared_pool_workers);

}  // namespace pyapi
