// The frame step of a lane with a frame-loop probe of the caller's choice:
// GameMachine::step_frame is this step with no probe; the lane benchmark counts
// interpreted instructions through it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "fast_path_sites.h"
#include "frame_loop.h"
#include "game_machine.h"

namespace game {

// After the frame: the game-value readout, the reward against the low scroll
// byte of the previous readout, and the episode end.
float finish_frame_step(GameMachine& m, uint8_t old_scroll);

// One frame of the console through the lane's enabled hook sites; returns
// whether it ended at a frame end.
template <class Probe>
bool run_frame_probed(GameMachine& m, uint8_t action, Probe& probe) {
  if (std::find(m.fast_path_enabled.begin(), m.fast_path_enabled.end(), true) ==
      m.fast_path_enabled.end()) {
    nes::NoHooks none;  // no enabled site: the loop without any hook test
    return nes::run_frame_loop(m.core, action, none, probe);
  }
  FastPathHooks hooks{m};
  return nes::run_frame_loop(m.core, action, hooks, probe);
}

template <class Probe>
float step_frame_probed(GameMachine& m, uint8_t action, Probe& probe) {
  if (m.done) return 0.0f;
  const uint8_t old_scroll = m.game_info.xscroll_lo;
  run_frame_probed(m, action, probe);
  return finish_frame_step(m, old_scroll);
}

}  // namespace game
