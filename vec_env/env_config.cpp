// Sizes derived from the configuration and the constructor's text mappings.
#include "env_config.h"

namespace vec {

// The order of the tests matters: max-pooling needs its two RGB halves even for grayscale output
// or when no resize follows. In mask mode a frame is 240 x 224 = 53,760 pixels, so max-pooling
// takes 322,560 bytes and a plain grayscale resize 53,760.
uint64_t EnvConfig::scratch_size() const {
  const uint64_t frame = source_width() * source_height();
  if (frame_maxpool) return 6 * frame;  // two planar RGB source frames
  // A size of 0 also steers step_lane_with, which then renders into the newest slot and skips the
  // resize.
  if (!resize_needed()) return 0;       // drawn straight into the slot
  return grayscale ? frame : 3 * frame;
}

bool EnvConfig::fused_gray84() const {
  return grayscale && crop_mode == CROP_MODE_MASK && crop_top == 32 && crop_bottom == 0 && crop_left == 0 &&
         crop_right == 0 && resize_algorithm == RESIZE_AREA && resize_width == 84 && resize_height == 84;
}

// The match is exact and case-sensitive; the alternative held by the variant tells a code from a
// refusal.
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
