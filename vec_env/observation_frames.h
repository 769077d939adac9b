// Drawing a lane's current frame for an observation slot in each crop and
// colour mode, and filling every slot of freshly reset lanes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "env_config.h"
#include "game_machine.h"
#include "nes_core.h"
#include "resize.h"

namespace vec {

// The source frame (gray plane or planar RGB, by `grayscale`) of the current
// state: the whole visible frame with the margins filled in mask mode, the
// crop window in remove mode.
void render_observation_frame(const EnvConfig& config, const nes::Ppu& ppu, uint8_t* dst, size_t dst_len);
// The same in planar RGB whatever `grayscale` says (the max-pool halves).
void render_rgb_scratch(const EnvConfig& config, const nes::Ppu& ppu, uint8_t* dst, size_t dst_len);
// Overwrites the crop margins of one plane (at `plane_offset` in `buf`) with crop_fill.
void fill_crop_mask(const EnvConfig& config, uint8_t* buf, size_t buf_len, size_t plane_offset);

// Draws one slot of a lane's current frame by the slot rule without its
// max-pool branch: fused path, straight into the slot, or into the scratch and
// resized.
void draw_current_slot(const EnvConfig& config, const AreaResizePlan& plan, const game::GameMachine& machine,
                       uint8_t* scratch, size_t scratch_len, uint8_t* slot, size_t slot_len);

// Every slot of every lane whose mask byte is 1, from its current state, in
// parallel when `parallel`.
void fill_reset_observations(const EnvConfig& config, const AreaResizePlan& plan,
                             std::span<const game::GameMachine> lanes,
                             std::span<std::vector<uint8_t>> scratch_buffers, std::span<uint8_t> obs,
                             std::span<const uint8_t> reset_mask, bool parallel);

}  // namespace vec
