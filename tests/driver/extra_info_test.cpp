// The extra-info descriptor table and its reader.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "extra_info.h"

using game::EXTRA_INFO_DESCRIPTORS;
using game::read_extra_info;
using Ram = std::array<uint8_t, nes::RAM_SIZE>;

namespace {

// Lies far outside the values these tests expect, which run from -128 to 65534, so a slot still
// holding it was never written.
constexpr int64_t UNTOUCHED = 0x5A5A5A5A;

// Width is passed as the output length independently of what the ids need, so a test can ask for a
// row that is too short or too long. A refused list shows up only as a row still full of the
// sentinel.
std::vector<int64_t> read(const Ram& ram, const std::vector<uint8_t>& ids, size_t width) {
  std::vector<int64_t> out(width, UNTOUCHED);
  read_extra_info(ram, ids.data(), ids.size(), out.data(), out.size());
  return out;
}

Ram zero_ram() {
  Ram ram;
  ram.fill(0);
  return ram;
}

// An empty row counts as untouched.
bool untouched(const std::vector<int64_t>& row) {
  for (int64_t v : row) {
    if (v != UNTOUCHED) return false;
  }
  return true;
}

}  // namespace

TEST(ExtraInfoTable, RowsInIdOrderWithSixtyTwoValues) {
  const char* names[] = {"area_id", "area_type", "y_pos", "y_screen_pos", "player_motion",
                         "player_power", "is_large", "x_velocity", "y_velocity", "facing",
                         "is_crouching", "is_swimming", "injury_timer", "star_timer", "game_mode",
                         "player_task", "enemy_active", "enemy_type_id", "enemy_x_pos",
                         "enemy_y_pos", "enemy_x_velocity", "enemy_y_velocity", "enemy_facing",
                         "area_pointer", "loop_command_active", "loop_correct_count",
                         "loop_pass_count"};
  uint64_t total = 0;
  for (size_t k = 0; k < EXTRA_INFO_DESCRIPTORS.size(); ++k) {
    const auto& d = EXTRA_INFO_DESCRIPTORS[k];
    // The id must equal the table index; SingleValueRules relies on this when it looks up a name
    // by id.
    EXPECT_EQ(d.id, k);
    EXPECT_STREQ(d.name, names[k]);
    // Ids 16 to 22 hold one value per enemy slot, the other 20 ids hold one each: 20 + 7 * 6 = 62.
    EXPECT_EQ(d.count, k >= 16 && k <= 22 ? 6u : 1u) << d.name;
    total += d.count;
  }
  EXPECT_EQ(total, 62u);
  EXPECT_STREQ(EXTRA_INFO_DESCRIPTORS[1].enum_type, "AreaType");
  EXPECT_STREQ(EXTRA_INFO_DESCRIPTORS[9].enum_type, "Direction");
  EXPECT_STREQ(EXTRA_INFO_DESCRIPTORS[22].enum_type, "Direction");
  EXPECT_EQ(EXTRA_INFO_DESCRIPTORS[0].enum_type, nullptr);
  EXPECT_STREQ(game::extra_info_dtype_name(EXTRA_INFO_DESCRIPTORS[2].dtype), "int32");
  EXPECT_STREQ(game::extra_info_dtype_name(EXTRA_INFO_DESCRIPTORS[6].dtype), "bool");
  EXPECT_STREQ(game::extra_info_dtype_name(EXTRA_INFO_DESCRIPTORS[15].dtype), "int8");
  EXPECT_STREQ(game::extra_info_dtype_name(EXTRA_INFO_DESCRIPTORS[26].dtype), "int16");
}

TEST(ReadExtraInfo, ValuesGoToTheirPositionsInListOrder) {
  Ram ram = zero_ram();
  // High byte of id 2, with the low byte at 0x00CE: 1 * 256 + 0x30 = 0x130.
  ram[0x00B5] = 0x01;
  ram[0x00CE] = 0x30;
  ram[0x000F] = 1;  // slot 0 active
  ram[0x0013] = 7;  // slot 4 active
  ram[0x0760] = 0x83;
  EXPECT_EQ(read(ram, {2, 16}, 7), (std::vector<int64_t>{0x130, 1, 0, 0, 0, 1, 0}));
  // Each id starts where the previous one ended: id 16 fills positions 0 to 5, id 0 goes to 6 and
  // id 2 to 7.
  EXPECT_EQ(read(ram, {16, 0, 2}, 8), (std::vector<int64_t>{1, 0, 0, 0, 1, 0, 0x83, 0x130}));
  // Repeated ids each get their own values.
  EXPECT_EQ(read(ram, {0, 0}, 2), (std::vector<int64_t>{0x83, 0x83}));
}

TEST(ReadExtraInfo, InvalidListsWriteNothing) {
  const Ram ram = zero_ram();
  // Ids 2 and 16 need 1 + 6 = 7 values. The width must match exactly, so both 6 and 8 are refused.
  EXPECT_TRUE(untouched(read(ram, {2, 16}, 6)));
  EXPECT_TRUE(untouched(read(ram, {2, 16}, 8)));
  EXPECT_TRUE(untouched(read(ram, {0, 1, 27}, 3)));   // values before the bad id are not written
  EXPECT_TRUE(untouched(read(ram, {27}, 1)));
  EXPECT_TRUE(untouched(read(ram, {0, 255}, 2)));
  EXPECT_TRUE(untouched(read(ram, {}, 0)));
  std::vector<int64_t> row(3, UNTOUCHED);
  // With a count of zero the id pointer may be null, and the three slots of the row keep the
  // sentinel.
  read_extra_info(ram, nullptr, 0, row.data(), row.size());
  EXPECT_TRUE(untouched(row));
}

TEST(ReadExtraInfo, AllIdsGiveSixtyTwoValues) {
  Ram ram = zero_ram();
  std::vector<uint8_t> ids(27);
  std::iota(ids.begin(), ids.end(), 0);
  const auto row = read(ram, ids, 62);
  EXPECT_FALSE(std::count(row.begin(), row.end(), UNTOUCHED));
  // Zero RAM: is_large 1, every enemy inactive (type and positions -1).
  EXPECT_EQ(row[6], 1);
  // Ids 0 to 15 take one slot each, so the enemy rows begin at 16; id 18, slot 3 is at 16 + 6 * 2
  // + 3 = 31.
  size_t offset = 16;
  const int64_t inactive[7] = {0, -1, -1, -1, 0, 0, 0};
  for (int e = 0; e < 7; ++e) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(row[offset + 6 * e + i], inactive[e]) << "row " << 16 + e;
  }
  EXPECT_TRUE(untouched(read(ram, ids, 61)));
}

// One id at a time: the value decoded from the given RAM bytes.
TEST(ReadExtraInfo, SingleValueRules) {
  // The listed bytes are poked into otherwise zero RAM.
  struct Case {
    uint8_t id;
    std::vector<std::pair<uint16_t, uint8_t>> bytes;
    int64_t expected;
  };
  // Where a byte has a limited range, the cases pair an accepted value with the first one beyond
  // it, which reads as -1. Id 9 differs: 2 gives -1 as a regular value, and the out-of-range 3
  // gives 0. Id 6 is inverted, so a zero byte gives 1. Ids 7 and 8 are signed, so 0xF0 is 240 -
  // 256 = -16, while id 2 stays unsigned up to 65534.
  const Case cases[] = {
      {0, {{0x0760, 0xF0}}, 240},                 // unsigned byte
      {1, {{0x074E, 3}}, 3},
      {1, {{0x074E, 7}}, -1},
      {2, {{0x00B5, 0xFF}, {0x00CE, 0xFE}}, 65534},
      {3, {{0x03B8, 0x99}}, 0x99},
      {4, {{0x001D, 3}}, 3},
      {4, {{0x001D, 4}}, -1},
      {5, {{0x0756, 2}}, 2},
      {5, {{0x0756, 3}}, -1},
      {6, {{0x0754, 0}}, 1},
      {6, {{0x0754, 1}}, 0},
      {7, {{0x0057, 0xF0}}, -16},
      {7, {{0x0057, 0x7F}}, 127},
      {8, {{0x009F, 0x80}}, -128},
      {9, {{0x0033, 1}}, 1},
      {9, {{0x0033, 2}}, -1},
      {9, {{0x0033, 3}}, 0},
      {9, {{0x0033, 0}}, 0},
      {10, {{0x0714, 0x20}}, 1},
      {10, {{0x0714, 0}}, 0},
      {11, {{0x0704, 1}}, 1},
      {12, {{0x079E, 0xC8}}, 200},
      {13, {{0x079F, 0x23}}, 0x23},
      {14, {{0x0770, 3}}, 3},
      {14, {{0x0770, 4}}, -1},
      {15, {{0x000E, 12}}, 12},
      {15, {{0x000E, 13}}, -1},
      {23, {{0x0750, 0xA5}}, 0xA5},
      {24, {{0x0745, 9}}, 1},
      {24, {{0x0745, 0}}, 0},
      {25, {{0x06D9, 0xFF}}, 255},
      {26, {{0x06DA, 0x81}}, 0x81},
  };
  for (const Case& c : cases) {
    Ram ram = zero_ram();
    for (auto [address, value] : c.bytes) ram[address] = value;
    EXPECT_EQ(read(ram, {c.id}, 1)[0], c.expected) << EXTRA_INFO_DESCRIPTORS[c.id].name;
  }
}

TEST(ReadExtraInfo, EnemySlotRules) {
  Ram ram = zero_ram();
  for (int i = 0; i < 6; ++i) {
    // Slot 3 still gets nonzero type, position and velocity bytes below, so its defaults can come
    // only from the active flag.
    ram[0x000F + i] = i == 3 ? 0 : static_cast<uint8_t>(0x10 + i);  // slot 3 inactive
    ram[0x0016 + i] = static_cast<uint8_t>(0x20 + i);
    ram[0x006E + i] = static_cast<uint8_t>(i);
    ram[0x0087 + i] = static_cast<uint8_t>(0x80 + i);
    ram[0x00B6 + i] = 1;
    ram[0x00CF + i] = static_cast<uint8_t>(0x40 + i);
    // Read as signed, 0xFE - i is -2 - i, so slot 5 holds 0xF9, or -7. The other velocity, 0x7F -
    // i, stays positive.
    ram[0x0058 + i] = static_cast<uint8_t>(0xFE - i);
    ram[0x00A0 + i] = static_cast<uint8_t>(0x7F - i);
    ram[0x0046 + i] = static_cast<uint8_t>(i % 3);  // 0, 1, 2, 0, 1, 2
  }
  const auto row = read(ram, {16, 17, 18, 19, 20, 21, 22}, 42);
  // Rows are grouped by id, then slot: at(18, 2) is index 2 * 6 + 2 = 14, expected to be 2 * 256 +
  // 0x82 = 642.
  auto at = [&](int id, int slot) { return row[(id - 16) * 6 + slot]; };
  for (int i = 0; i < 6; ++i) {
    if (i == 3) {
      EXPECT_EQ(at(16, i), 0);
      EXPECT_EQ(at(17, i), -1);
      EXPECT_EQ(at(18, i), -1);
      EXPECT_EQ(at(19, i), -1);
      EXPECT_EQ(at(20, i), 0);
      EXPECT_EQ(at(21, i), 0);
      EXPECT_EQ(at(22, i), 0);
      continue;
    }
    EXPECT_EQ(at(16, i), 1) << i;
    EXPECT_EQ(at(17, i), 0x20 + i) << i;
    EXPECT_EQ(at(18, i), i * 256 + 0x80 + i) << i;
    EXPECT_EQ(at(19, i), 256 + 0x40 + i) << i;
    EXPECT_EQ(at(20, i), -2 - i) << i;
    EXPECT_EQ(at(21, i), 0x7F - i) << i;
    // Indexed by the raw byte i % 3 stored above: 2 becomes -1.
    const int64_t facing[3] = {0, 1, -1};
    EXPECT_EQ(at(22, i), facing[i % 3]) << i;
  }
}
