// Sizes derived from the configuration and the constructor's text mappings.
#include "env_config.h"

#include "checked_size.h"

namespace vec {

namespace {

// Both scratch_size() and size_error() get their figure here, so the size checked at construction
// is the size used later. Max-pool is tested first because it needs its two frames even when no
// resize follows, and they are RGB even for grayscale output: a full 240 x 224 source gives 6 x
// 53,760 = 322,560 bytes.
bool scratch_fits(const EnvConfig& c, uint64_t& size) {
  const uint64_t frame = c.source_width() * c.source_height();  // at most 240 x 224
  if (c.frame_maxpool) return product_fits({6, frame}, size);    // two planar RGB source frames
  if (!c.resize_needed()) {                                      // drawn straight into the slot
    size = 0;
    return true;
  }
  // One source frame in the output's own plane count, waiting to be resized: 53,760 bytes for a
  // full gray frame, 161,280 for RGB.
  return product_fits({c.planes(), frame}, size);
}

std::string argument(const char* name, uint64_t value) {
  return std::string(name) + " (" + std::to_string(value) + ")";
}

std::string too_large(const char* what, const std::string& factors) {
  return std::string(what) + " of " + factors + " bytes does not fit in an array (at most " +
         std::to_string(MAX_ARRAY_BYTES) + " bytes)";
}

}  // namespace

// With the defaults, 1 x 84 x 84 = 7,056 bytes; a stack of 4 makes lane_obs_len() 28,224.
uint64_t EnvConfig::slot_bytes() const {
  return checked_product({planes(), resize_height, resize_width}, "observation slot");
}

uint64_t EnvConfig::stack_planes() const { return checked_product({frame_stack, planes()}, "observation stack"); }

uint64_t EnvConfig::lane_obs_len() const {
  return checked_product({frame_stack, planes(), resize_height, resize_width}, "lane observation");
}

// The inner length is checked before it becomes a factor, so a wrapped value can't slip into this
// product.
uint64_t EnvConfig::obs_array_len() const { return checked_product({num_envs, lane_obs_len()}, "observation array"); }

uint64_t EnvConfig::scratch_size() const {
  uint64_t size = 0;
  if (!scratch_fits(*this, size)) internal_defect("render scratch: size outside the checked configuration");
  return size;
}

// Works with the fitting helpers rather than the members above, since those treat an oversized
// product as an internal defect and here it is an ordinary refusal. A zero factor makes a product
// 0, which fits, so zero counts are not refused here.
std::optional<std::string> EnvConfig::size_error(uint64_t extra_info_width) const {
  const std::string stack = argument("frame_stack", frame_stack) + " x " + std::to_string(planes()) +
                            (planes() == 1 ? " plane x " : " planes x ") + argument("resize_height", resize_height) +
                            " x " + argument("resize_width", resize_width);
  uint64_t lane = 0;
  if (!product_fits({frame_stack, planes(), resize_height, resize_width}, lane)) {
    return too_large("one lane's observation", stack);
  }
  const std::string lanes = argument("num_envs", num_envs);
  // `lane` has already passed its own check, so a failure here comes from num_envs multiplying it.
  if (!size_product({num_envs, lane})) return too_large("the observation array", lanes + " x " + stack);
  if (!size_product({num_envs, RGB_FRAME_BYTES})) {
    return too_large("the colour frame array", lanes + " x " + std::to_string(VISIBLE_H) + " x " +
                                                   std::to_string(VISIBLE_W) + " x 3");
  }
  if (!size_product({num_envs, RAM_BYTES})) {
    return too_large("the RAM array", lanes + " x " + std::to_string(RAM_BYTES));
  }
  uint64_t scratch = 0;
  // The capture buffers follow the scratch area, so their sum must fit too; the || forms it only
  // once `scratch` holds a valid size.
  if (!scratch_fits(*this, scratch) || !size_sum(scratch, CAPTURE_BYTES)) {
    return too_large("one lane's render scratch", "the scratch and its two capture buffers");
  }
  if (!size_product({num_envs, extra_info_width, EXTRA_INFO_VALUE_BYTES})) {
    return too_large("the extra-info array", lanes + " x " + std::to_string(extra_info_width) +
                                                 " extra_info_ids columns x " +
                                                 std::to_string(EXTRA_INFO_VALUE_BYTES));
  }
  return std::nullopt;
}

// Masking 32 of 224 rows ends exactly on an output row: row 12 starts at source row 12 x 224 / 84
// = 32, so rows 0 to 11 are wholly masked. frame_maxpool and crop_fill are not tested.
bool EnvConfig::fused_gray84() const {
  return grayscale && crop_mode == CROP_MODE_MASK && crop_top == 32 && crop_bottom == 0 && crop_left == 0 &&
         crop_right == 0 && resize_algorithm == RESIZE_AREA && resize_width == 84 && resize_height == 84;
}

// The match is exact and case-sensitive; callers tell a code from a refusal by the alternative
// held.
std::variant<uint8_t, std::string> parse_crop_mode(std::string_view text) {
  if (text == "remove") return CROP_MODE_REMOVE;
  if (text == "mask") return CROP_MODE_MASK;
  return std::string("crop_mode must be 'remove' or 'mask'");
}

std::variant<uint8_t, std::string> parse_resize_algorithm(std::string_view text) {
  if (text == "area") return RESIZE_AREA;
  if (text == "nearest") return RESIZE_NEAREST;
  if (text == "bilinear") return RESIZE_BILINEAR;
  return std::string("resize_algorithm must be one of: nearest, bilinear, area");
}

std::string thread_pool_error(std::string_view pool_error) {
  return "the worker thread pool could not be created: " + std::string(pool_error);
}

}  // namespace vec
