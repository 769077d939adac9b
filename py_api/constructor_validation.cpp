// The constructor's value checks and thread-count rule.
#include "constructor_validation.h"

#include <algorithm>
#include <array>

#include "extra_info.h"
#include "korva_vec_env.h"

namespace pyapi {

namespace {

// Decimal text of a sum of two 64-bit values, which may need 65 bits.
std::string decimal(unsigned __int128 value) {
  // Zero never enters the loop below, so without this case it would come out as an empty string.
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    // The remainder yields the lowest digit first: 120 is collected as "021", which the reverse
    // after the loop turns round.
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// The margin-sum check: the true sum (no wrap-around) must stay below `limit`.
std::optional<std::string> margin_error(const char* names, uint64_t a, uint64_t b, uint64_t limit) {
  // One operand is widened before the addition. Added as plain uint64_t, 2^64 - 1 and 1 would wrap
  // to 0 and pass the limit.
  const unsigned __int128 sum = static_cast<unsigned __int128>(a) + b;
  // A sum equal to `limit` is already refused.
  if (sum < limit) return std::nullopt;
  return std::string(names) + " must be less than " + std::to_string(limit) + ", got " + decimal(sum);
}

}  // namespace

bool has_duplicate_ids(std::span<const uint8_t> ids) {
  // One flag for each value a uint8_t can hold, so any id is a valid index, even one that names no
  // known kind.
  std::array<bool, 256> seen{};
  for (const uint8_t id : ids) {
    if (seen[id]) return true;
    seen[id] = true;
  }
  return false;
}

std::variant<vec::EnvConfig, std::string> validate_constructor_values(const ConstructorValues& v) {
  // The first failing check returns, so the order of these tests decides which message a caller
  // with several bad values gets.
  if (v.num_envs == 0) return std::string("num_envs must be > 0");
  if (v.frame_skip == 0) return std::string("frame_skip must be > 0");
  if (v.frame_stack == 0) return std::string("frame_stack must be > 0");
  if (auto e = margin_error("crop_top + crop_bottom", v.crop_top, v.crop_bottom, vec::VISIBLE_H)) return *e;
  if (auto e = margin_error("crop_left + crop_right", v.crop_left, v.crop_right, vec::VISIBLE_W)) return *e;
  if (v.resize_width == 0 || v.resize_height == 0) return std::string("resize_width and resize_height must be > 0");
  if (v.noop_reset_max < 0) return std::string("noop_reset_max must be non-negative");
  // Written so that NaN fails too; the infinities lie outside the range.
  if (!(v.sticky_action_prob >= 0.0 && v.sticky_action_prob <= 1.0))
    return std::string("sticky_action_prob must be between 0.0 and 1.0");
  // An absent num_threads passes. plan_threads relies on this test when it casts the request to
  // unsigned.
  if (v.num_threads && *v.num_threads <= 0) return std::string("num_threads must be > 0");

  // Both parsers give either a uint8_t code or an error text. Returning the text here is what lets
  // the std::get<uint8_t> calls below succeed without throwing.
  const auto crop_mode = vec::parse_crop_mode(v.crop_mode);
  if (const auto* e = std::get_if<std::string>(&crop_mode)) return *e;
  const auto resize_algorithm = vec::parse_resize_algorithm(v.resize_algorithm);
  if (const auto* e = std::get_if<std::string>(&resize_algorithm)) return *e;

  // Every id is tested for membership before any duplicate test.
  for (const uint8_t id : v.extra_info_ids) {
    if (id >= game::EXTRA_INFO_KINDS) return std::string("extra_info_ids contains an unknown id");
  }
  if (has_duplicate_ids(v.extra_info_ids)) return std::string("extra_info_ids must not contain duplicates");

  vec::EnvConfig config;
  config.num_envs = v.num_envs;
  config.frame_skip = v.frame_skip;
  config.frame_stack = v.frame_stack;
  config.noop_reset_max = v.noop_reset_max;
  config.sticky_action_prob = v.sticky_action_prob;
  config.crop_top = v.crop_top;
  config.crop_bottom = v.crop_bottom;
  config.crop_left = v.crop_left;
  config.crop_right = v.crop_right;
  config.resize_width = v.resize_width;
  config.resize_height = v.resize_height;
  config.crop_fill = v.crop_fill;
  config.resize_algorithm = std::get<uint8_t>(resize_algorithm);
  config.grayscale = v.grayscale;
  config.frame_maxpool = v.frame_maxpool;
  config.crop_mode = std::get<uint8_t>(crop_mode);

  // Every size derived from the arguments must fit in one array before
  // anything is allocated.
  if (auto too_large = config.size_error(vec::extra_info_width_of(v.extra_info_ids))) return *too_large;
  return config;
}

ThreadPlan plan_threads(uint64_t num_envs, std::optional<int64_t> requested, uint64_t cpus,
                        uint64_t shared_pool_workers) {
  ThreadPlan plan;
  if (requested) {
    // A negative request would turn into a huge count here and drop out of the minimum, hence the
    // precondition of at least 1.
    const uint64_t k = static_cast<uint64_t>(*requested);
    // With 8 environments, a request of 6 and 4 CPUs this gives 4. The outer max keeps one thread
    // even if a count is 0.
    plan.thread_count = std::max<uint64_t>(1, std::min({num_envs, k, cpus}));
    plan.min_parallel_lanes = 2;
    // A request that ends up as one thread, such as 8 threads for a single environment, gets no
    // pool of its own.
    plan.dedicated_pool = plan.thread_count >= 2;
  } else {
    // 16 environments on a shared pool of 6 workers give 6; `cpus` plays no part in this branch.
    plan.thread_count = std::max<uint64_t>(1, std::min(num_envs, shared_pool_workers));
    plan.min_parallel_lanes = 4;
    plan.dedicated_pool = false;
  }
  return plan;
}

}  // namespace pyapi
