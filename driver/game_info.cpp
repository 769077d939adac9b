// The readout of the ten game values from a lane's work RAM.
#include "game_info.h"

namespace game {

namespace {

// Sign-extends through int8_t, so 0xFF reads as -1, not 255.
int16_t signed_byte(uint8_t b) { return static_cast<int8_t>(b); }

uint32_t decimal_digits(const uint8_t* digits, int count) {
  uint32_t value = 0;
  // Only the low nibble counts and it isn't limited to 9: three 0xFF bytes give 15, 165, then
  // 1665, the time in POWER_ON_GAME_INFO.
  for (int k = 0; k < count; ++k) value = value * 10 + (digits[k] & 0x0F);
  return value;
}

}  // namespace

GameInfo read_game_info(const std::array<uint8_t, nes::RAM_SIZE>& ram) {
  GameInfo info;
  // The sum is at most 255 * 256 + 255 = 65535, so the cast loses nothing.
  info.x_pos = static_cast<uint16_t>(ram[RAM_X_POS_HI] * 256 + ram[RAM_X_POS_LO]);
  info.coins = ram[RAM_COINS];
  info.level_hi = signed_byte(ram[RAM_LEVEL_HI]);
  info.level_lo = signed_byte(ram[RAM_LEVEL_LO]);
  info.lives = signed_byte(ram[RAM_LIVES]);
  info.score = decimal_digits(&ram[RAM_SCORE_DIGITS], 6);
  info.scrolling = signed_byte(ram[RAM_SCROLLING]);
  // Three digits reach at most 1665, which fits 16 bits.
  info.time = static_cast<uint16_t>(decimal_digits(&ram[RAM_TIME_DIGITS], 3));
  info.xscroll_hi = ram[RAM_XSCROLL_HI];
  info.xscroll_lo = ram[RAM_XSCROLL_LO];
  return info;
}

}  // namespace game
