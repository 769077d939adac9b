// The extra-info descriptor table and its reader.
#include "extra_info.h"

#include <cstdio>
#include <cstdlib>

namespace game {

// Row i must carry id i, because the reader uses the id as index and rejects a row that disagrees.
// The count is the number of output values the id takes up. A new row also needs its value filled
// in by decode.
const std::array<ExtraInfoDescriptor, EXTRA_INFO_KINDS> EXTRA_INFO_DESCRIPTORS = {{
    {0, "area_id", nullptr, 1, EXTRA_INFO_INT16},
    {1, "area_type", "AreaType", 1, EXTRA_INFO_INT8},
    {2, "y_pos", nullptr, 1, EXTRA_INFO_INT32},
    {3, "y_screen_pos", nullptr, 1, EXTRA_INFO_INT16},
    {4, "player_motion", "PlayerMotion", 1, EXTRA_INFO_INT8},
    {5, "player_power", "PlayerPower", 1, EXTRA_INFO_INT8},
    {6, "is_large", nullptr, 1, EXTRA_INFO_BOOL},
    {7, "x_velocity", nullptr, 1, EXTRA_INFO_INT16},
    {8, "y_velocity", nullptr, 1, EXTRA_INFO_INT16},
    {9, "facing", "Direction", 1, EXTRA_INFO_INT8},
    {10, "is_crouching", nullptr, 1, EXTRA_INFO_BOOL},
    {11, "is_swimming", nullptr, 1, EXTRA_INFO_BOOL},
    {12, "injury_timer", nullptr, 1, EXTRA_INFO_INT16},
    {13, "star_timer", nullptr, 1, EXTRA_INFO_INT16},
    {14, "game_mode", "GameMode", 1, EXTRA_INFO_INT8},
    {15, "player_task", "PlayerTask", 1, EXTRA_INFO_INT8},
    {16, "enemy_active", nullptr, ENEMY_SLOTS, EXTRA_INFO_BOOL},
    {17, "enemy_type_id", nullptr, ENEMY_SLOTS, EXTRA_INFO_INT16},
    {18, "enemy_x_pos", nullptr, ENEMY_SLOTS, EXTRA_INFO_INT32},
    {19, "enemy_y_pos", nullptr, ENEMY_SLOTS, EXTRA_INFO_INT32},
    {20, "enemy_x_velocity", nullptr, ENEMY_SLOTS, EXTRA_INFO_INT16},
    {21, "enemy_y_velocity", nullptr, ENEMY_SLOTS, EXTRA_INFO_INT16},
    {22, "enemy_facing", "Direction", ENEMY_SLOTS, EXTRA_INFO_INT8},
    {23, "area_pointer", nullptr, 1, EXTRA_INFO_INT16},
    {24, "loop_command_active", nullptr, 1, EXTRA_INFO_BOOL},
    {25, "loop_correct_count", nullptr, 1, EXTRA_INFO_INT16},
    {26, "loop_pass_count", nullptr, 1, EXTRA_INFO_INT16},
}};

// Returns string literals, so the caller never frees them; an unknown code gives an empty string,
// not null.
const char* extra_info_dtype_name(uint8_t dtype) {
  switch (dtype) {
    case EXTRA_INFO_BOOL: return "bool";
    case EXTRA_INFO_INT8: return "int8";
    case EXTRA_INFO_INT16: return "int16";
    case EXTRA_INFO_INT32: return "int32";
    default: return "";
  }
}

namespace {

// The enemy rows are the ids 16..22.
constexpr uint8_t ENEMY_ROWS_FIRST = 16;
// These bounds must follow the table: the enemy ids have to stay consecutive, since id minus 16
// picks the row of the enemy array.
constexpr uint8_t ENEMY_ROWS_LAST = 22;

// Every value of the table, decoded once from RAM.
struct ExtraInfoValues {
  // Indexed by id directly. Decode leaves entries 16 to 22 unset, because those ids have their
  // values in the enemy array.
  int64_t single[EXTRA_INFO_KINDS];                       // the ids with one value
  int64_t enemy[ENEMY_ROWS_LAST - ENEMY_ROWS_FIRST + 1][ENEMY_SLOTS];  // by id - 16, then slot
};

// Reads the byte as two's complement: 0xFF becomes -1 and 0x80 becomes -128.
int64_t s8(uint8_t b) { return static_cast<int8_t>(b); }
// The limit is exclusive: with 4, a byte of 3 stays 3 and a byte of 4 becomes -1.
int64_t below_or_unknown(uint8_t b, uint8_t limit) { return b < limit ? b : -1; }
// Any byte other than 1 or 2, such as 3, gives 0.
int64_t direction(uint8_t b) { return b == 1 ? 1 : b == 2 ? -1 : 0; }
int64_t flag(bool b) { return b ? 1 : 0; }

// Fills every value whatever ids were requested, so the reader can copy in any order without going
// back to RAM.
void decode(const std::array<uint8_t, nes::RAM_SIZE>& ram, ExtraInfoValues& v) {
  v.single[0] = ram[0x0760];
  v.single[1] = below_or_unknown(ram[0x074E], 4);
  // High byte times 256 plus low byte: 1 and 0x50 give 336. The result can reach 65535, beyond
  // int16, which fits the int32 in the table.
  v.single[2] = ram[0x00B5] * 256 + ram[0x00CE];
  v.single[3] = ram[0x03B8];
  v.single[4] = below_or_unknown(ram[0x001D], 4);
  v.single[5] = below_or_unknown(ram[0x0756], 3);
  // This flag is inverted compared with the others: a zero byte means 1.
  v.single[6] = flag(ram[0x0754] == 0);
  v.single[7] = s8(ram[0x0057]);
  v.single[8] = s8(ram[0x009F]);
  v.single[9] = direction(ram[0x0033]);
  v.single[10] = flag(ram[0x0714] != 0);
  v.single[11] = flag(ram[0x0704] != 0);
  v.single[12] = ram[0x079E];
  v.single[13] = ram[0x079F];
  v.single[14] = below_or_unknown(ram[0x0770], 4);
  v.single[15] = below_or_unknown(ram[0x000E], 13);
  v.single[23] = ram[0x0750];
  v.single[24] = flag(ram[0x0745] != 0);
  v.single[25] = ram[0x06D9];
  v.single[26] = ram[0x06DA];
  for (size_t i = 0; i < ENEMY_SLOTS; ++i) {
    // An inactive slot ignores its remaining bytes and gets fixed values instead. Type and
    // positions become -1, which no active slot can produce; velocities and facing become 0, which
    // an active slot can also have, so only the active row tells them apart.
    const bool active = ram[0x000F + i] != 0;
    v.enemy[0][i] = flag(active);
    v.enemy[1][i] = active ? ram[0x0016 + i] : -1;
    v.enemy[2][i] = active ? ram[0x006E + i] * 256 + ram[0x0087 + i] : -1;
    v.enemy[3][i] = active ? ram[0x00B6 + i] * 256 + ram[0x00CF + i] : -1;
    v.enemy[4][i] = active ? s8(ram[0x0058 + i]) : 0;
    v.enemy[5][i] = active ? s8(ram[0x00A0 + i]) : 0;
    v.enemy[6][i] = active ? direction(ram[0x0046 + i]) : 0;
  }
}

// Flushes explicitly because abort need not flush open streams.
[[noreturn]] void internal_defect(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// Works in two passes: the first checks all ids and the total width, the second writes. A rejected
// request therefore returns with the output untouched. Values are packed in the order of the ids,
// and a repeated id is written again each time.
void read_extra_info(const std::array<uint8_t, nes::RAM_SIZE>& ram, const uint8_t* ids,
                     size_t id_count, int64_t* out, size_t out_len) {
  if (id_count == 0) return;
  uint64_t width = 0;
  for (size_t k = 0; k < id_count; ++k) {
    const uint8_t id = ids[k];
    // The range test comes first so that the table is never indexed out of bounds.
    if (id >= EXTRA_INFO_KINDS || EXTRA_INFO_DESCRIPTORS[id].id != id) return;
    width += EXTRA_INFO_DESCRIPTORS[id].count;
  }
  // The length must match exactly: ids 2, 16 and 7 need ENEMY_SLOTS + 2 values.
  if (width != out_len) return;

  ExtraInfoValues values;
  decode(ram, values);

  size_t offset = 0;
  for (size_t k = 0; k < id_count; ++k) {
    const uint8_t id = ids[k];
    // Repeats the first pass's check, so it fires only if the ids change in between.
    if (id >= EXTRA_INFO_KINDS) internal_defect("validated extra info id");
    const uint64_t count = EXTRA_INFO_DESCRIPTORS[id].count;
    if (offset + count > out_len) internal_defect("validated extra info id");
    if (count == 1) {
      out[offset] = values.single[id];
    } else {
      // A multi-value id added to the table outside the enemy range would end here.
      if (id < ENEMY_ROWS_FIRST || id > ENEMY_ROWS_LAST) internal_defect("validated extra info id");
      for (size_t i = 0; i < ENEMY_SLOTS; ++i) out[offset + i] = values.enemy[id - ENEMY_ROWS_FIRST][i];
    }
    offset += count;
  }
}

}  // namespace game
