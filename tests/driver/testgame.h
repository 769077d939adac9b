// The test game cartridge (tests/carts/testgame.s): machines built from it and
// the RAM addresses of its own variables.
#pragma once

#include <cstdint>

#include "fast_path_sites.h"
#include "frame_loop.h"
#include "game_machine.h"
#include "test_util.h"

namespace testgame {

// RAM of the cartridge's own program (the game values are in game_info.h).
constexpr uint16_t RAM_FRAME_COUNT = 0x0009;  // +1 per frame whose game logic ran
constexpr uint16_t RAM_PLAYER_Y = 0x00CE;
constexpr uint16_t RAM_JOY_BITS = 0x06FC;     // buttons stored by the controller read
constexpr uint16_t RAM_GAME_OVER = 0x0012;

// Controller bytes (bit 0 is the first button the game reads).
constexpr uint8_t BUTTON_A = 0x01;
constexpr uint8_t BUTTON_B = 0x02;
constexpr uint8_t BUTTON_SELECT = 0x04;
constexpr uint8_t BUTTON_START = 0x08;
constexpr uint8_t BUTTON_UP = 0x10;
constexpr uint8_t BUTTON_DOWN = 0x20;
constexpr uint8_t BUTTON_LEFT = 0x40;
constexpr uint8_t BUTTON_RIGHT = 0x80;

// A lane's machine around the cartridge: enable flags from the PRG check (all
// cleared when `fast_paths` is false), powered on, its first frame run with
// action 0 and the game values read, as the environment builds a lane.
inline game::GameMachine make_machine(bool fast_paths) {
  game::GameMachine m(test_util::load_cart_core("testgame"));
  game::validate_fast_path_sites(m.fast_path_enabled, m.core.prg.data(), m.core.prg.size(),
                                 m.core.prg_mask);
  if (!fast_paths) m.fast_path_enabled.fill(false);
  m.power_on();
  m.core.run_frame(0);
  m.refresh_game_info();
  return m;
}

}  // namespace testgame
