// The fixed configuration of an environment, the sizes derived from it, and the
// two text-to-code mappings of the constructor's string arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vec {

constexpr uint8_t CROP_MODE_REMOVE = 0;
constexpr uint8_t CROP_MODE_MASK = 1;
constexpr uint8_t RESIZE_AREA = 0;
constexpr uint8_t RESIZE_NEAREST = 1;
constexpr uint8_t RESIZE_BILINEAR = 2;

constexpr size_t VISIBLE_W = 240;
constexpr size_t VISIBLE_H = 224;
constexpr size_t GRAY_FRAME_BYTES = VISIBLE_W * VISIBLE_H;  // 53,760
constexpr size_t RGB_FRAME_BYTES = 3 * GRAY_FRAME_BYTES;    // 161,280
constexpr size_t CAPTURE_BYTES = 2 * RGB_FRAME_BYTES;       // the two capture buffers
constexpr size_t RAM_BYTES = 2048;
constexpr size_t EXTRA_INFO_VALUE_BYTES = 8;  // each extra-info value is a signed 64-bit integer

struct EnvConfig {
  uint64_t num_envs = 1;
  uint64_t thread_count = 1;
  uint64_t min_parallel_lanes = 4;
  uint64_t frame_skip = 4;
  uint64_t frame_stack = 4;
  int64_t noop_reset_max = 0;
  double sticky_action_prob = 0.0;
  uint64_t crop_top = 0, crop_bottom = 0, crop_left = 0, crop_right = 0;
  uint64_t resize_width = 84, resize_height = 84;
  uint8_t crop_fill = 0;
  uint8_t resize_algorithm = RESIZE_AREA;
  bool grayscale = true;
  bool frame_maxpool = false;
  uint8_t crop_mode = CROP_MODE_REMOVE;

  // The crop window of the visible frame.
  uint64_t crop_width() const { return VISIBLE_W - crop_left - crop_right; }
  uint64_t crop_height() const { return VISIBLE_H - crop_top - crop_bottom; }
  // The frame that is drawn before any resize: the whole visible frame in mask
  // mode, the crop window in remove mode.
  uint64_t source_width() const { return crop_mode == CROP_MODE_MASK ? VISIBLE_W : crop_width(); }
  uint64_t source_height() const { return crop_mode == CROP_MODE_MASK ? VISIBLE_H : crop_height(); }
  uint64_t planes() const { return grayscale ? 1 : 3; }
  // The observation sizes (checked: size_error() found them to fit when the
  // environment was built, so they never wrap).
  uint64_t slot_bytes() const;
  // Planes of one lane's frame stack: the second length of the observation shape.
  uint64_t stack_planes() const;
  uint64_t lane_obs_len() const;
  // Bytes of the whole observation array.
  uint64_t obs_array_len() const;
  bool resize_needed() const {
    return resize_width != source_width() || resize_height != source_height();
  }
  // Bytes of each lane's render scratch area (before the capture buffers).
  uint64_t scratch_size() const;
  // The first size derived from the configuration that does not fit in one
  // array (MAX_ARRAY_BYTES) as a refusal text naming the arguments it comes
  // from, or nothing when every one fits: one lane's observation, the whole
  // observation array, the colour frame and RAM arrays, one lane's scratch
  // with its capture buffers, and the extra-info array of `extra_info_width`
  // columns. The shape queries report these element counts.
  std::optional<std::string> size_error(uint64_t extra_info_width) const;
  // The fused grayscale 84 x 84 configuration (mask mode, only the status bar's
  // 32 rows masked, area resize).
  bool fused_gray84() const;
  // Whether a loop over `lanes` lanes runs on several threads.
  bool parallel_for_lanes(uint64_t lanes) const { return thread_count >= 2 && lanes >= min_parallel_lanes; }
};

// "remove" -> 0, "mask" -> 1; anything else is the refusal text.
std::variant<uint8_t, std::string> parse_crop_mode(std::string_view text);
// "area" -> 0, "nearest" -> 1, "bilinear" -> 2; anything else is the refusal text.
std::variant<uint8_t, std::string> parse_resize_algorithm(std::string_view text);

// The text of a dedicated pool that could not be built, from the pool's own
// description of the error.
std::string thread_pool_error(std::string_view pool_error);

}  // namespace vec
