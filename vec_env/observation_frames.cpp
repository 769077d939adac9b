// Drawing a lane's current frame for an observation slot (mask and remove crop
// modes, gray and planar RGB) and the reset refill of every slot.
#include "observation_frames.h"

#include <algorithm>
#include <cstring>

#include "checked_size.h"
#include "internal_defect.h"
#include "slot_paths.h"
#include "worker_pool.h"

namespace vec {

namespace {

// Picture column and row of the visible frame's top-left corner. Crop amounts count from this
// corner, not from the picture's edge, so frame row 32 is picture row 40.
constexpr uint32_t STANDARD_X0 = 8;
constexpr uint32_t STANDARD_Y0 = 8;

// The window of the source frame: the visible frame in mask mode, the crop
// window in remove mode.
struct Window {
  // The braced returns in source_window fill these by position, row before column, so reordering
  // the fields would silently swap the origin.
  uint32_t y0, x0, width, height;
};

// Mask mode ignores the crop amounts here because the margins are painted over after drawing.
// Remove mode moves the origin instead: a crop_top of 32 starts the window at picture row 40.
Window source_window(const EnvConfig& config) {
  if (config.crop_mode == CROP_MODE_MASK) return {STANDARD_Y0, STANDARD_X0, VISIBLE_W, VISIBLE_H};
  return {static_cast<uint32_t>(STANDARD_Y0 + config.crop_top), static_cast<uint32_t>(STANDARD_X0 + config.crop_left),
          static_cast<uint32_t>(config.crop_width()), static_cast<uint32_t>(config.crop_height())};
}

// Draws three tightly packed planes without consulting `grayscale`, so plane k starts at k * width
// * height.
void render_rgb_source(const EnvConfig& config, const nes::Ppu& ppu, uint8_t* dst, size_t dst_len) {
  const Window w = source_window(config);
  const size_t plane = size_t{w.width} * w.height;
  defect_unless(dst_len >= 3 * plane, "RGB source frame: destination shorter than three planes");
  ppu.render_rgb(dst, dst_len, w.y0, w.x0, w.width, w.height, true);
  // The fill has to follow the render, which writes the margins too. In remove mode the window
  // already excludes them, and a fill would erase wanted pixels.
  if (config.crop_mode == CROP_MODE_MASK) {
    for (size_t k = 0; k < 3; ++k) fill_crop_mask(config, dst, dst_len, k * plane);
  }
}

}  // namespace

void render_observation_frame(const EnvConfig& config, const nes::Ppu& ppu, uint8_t* dst, size_t dst_len) {
  if (!config.grayscale) {
    render_rgb_source(config, ppu, dst, dst_len);
    return;
  }
  const Window w = source_window(config);
  defect_unless(dst_len >= size_t{w.width} * w.height, "render_observation_frame: destination shorter than the frame");
  ppu.render_gray(dst, dst_len, w.y0, w.x0, w.width, w.height);
  if (config.crop_mode == CROP_MODE_MASK) fill_crop_mask(config, dst, dst_len, 0);
}

// maxpool_and_finish takes the byte-wise max in RGB and converts to gray afterwards, so its halves
// need all three planes even for a gray configuration.
void render_rgb_scratch(const EnvConfig& config, const nes::Ppu& ppu, uint8_t* dst, size_t dst_len) {
  render_rgb_source(config, ppu, dst, dst_len);
}

void fill_crop_mask(const EnvConfig& config, uint8_t* buf, size_t buf_len, size_t plane_offset) {
  const size_t width = config.source_width(), height = config.source_height();
  // The offset is compared first so that the unsigned subtraction cannot wrap.
  defect_unless(plane_offset <= buf_len && buf_len - plane_offset >= width * height,
                "fill_crop_mask: plane outside the buffer");
  uint8_t* plane = buf + plane_offset;
  const uint8_t fill = config.crop_fill;
  // Each far margin is limited to what the near one leaves, so the two never overlap and the
  // unsigned differences below cannot wrap. With height 224, top 200 and bottom 50, bottom becomes
  // 24 and no middle rows remain.
  const size_t top = std::min<size_t>(config.crop_top, height);
  const size_t bottom = std::min<size_t>(config.crop_bottom, height - top);
  const size_t left = std::min<size_t>(config.crop_left, width);
  const size_t right = std::min<size_t>(config.crop_right, width - left);
  std::memset(plane, fill, top * width);
  std::memset(plane + (height - bottom) * width, fill, bottom * width);
  if (left == 0 && right == 0) return;
  // The top and bottom rows are already filled across their full width, so only the rows between
  // them need side margins.
  for (size_t y = top; y < height - bottom; ++y) {
    uint8_t* row = plane + y * width;
    std::memset(row, fill, left);
    std::memset(row + width - right, fill, right);
  }
}

void draw_current_slot(const EnvConfig& config, const AreaResizePlan& plan, const game::GameMachine& machine,
                       uint8_t* scratch, size_t scratch_len, uint8_t* slot, size_t slot_len) {
  defect_unless(slot_len >= config.slot_bytes(), "draw_current_slot: slot shorter than the observation slot");
  // This path does its own drawing, masking and reduction to 84 x 84, so neither the plan nor the
  // general renderer is used.
  if (config.fused_gray84()) {
    render_gray84_fast(config.crop_fill, machine, scratch, scratch_len, slot, slot_len);
    return;
  }
  const nes::Ppu& ppu = machine.core.ppu;
  // Source and slot sizes agree here, so the frame is drawn in place and the scratch is left
  // untouched.
  if (!config.resize_needed()) {
    render_observation_frame(config, ppu, slot, slot_len);
    return;
  }
  // Bytes of the whole source frame: 240 x 224 takes 53,760 in gray and three times that in RGB.
  const size_t frame = config.planes() * config.source_width() * config.source_height();
  defect_unless(scratch_len >= frame, "draw_current_slot: render scratch shorter than the source frame");
  render_observation_frame(config, ppu, scratch, frame);
  resize_frame(config.resize_algorithm, config.grayscale, plan, scratch, frame, slot, slot_len);
}

// Each lane writes only its own scratch and its own lane_len bytes of `obs`, which lets the ranges
// run on several threads.
void fill_reset_observations(const EnvConfig& config, const AreaResizePlan& plan,
                             std::span<const game::GameMachine> lanes,
                             std::span<std::vector<uint8_t>> scratch_buffers, std::span<uint8_t> obs,
                             std::span<const uint8_t> reset_mask, bool parallel) {
  const size_t n = lanes.size();
  const size_t lane_len = config.lane_obs_len();
  const size_t slot_bytes = config.slot_bytes();
  const size_t scratch_size = config.scratch_size();
  defect_unless(scratch_buffers.size() == n && reset_mask.size() == n,
                "fill_reset_observations: lane, scratch and mask counts differ");
  defect_unless(obs.size() == checked_product({n, lane_len}, "reset observations"),
                "fill_reset_observations: observation length is not lanes x frame stack");
  // Slot 0 is drawn unconditionally below, so an empty stack would write past the lane's
  // zero-length share.
  defect_unless(config.frame_stack >= 1, "fill_reset_observations: no frame-stack slot");
  for_lane_ranges(n, parallel, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      // Unselected lanes keep their observation bytes; any non-zero mask byte selects.
      if (reset_mask[i] == 0) continue;
      std::vector<uint8_t>& scratch = scratch_buffers[i];
      defect_unless(scratch.size() >= scratch_size, "fill_reset_observations: lane scratch shorter than scratch_size");
      uint8_t* lane_obs = obs.data() + i * lane_len;
      // Drawing is a pure function of the lane's state (a repeated fused draw
      // only hits the band cache the first one filled), so every later slot is
      // a copy of slot 0.
      draw_current_slot(config, plan, lanes[i], scratch.data(), scratch_size, lane_obs, slot_bytes);
      for (size_t s = 1; s < config.frame_stack; ++s) std::memcpy(lane_obs + s * slot_bytes, lane_obs, slot_bytes);
    }
  });
}

}  // namespace vec
