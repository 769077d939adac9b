// RGB capture: the two capture buffers behind each lane's render scratch,
// switched on once for the environment's life.
#include "internal_defect.h"
#include "korva_vec_env.h"

namespace vec {

void KorvaVecEnv::refresh_rgb_frames(std::span<const uint8_t> selection) {
  // Lets the resets call this unconditionally, whether or not capture is on.
  if (!rgb_capture_enabled) return;
  const size_t n = lanes.size();
  defect_unless(selection.size() >= n && scratch_buffers.size() == n, "RGB refresh: selection of the wrong length");
  for (size_t i = 0; i < n; ++i) {
    if (!selection[i]) continue;
    std::vector<uint8_t>& buffer = scratch_buffers[i];
    defect_unless(buffer.size() >= scratch_size + RGB_FRAME_BYTES, "RGB refresh: scratch buffer without capture");
    // Draws only into the first capture buffer, the one capture_frame hands out.
    lanes[i].core.ppu.render_rgb(buffer.data() + scratch_size, RGB_FRAME_BYTES, 8, 8, VISIBLE_W, VISIBLE_H, true);
  }
}

void KorvaVecEnv::enable_rgb_capture() {
  if (rgb_capture_enabled) return;
  // Must be set before the refresh below, which returns at once while the flag is false.
  rgb_capture_enabled = true;
  // Growing the buffer keeps the render scratch at its front, and the captures begin at
  // scratch_size.
  for (std::vector<uint8_t>& buffer : scratch_buffers) buffer.resize(scratch_size + CAPTURE_BYTES, 0);
  refresh_rgb_frames(all_lanes_mask);
}

// Returns a pointer into the lane's own buffer, which later steps and resets draw over. After a
// step with an even number of frames the newest capture is copied here from the second buffer.
const uint8_t* KorvaVecEnv::capture_frame(size_t lane) const {
  defect_unless(rgb_capture_enabled && lane < scratch_buffers.size() &&
                    scratch_buffers[lane].size() >= scratch_size + RGB_FRAME_BYTES,
                "capture frame of a lane without capture buffers");
  return scratch_buffers[lane].data() + scratch_size;
}

}  // namespace vec
