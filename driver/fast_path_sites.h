// The fast-path hook sites: the table of sites, the check of a PRG image that
// sets a lane's thirteen enable flags, and the hook dispatch of the frame loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "fast_paths.h"
#include "game_machine.h"

namespace game {

// CPU addresses first..last, both included.
struct CodeRange {
  uint16_t first;
  uint16_t last;
};

struct FastPathSite {
  int index;                 // into GameMachine::fast_path_enabled
  bool has_hook_pc;          // false for the sprite-0 delay, reached through site 1
  uint16_t hook_pc;
  std::array<CodeRange, 2> ranges;  // the expected code the site needs
  size_t range_count;
  const char* routine;
  int sync_code;             // what the frame loop does after a taken routine
};

inline constexpr std::array<FastPathSite, FAST_PATH_COUNT> FAST_PATH_SITES = {{
    {SITE_IDLE_LOOP, true, 0x8057, {{{0x8057, 0x8059}}}, 1, "fast_idle_loop", 2},
    {SITE_SPRITE0_WAIT, true, 0x8150, {{{0x8150, 0x8156}}}, 1, "fast_sprite0_wait", 2},
    {SITE_SPRITE0_DELAY, false, 0, {{{0x8150, 0x815B}}}, 1, "fast_sprite0_delay", 2},
    {SITE_TIMER_DECREMENT, true, 0x810E, {{{0x810E, 0x8118}}}, 1, "fast_timer_decrement", 0},
    {SITE_SPRITE_Y_FILL, true, 0x8223, {{{0x8223, 0x8230}}}, 1, "fast_sprite_y_fill", 1},
    {SITE_TABLE_ADJUST_LOOP, true, 0x81CF, {{{0x81CF, 0x81E7}}}, 1, "fast_table_adjust_loop", 0},
    {SITE_JOYPAD_READ, true, 0x8E6A, {{{0x8E6A, 0x8E91}}}, 1, "fast_joypad_read", 0},
    {SITE_DIGITS_COMPARE_COPY, true, 0x8FA1, {{{0x8FA1, 0x8FBB}}}, 1, "fast_digits_compare_copy", 0},
    {SITE_NIBBLE_LOOKUP, true, 0x9BE1, {{{0x9BE1, 0x9BF5}}}, 1, "fast_nibble_lookup", 0},
    {SITE_BLOCK_COLLISION, true, 0xE3F0, {{{0xE3F0, 0xE431}, {0x9BE1, 0x9BF5}}}, 2,
     "fast_block_collision", 0},
    {SITE_OFFSCREEN_BITS, true, 0xF1C0, {{{0xF1C0, 0xF26C}, {0xF26D, 0xF281}}}, 2,
     "fast_offscreen_bits", 0},
    {SITE_OFFSCREEN_INDEX, true, 0xF26D, {{{0xF26D, 0xF281}}}, 1, "fast_offscreen_index", 0},
    {SITE_TWO_SPRITE_WRITE, true, 0xF282, {{{0xF282, 0xF2C9}}}, 1, "fast_two_sprite_write", 0},
}};

// Sets every flag: flag k is true exactly when the PRG holds the expected code
// in all of site k's ranges. A CPU address A is looked up at PRG index
// (A & 0x7FFF) & prg_mask, which must lie below prg_len.
void validate_fast_path_sites(std::array<bool, FAST_PATH_COUNT>& flags, const uint8_t* prg,
                              size_t prg_len, uint64_t prg_mask);

// A hash of a PC into 16 slots that gives every hook PC its own slot.
inline constexpr int SITE_SLOT_SHIFT = [] {
  for (int k = 1; k < 16; ++k) {
    unsigned used = 0;
    bool distinct = true;
    for (const FastPathSite& site : FAST_PATH_SITES) {
      if (!site.has_hook_pc) continue;
      const unsigned bit = 1u << ((site.hook_pc ^ (site.hook_pc >> k)) & 15);
      distinct = distinct && !(used & bit);
      used |= bit;
    }
    if (distinct) return k;
  }
  return 0;
}();
static_assert(SITE_SLOT_SHIFT > 0, "the hook PCs need a slot hash");

inline constexpr unsigned site_slot(uint16_t pc) { return (pc ^ (pc >> SITE_SLOT_SHIFT)) & 15; }

// The PCs of a lane's enabled hook sites by slot; 0x10000 (no PC) in free slots.
inline std::array<uint32_t, 16> enabled_site_pcs(const GameMachine& m) {
  std::array<uint32_t, 16> slots;
  slots.fill(0x10000);
  for (const FastPathSite& site : FAST_PATH_SITES)
    if (site.has_hook_pc && m.fast_path_enabled[site.index]) slots[site_slot(site.hook_pc)] = site.hook_pc;
  return slots;
}

// The frame loop's hook policy for one lane: at a hook PC whose site is enabled,
// calls the site's routine; returns the site's sync code when the routine took
// the step, -1 otherwise (no site, flag clear, or the routine declined).
// `may_take` is the loop's cheap test before each step.
struct FastPathHooks {
  GameMachine& machine;
  std::array<uint32_t, 16> enabled_pcs = enabled_site_pcs(machine);

  bool may_take(uint16_t pc) const { return enabled_pcs[site_slot(pc)] == pc; }

  int try_step(nes::NesCore& core, uint64_t& frame_cycles, uint64_t& pending_dots) {
    const std::array<bool, FAST_PATH_COUNT>& on = machine.fast_path_enabled;
    GameMachine& m = machine;
    uint64_t& fc = frame_cycles;
    uint64_t& pd = pending_dots;
    constexpr auto pc_of = [](int k) { return FAST_PATH_SITES[k].hook_pc; };
    constexpr auto sync_of = [](int k) { return FAST_PATH_SITES[k].sync_code; };
    switch (core.cpu.pc) {
      case pc_of(SITE_IDLE_LOOP):
        if (on[SITE_IDLE_LOOP] && fast_idle_loop(m, true, fc, pd)) return sync_of(SITE_IDLE_LOOP);
        break;
      case pc_of(SITE_TIMER_DECREMENT):
        if (on[SITE_TIMER_DECREMENT] && fast_timer_decrement(m, true, fc, pd))
          return sync_of(SITE_TIMER_DECREMENT);
        break;
      case pc_of(SITE_SPRITE0_WAIT):
        if (on[SITE_SPRITE0_WAIT] && fast_sprite0_wait(m, true, on[SITE_SPRITE0_DELAY], fc, pd))
          return sync_of(SITE_SPRITE0_WAIT);
        break;
      case pc_of(SITE_TABLE_ADJUST_LOOP):
        if (on[SITE_TABLE_ADJUST_LOOP] && fast_table_adjust_loop(m, true, fc, pd))
          return sync_of(SITE_TABLE_ADJUST_LOOP);
        break;
      case pc_of(SITE_SPRITE_Y_FILL):
        if (on[SITE_SPRITE_Y_FILL] && fast_sprite_y_fill(m, true, fc, pd))
          return sync_of(SITE_SPRITE_Y_FILL);
        break;
      case pc_of(SITE_JOYPAD_READ):
        if (on[SITE_JOYPAD_READ] && fast_joypad_read(m, true, fc, pd)) return sync_of(SITE_JOYPAD_READ);
        break;
      case pc_of(SITE_DIGITS_COMPARE_COPY):
        if (on[SITE_DIGITS_COMPARE_COPY] && fast_digits_compare_copy(m, true, fc, pd))
          return sync_of(SITE_DIGITS_COMPARE_COPY);
        break;
      case pc_of(SITE_NIBBLE_LOOKUP):
        if (on[SITE_NIBBLE_LOOKUP] && fast_nibble_lookup(m, true, fc, pd))
          return sync_of(SITE_NIBBLE_LOOKUP);
        break;
      case pc_of(SITE_BLOCK_COLLISION):
        if (on[SITE_BLOCK_COLLISION] && fast_block_collision(m, true, fc, pd))
          return sync_of(SITE_BLOCK_COLLISION);
        break;
      case pc_of(SITE_OFFSCREEN_BITS):
        if (on[SITE_OFFSCREEN_BITS] && fast_offscreen_bits(m, true, fc, pd))
          return sync_of(SITE_OFFSCREEN_BITS);
        break;
      case pc_of(SITE_OFFSCREEN_INDEX):
        if (on[SITE_OFFSCREEN_INDEX] && fast_offscreen_index(m, true, fc, pd))
          return sync_of(SITE_OFFSCREEN_INDEX);
        break;
      case pc_of(SITE_TWO_SPRITE_WRITE):
        if (on[SITE_TWO_SPRITE_WRITE] && fast_two_sprite_write(m, true, fc, pd))
          return sync_of(SITE_TWO_SPRITE_WRITE);
        break;
      default:
        break;
    }
    return -1;
  }
};

}  // namespace game
