// The frame step of one lane: run a frame, read the game values, score the
// frame and decide the episode end.
#include "game_machine.h"

#include "fast_path_sites.h"
#include "frame_loop.h"
#include "frame_step.h"
#include "game_info.h"
#include "profiler.h"

namespace game {

namespace {

// Reward of a frame: how far the low scroll byte moved forward (no wrap).
float scroll_reward(uint8_t old_scroll, uint8_t new_scroll) {
  return new_scroll > old_scroll ? static_cast<float>(new_scroll - old_scroll) : 0.0f;
}

}  // namespace

float finish_frame_step(GameMachine& m, uint8_t old_scroll) {
  m.refresh_game_info();
  const float reward = scroll_reward(old_scroll, m.game_info.xscroll_lo);
  if (m.core.ram[RAM_LIVES] == LIVES_GAME_OVER) m.done = true;
  return reward;
}

void GameMachine::power_on() {
  core.power_on();
  done = false;
  game_info = POWER_ON_GAME_INFO;
  core.ppu.scroll_override_x_px.reset();
}

void GameMachine::refresh_game_info() {
  game_info = read_game_info(core.ram);
  core.ppu.scroll_override_x_px.reset();
}

bool GameMachine::run_frame(uint8_t action) {
  nes::NoProbe probe;
  return run_frame_probed(*this, action, probe);
}

float GameMachine::step_frame(uint8_t action) {
  nes::NoProbe probe;
  return step_frame_probed(*this, action, probe);
}

float GameMachine::step_frame_profiled(uint8_t action, nes::LaneProfiler& profiler) {
  if (done) return 0.0f;
  const uint8_t old_scroll = game_info.xscroll_lo;
  FastPathHooks hooks{*this};
  nes::run_frame_profiled(core, action, hooks, profiler);
  return finish_frame_step(*this, old_scroll);
}

}  // namespace game
