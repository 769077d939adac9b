// The newest observation slot of a step: max-pool of the step's last two
// frames, and the fused grayscale 84 x 84 path of the common configuration.
#pragma once

#include <cstddef>
#include <cstdint>

#include "env_config.h"
#include "game_machine.h"
#include "resize.h"

namespace vec {

// With `frames_run` >= 2, half 0 becomes the byte-wise max of the two planar
// RGB halves; then the newest slot (the last of the lane's `frame_stack` slots
// in `obs`) is built from half 0: copied, resized, and gray converted when the
// observation is grayscale. Nothing is written when no frame ran.
void maxpool_and_finish(const EnvConfig& config, const AreaResizePlan& plan, uint8_t* half0, size_t half0_len,
                        const uint8_t* half1, size_t half1_len, uint64_t frames_run, uint8_t* obs,
                        size_t obs_len);

// The 84 x 84 gray slot of the fused configuration: only the band below the
// status bar is drawn (through the cached background), its sprites added, and
// the masked rows counted as `crop_fill`.
void render_gray84_fast(uint8_t crop_fill, const game::GameMachine& machine, uint8_t* scratch,
                        size_t scratch_len, uint8_t* slot, size_t slot_len);

}  // namespace vec
