// The native routines that replace hot stretches of the game's code at the hook
// sites. Every routine gets the lane's machine, an enabled gate (true when the
// frame loop calls) and the frame loop's frame_cycles and pending_dots. It
// returns true after doing the whole stretch exactly as the interpreter would
// (cost c added to frame_cycles, 3c to pending_dots), or false after changing
// nothing.
#pragma once

#include <cstdint>

#include "game_machine.h"

namespace game {

// Site indices into GameMachine::fast_path_enabled.
enum FastPathSiteIndex : int {
  SITE_IDLE_LOOP = 0,            // $8057
  SITE_SPRITE0_WAIT = 1,         // $8150
  SITE_SPRITE0_DELAY = 2,        // reached only through site 1
  SITE_TIMER_DECREMENT = 3,      // $810E
  SITE_SPRITE_Y_FILL = 4,        // $8223
  SITE_TABLE_ADJUST_LOOP = 5,    // $81CF
  SITE_JOYPAD_READ = 6,          // $8E6A
  SITE_DIGITS_COMPARE_COPY = 7,  // $8FA1
  SITE_NIBBLE_LOOKUP = 8,        // $9BE1
  SITE_BLOCK_COLLISION = 9,      // $E3F0
  SITE_OFFSCREEN_BITS = 10,      // $F1C0
  SITE_OFFSCREEN_INDEX = 11,     // $F26D
  SITE_TWO_SPRITE_WRITE = 12,    // $F282
};

// Dots left before the next timeline event: next_event_dot - frame_dot -
// pending_dots, or 0 when that is negative.
inline uint64_t remaining_dots(const nes::NesCore& core, uint64_t pending_dots) {
  const uint64_t distance = core.ppu.next_event_dot - core.ppu.frame_dot;
  return core.ppu.next_event_dot >= core.ppu.frame_dot && distance > pending_dots
             ? distance - pending_dots
             : 0;
}

// Wait loops (fast_wait_loops.cpp).
bool fast_idle_loop(GameMachine& m, bool enabled, uint64_t& frame_cycles, uint64_t& pending_dots);
bool fast_sprite0_wait(GameMachine& m, bool enabled, bool delay_enabled, uint64_t& frame_cycles,
                       uint64_t& pending_dots);
bool fast_sprite0_delay(GameMachine& m, bool enabled, uint64_t& frame_cycles, uint64_t& pending_dots);
bool fast_sprite_y_fill(GameMachine& m, bool enabled, uint64_t& frame_cycles, uint64_t& pending_dots);

// Game routines (fast_game_routines.cpp).
bool fast_timer_decrement(GameMachine& m, bool enabled, uint64_t& frame_cycles, uint64_t& pending_dots);
bool fast_table_adjust_loop(GameMachine& m, bool enabled, uint64_t& frame_cycles, uint64_t& pending_dots);
bool fast_joypad_read(GameMachine& m, bool enabled, uint64_t& frame_cycles, uint64_t& pending_dots);
bool fast_digits_compare_copy(GameMachine& m, bool enabled, uint64_t& frame_cycles,
                              uint64_t& pending_dots);
bool fast_two_sprite_write(GameMachine& m, bool enabled, uint64_t& frame_cycles, uint64_t& pending_dots);

// Collision and offscreen routines (fast_collision.cpp).
bool fast_nibble_lookup(GameMachine& m, bool enabled, uint64_t& frame_cycles, uint64_t& pending_dots);
bool fast_block_collision(GameMachine& m, bool enabled, uint64_t& frame_cycles, uint64_t& pending_dots);
bool fast_offscreen_bits(GameMachine& m, bool enabled, uint64_t& frame_cycles, uint64_t& pending_dots);
bool fast_offscreen_index(GameMachine& m, bool enabled, uint64_t& frame_cycles, uint64_t& pending_dots);

}  // namespace game
