// The game values read from a lane's work RAM.
#pragma once

#include <array>
#include <cstdint>

#include "game_machine.h"

namespace game {

// RAM addresses of the game values.
constexpr uint16_t RAM_X_POS_HI = 0x006D;
constexpr uint16_t RAM_X_POS_LO = 0x0086;
constexpr uint16_t RAM_COINS = 0x075E;
constexpr uint16_t RAM_LEVEL_HI = 0x075F;
constexpr uint16_t RAM_LEVEL_LO = 0x075C;
constexpr uint16_t RAM_LIVES = 0x075A;
constexpr uint16_t RAM_SCORE_DIGITS = 0x07DD;  // six digit bytes, most significant first
constexpr uint16_t RAM_SCROLLING = 0x0778;
constexpr uint16_t RAM_TIME_DIGITS = 0x07F8;   // three digit bytes, most significant first
constexpr uint16_t RAM_XSCROLL_HI = 0x071A;
constexpr uint16_t RAM_XSCROLL_LO = 0x071C;

// The lives byte reads this when the episode has ended.
constexpr uint8_t LIVES_GAME_OVER = 0xFF;

// The readout of a RAM whose every byte is 0xFF: the values right after power-on.
constexpr GameInfo POWER_ON_GAME_INFO = {65535, 255, -1, -1, -1, 1666665, -1, 1665, 255, 255};

GameInfo read_game_info(const std::array<uint8_t, nes::RAM_SIZE>& ram);

}  // namespace game
