// Native routines for the frame's wait loops: the main program's idle jump, the
// poll for the sprite-0 hit with the delay after it, and the loop that moves
// sprites 1..63 below the screen. The waits skip whole runs of passes up to the
// next timeline event and charge their exact cycles.
#include "fast_paths.h"
#include "fast_routine_ops.h"

namespace game {

namespace {

constexpr uint16_t IDLE_LOOP_PC = 0x8057;
constexpr uint16_t SPRITE0_WAIT_PC = 0x8150;
constexpr uint16_t SPRITE0_DELAY_EXIT_PC = 0x815C;
constexpr uint16_t SPRITE_Y_FILL_PC = 0x8223;

constexpr uint64_t IDLE_PASS_CYCLES = 3;          // JMP to itself
constexpr uint64_t SPRITE0_POLL_PASS_CYCLES = 9;  // LDA $2002, AND #$40, BEQ taken
// Last poll pass (4 + 2 + 2), LDY #20 (2), 20 x 5 - 1 for the DEY/BNE loop.
constexpr uint64_t SPRITE0_DELAY_CYCLES = 109;
// LDY, LDA, 63 x 16 - 1 for the store loop, RTS.
constexpr uint64_t SPRITE_Y_FILL_CYCLES = 1017;

// Passes of `pass_cycles` each needed to reach R dots, at least one.
inline uint64_t passes_to_event(uint64_t r, uint64_t pass_cycles) {
  const uint64_t pass_dots = 3 * pass_cycles;
  const uint64_t n = (r + pass_dots - 1) / pass_dots;
  return n == 0 ? 1 : n;
}

}  // namespace

bool fast_idle_loop(GameMachine& m, bool enabled, uint64_t& frame_cycles, uint64_t& pending_dots) {
  if (!enabled || m.core.cpu.pc != IDLE_LOOP_PC) return false;
  const uint64_t n = passes_to_event(remaining_dots(m.core, pending_dots), IDLE_PASS_CYCLES);
  ops::charge(IDLE_PASS_CYCLES * n, frame_cycles, pending_dots);
  return true;
}

bool fast_sprite0_wait(GameMachine& m, bool enabled, bool delay_enabled, uint64_t& frame_cycles,
                       uint64_t& pending_dots) {
  nes::NesCore& core = m.core;
  if (!enabled || core.cpu.pc != SPRITE0_WAIT_PC) return false;
  if (core.ppu.status & 0x40) return fast_sprite0_delay(m, delay_enabled, frame_cycles, pending_dots);
  // The spun passes all read a clear hit bit. Their status reads' side effects
  // (VBlank cleared, first_write set) are not performed: the pass that finally
  // sees the hit performs them.
  const uint64_t n = passes_to_event(remaining_dots(core, pending_dots), SPRITE0_POLL_PASS_CYCLES);
  core.cpu.a = 0;
  ops::set_flags(core.cpu, ops::NZ, nes::FLAG_Z);
  ops::charge(SPRITE0_POLL_PASS_CYCLES * n, frame_cycles, pending_dots);
  return true;
}

bool fast_sprite0_delay(GameMachine& m, bool enabled, uint64_t& frame_cycles, uint64_t& pending_dots) {
  nes::NesCore& core = m.core;
  // Only the poll's last pass: at the poll with the hit bit already set.
  if (!enabled || core.cpu.pc != SPRITE0_WAIT_PC || !(core.ppu.status & 0x40)) return false;
  if (remaining_dots(core, pending_dots) < 3 * SPRITE0_DELAY_CYCLES) return false;
  core.cpu.a = core.ppu.status & 0x40;
  core.ppu.status &= 0x7F;
  core.ppu.first_write = true;
  core.cpu.y = 0;
  ops::set_flags(core.cpu, ops::NZ, nes::FLAG_Z);
  core.cpu.pc = SPRITE0_DELAY_EXIT_PC;
  ops::charge(SPRITE0_DELAY_CYCLES, frame_cycles, pending_dots);
  return true;
}

bool fast_sprite_y_fill(GameMachine& m, bool enabled, uint64_t& frame_cycles, uint64_t& pending_dots) {
  nes::NesCore& core = m.core;
  if (!enabled || core.cpu.pc != SPRITE_Y_FILL_PC) return false;
  if (remaining_dots(core, pending_dots) < 3 * SPRITE_Y_FILL_CYCLES) return false;
  for (uint16_t address = 0x0204; address <= 0x02FC; address += 4) core.ram[address] = 0xF8;
  core.cpu.a = 0xF8;
  core.cpu.y = 0;
  ops::set_flags(core.cpu, ops::NZ, nes::FLAG_Z);
  ops::subroutine_return(core);
  ops::charge(SPRITE_Y_FILL_CYCLES, frame_cycles, pending_dots);
  return true;
}

}  // namespace game
