// The readout of the ten game values from RAM.
#include <gtest/gtest.h>

#include "game_info.h"

using game::GameInfo;
using game::read_game_info;
using Ram = std::array<uint8_t, nes::RAM_SIZE>;

namespace {

// Compares field by field without stopping, so one run reports every value that differs. A field
// added to GameInfo needs a line here, or it goes unchecked.
void expect_same(const GameInfo& a, const GameInfo& b) {
  EXPECT_EQ(a.x_pos, b.x_pos);
  EXPECT_EQ(a.coins, b.coins);
  EXPECT_EQ(a.level_hi, b.level_hi);
  EXPECT_EQ(a.level_lo, b.level_lo);
  EXPECT_EQ(a.lives, b.lives);
  EXPECT_EQ(a.score, b.score);
  EXPECT_EQ(a.scrolling, b.scrolling);
  EXPECT_EQ(a.time, b.time);
  EXPECT_EQ(a.xscroll_hi, b.xscroll_hi);
  EXPECT_EQ(a.xscroll_lo, b.xscroll_lo);
}

// The fill comes first and the listed bytes overwrite it. Addresses must lie below RAM_SIZE, as
// the array index is not checked.
Ram ram_with(std::initializer_list<std::pair<uint16_t, uint8_t>> bytes, uint8_t fill = 0) {
  Ram ram;
  ram.fill(fill);
  for (auto [address, value] : bytes) ram[address] = value;
  return ram;
}

}  // namespace

TEST(GameInfo, PowerOnValuesAreTheReadoutOfAnAllFFRam) {
  const GameInfo info = read_game_info(ram_with({}, 0xFF));
  expect_same(info, game::POWER_ON_GAME_INFO);
  EXPECT_EQ(info.x_pos, 65535);
  EXPECT_EQ(info.coins, 255);
  EXPECT_EQ(info.level_hi, -1);
  EXPECT_EQ(info.level_lo, -1);
  EXPECT_EQ(info.lives, -1);
  // Each digit byte 0xFF counts as 15: six digits give 15 * 111111 = 1666665, and the three time
  // digits give 15 * 111 = 1665.
  EXPECT_EQ(info.score, 1666665u);
  EXPECT_EQ(info.scrolling, -1);
  EXPECT_EQ(info.time, 1665);
  EXPECT_EQ(info.xscroll_hi, 255);
  EXPECT_EQ(info.xscroll_lo, 255);
}

TEST(GameInfo, DigitsUseOnlyTheLowNibble) {
  GameInfo info = read_game_info(ram_with({{0x07DD, 0x00}, {0x07DE, 0x01}, {0x07DF, 0x02},
                                           {0x07E0, 0x03}, {0x07E1, 0x04}, {0x07E2, 0x05},
                                           {0x07F8, 0x34}, {0x07F9, 0x05}, {0x07FA, 0x19}}));
  // $07DD holds the highest score digit and $07E2 the ones. For the time, 0x34, 0x05 and 0x19
  // count as 4, 5 and 9.
  EXPECT_EQ(info.score, 12345u);
  EXPECT_EQ(info.time, 459);
  // A nibble above 9 keeps its weight.
  info = read_game_info(ram_with({{0x07E2, 0x0F}, {0x07E1, 0xA0}, {0x07F8, 0x0C}}));
  // 0x0F adds 15 ones, while 0xA0 has a low nibble of 0 and adds nothing. In the time, 0x0C is 12
  // hundreds.
  EXPECT_EQ(info.score, 15u);
  EXPECT_EQ(info.time, 1200);
}

TEST(GameInfo, SignedAndUnsignedBytes) {
  const GameInfo info = read_game_info(ram_with({{0x075F, 0x80}, {0x075C, 0x7F}, {0x075A, 0x02},
                                                 {0x0778, 0xFE}, {0x075E, 0x99}, {0x006D, 0x12},
                                                 {0x0086, 0x34}, {0x071A, 0x81}, {0x071C, 0xF0}}));
  // Level, lives and scrolling are read as signed bytes, so 0x80 becomes -128 and 0xFE becomes -2.
  // Coins and the scroll bytes stay unsigned.
  EXPECT_EQ(info.level_hi, -128);
  EXPECT_EQ(info.level_lo, 127);
  EXPECT_EQ(info.lives, 2);
  EXPECT_EQ(info.scrolling, -2);
  EXPECT_EQ(info.coins, 0x99);
  // $006D is the high byte and $0086 the low byte: 0x12 * 256 + 0x34.
  EXPECT_EQ(info.x_pos, 0x1234);
  EXPECT_EQ(info.xscroll_hi, 0x81);
  EXPECT_EQ(info.xscroll_lo, 0xF0);
}
