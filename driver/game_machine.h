// One lane of the environment: the console and the driver's part of it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "chunked_state.h"
#include "nes_core.h"

namespace nes {
struct LaneProfiler;
}

namespace game {

constexpr size_t FAST_PATH_COUNT = 13;

// The ten game values of the last readout, in the order of the output arrays.
struct GameInfo {
  uint16_t x_pos = 0;
  uint8_t coins = 0;
  int16_t level_hi = 0;
  int16_t level_lo = 0;
  int16_t lives = 0;
  uint32_t score = 0;
  int16_t scrolling = 0;
  uint16_t time = 0;
  uint8_t xscroll_hi = 0;
  uint8_t xscroll_lo = 0;
};

struct GameMachine {
  nes::NesCore core;
  GameInfo game_info;
  std::array<bool, FAST_PATH_COUNT> fast_path_enabled{};
  bool done = false;

  explicit GameMachine(nes::NesCore console) : core(std::move(console)) {}

  // -- frame step and game values (game_machine.cpp) --
  // Console power-on, then done false, the game values of an all-0xFF RAM and
  // no scroll override. Callers then run one frame and refresh the game values.
  void power_on();
  // One frame of the console through the lane's enabled hook sites, with no
  // game-value work (the settling frame after a power-on or a state load);
  // returns whether it ended at a frame end.
  bool run_frame(uint8_t action);
  // Reads the ten game values from RAM and clears the scroll override; never
  // touches done.
  void refresh_game_info();
  // One emulated frame with the controller byte: returns the frame's reward and
  // sets done when the lives byte reads 0xFF afterwards. A done machine is left
  // untouched and earns 0.
  float step_frame(uint8_t action);
  // The same frame step with the frame loop's counters (and the frame step's
  // count and time) added to the lane's profiler record.
  float step_frame_profiled(uint8_t action, nes::LaneProfiler& profiler);

  // -- catalog states (catalog_state.cpp) --
  // Puts a chunked save state into the lane: finds every required chunk before
  // writing anything, applies them, settles the lane with one frame of action 0
  // and refreshes the game values; done is false afterwards. Returns the first
  // missing required chunk instead, with the machine unchanged.
  std::optional<nes::MissingStateField> load_catalog_state(std::span<const uint8_t> entry);
};

}  // namespace game
