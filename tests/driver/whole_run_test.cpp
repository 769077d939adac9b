// Whole runs of the test game: a lane with every fast path on against a lane
// with every flag cleared (all game code interpreted), fed the same generated
// controller bytes for thousands of frames through GameMachine::step_frame.
// After every frame the two machines must be identical (registers, RAM,
// stall, controller, every picture-processor field, game values, done) and
// the frame must have earned the same reward. The one exception is a frame end
// that a non-strict sync-0 routine reaches exactly (one_instruction_ahead).
// The cartridge folds every hooked routine's outputs into a checksum in RAM,
// so outputs the game overwrites soon after are compared too.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>
#include <string>

#include "fast_path_harness.h"
#include "game_info.h"
#include "testgame.h"

using namespace testgame;
using game::FAST_PATH_COUNT;
using game::GameMachine;

namespace {

// Controller bytes as a player might press them: an intent held for a few
// frames. Mostly running right (with jumps and the run button), sometimes
// left, idle, heavy frames (Up), the life-losing combination (Select + Down),
// Start/Select presses and arbitrary button bytes.
class ActionScript {
 public:
  explicit ActionScript(uint64_t seed) : gen_(seed) {}

  uint8_t next() {
    if (hold_ == 0) pick();
    --hold_;
    return current_;
  }

 private:
  void pick() {
    const uint64_t r = gen_() % 1000;
    hold_ = 1 + static_cast<int>(gen_() % 24);
    if (r < 330) {
      current_ = BUTTON_RIGHT;
    } else if (r < 480) {
      current_ = BUTTON_RIGHT | BUTTON_B;
    } else if (r < 630) {
      current_ = BUTTON_RIGHT | BUTTON_A;
    } else if (r < 700) {
      current_ = BUTTON_RIGHT | BUTTON_A | BUTTON_B;
    } else if (r < 750) {
      current_ = BUTTON_A;
    } else if (r < 800) {
      current_ = BUTTON_LEFT | (gen_() % 2 ? BUTTON_B : 0);
    } else if (r < 850) {
      current_ = 0;
    } else if (r < 880) {
      current_ = BUTTON_UP | (gen_() % 2 ? BUTTON_RIGHT : 0);
      hold_ = 1 + static_cast<int>(gen_() % 3);
    } else if (r < 895) {
      current_ = BUTTON_SELECT | BUTTON_DOWN;
      hold_ = 1 + static_cast<int>(gen_() % 2);
    } else if (r < 925) {
      current_ = gen_() % 2 ? BUTTON_START : BUTTON_SELECT;
    } else {
      current_ = static_cast<uint8_t>(gen_());
    }
  }

  std::mt19937_64 gen_;
  uint8_t current_ = 0;
  int hold_ = 0;
};

// The first field in which the machines differ, the enable flags aside.
std::optional<std::string> machine_difference(const GameMachine& fast, GameMachine& slow) {
  const auto slow_flags = slow.fast_path_enabled;
  slow.fast_path_enabled = fast.fast_path_enabled;
  auto diff = fast_path_test::first_difference(fast, slow);
  slow.fast_path_enabled = slow_flags;
  return diff;
}

// The one way the two lanes' frame boundaries can differ. The frame loop
// applies an event that a taken routine of a sync-0 site reaches exactly only
// at its next catch-up, and two such routines accept a stretch that ends
// exactly on the event (the controller read at $8E6A and the nibble lookup at
// $9BE1 take it when 3c <= R). When that event is the frame end, the fast
// lane's frame step returns after one more instruction than the plain one;
// the plain lane runs that instruction at the start of its next frame.
// True when `fast` is `slow` with that one instruction interpreted.
bool one_instruction_ahead(const GameMachine& fast, const GameMachine& slow) {
  GameMachine next = slow;
  nes::NesCore& core = next.core;
  const uint16_t pc = core.cpu.pc;
  const uint8_t opcode = pc >= 0x8000 ? core.prg_byte(pc) : core.bus_read(pc);
  core.cpu.pc = static_cast<uint16_t>(pc + 1);
  const uint64_t dots = 3 * uint64_t{core.execute(opcode)};
  if (core.ppu.horizontal_scroll_write_pending) core.ppu.record_status_bar_split(dots);
  core.ppu.advance(dots);
  next.refresh_game_info();
  if (core.ram[game::RAM_LIVES] == game::LIVES_GAME_OVER) next.done = true;
  return !machine_difference(fast, next);
}

void start_episode(GameMachine& m) {
  m.power_on();
  m.core.run_frame(0);
  m.refresh_game_info();
}

// The site whose hook PC is `pc`, or -1.
int site_at(uint16_t pc) {
  for (const auto& site : game::FAST_PATH_SITES)
    if (site.has_hook_pc && site.hook_pc == pc) return site.index;
  return -1;
}

// The driver's hook dispatch, counting per site the routines that took the
// step and those that declined. The sprite-0 wait routine hands a poll that
// already sees the hit to the delay routine: that call counts for the delay.
struct CountingHooks {
  game::FastPathHooks inner;
  std::array<uint64_t, FAST_PATH_COUNT> taken{};
  std::array<uint64_t, FAST_PATH_COUNT> declined{};

  int try_step(nes::NesCore& core, uint64_t& frame_cycles, uint64_t& pending_dots) {
    int site = site_at(core.cpu.pc);
    if (site == game::SITE_SPRITE0_WAIT && (core.ppu.status & 0x40)) site = game::SITE_SPRITE0_DELAY;
    const int sync = inner.try_step(core, frame_cycles, pending_dots);
    if (site >= 0) ++(sync >= 0 ? taken : declined)[site];
    return sync;
  }
};

struct CountingProbe {
  uint64_t instructions = 0;
  void instruction(uint16_t, uint8_t) { ++instructions; }
  void catch_up(uint64_t, bool) {}
};

constexpr uint64_t SEED = 6;
constexpr int WHOLE_RUN_FRAMES = 6000;

}  // namespace

TEST(WholeRun, FastPathsLeaveEveryFrameAsTheInterpreterDoes) {
  GameMachine fast = make_machine(true);
  GameMachine slow = make_machine(false);
  for (size_t k = 0; k < FAST_PATH_COUNT; ++k) ASSERT_TRUE(fast.fast_path_enabled[k]) << "site " << k;
  ASSERT_EQ(machine_difference(fast, slow), std::nullopt) << "after the first frame";

  ActionScript script(SEED);
  int episodes_ended = 0;
  int rewarded_frames = 0;
  float total_reward = 0.0f;
  int episode_frames = 0;
  int late_frame_ends = 0;
  bool previous_late = false;
  float fast_reward_pair = 0.0f;
  float slow_reward_pair = 0.0f;
  for (int frame = 0; frame < WHOLE_RUN_FRAMES; ++frame) {
    const uint8_t action = script.next();
    const float fast_reward = fast.step_frame(action);
    const float slow_reward = slow.step_frame(action);
    ++episode_frames;
    const auto diff = machine_difference(fast, slow);
    const bool late = diff && one_instruction_ahead(fast, slow);
    ASSERT_TRUE(!diff || late)
        << *diff << "\nframe " << frame << " (frame " << episode_frames << " of episode " << episodes_ended
        << "), action " << fast_path_test::hex(action) << ", fast pc " << fast_path_test::hex(fast.core.cpu.pc, 4)
        << ", slow pc " << fast_path_test::hex(slow.core.cpu.pc, 4);
    ASSERT_FALSE(late && previous_late) << "frame " << frame << ": the lanes stay apart";
    if (late || previous_late) {
      // The instruction between the two boundaries may move the scroll: the
      // two frames around it earn the same in both lanes.
      fast_reward_pair += fast_reward;
      slow_reward_pair += slow_reward;
      if (!late) {
        ASSERT_EQ(fast_reward_pair, slow_reward_pair) << "frames " << frame - 1 << " and " << frame;
        fast_reward_pair = slow_reward_pair = 0.0f;
      }
    } else {
      ASSERT_EQ(fast_reward, slow_reward) << "frame " << frame;
    }
    if (late) ++late_frame_ends;
    previous_late = late;
    if (fast_reward != 0.0f) ++rewarded_frames;
    total_reward += fast_reward;
    if (fast.done) {
      ++episodes_ended;
      EXPECT_EQ(fast.game_info.lives, -1);
      // A done lane stays as it is and earns nothing.
      EXPECT_EQ(fast.step_frame(BUTTON_RIGHT), 0.0f);
      EXPECT_EQ(slow.step_frame(BUTTON_RIGHT), 0.0f);
      start_episode(fast);
      start_episode(slow);
      episode_frames = 0;
      ASSERT_EQ(machine_difference(fast, slow), std::nullopt) << "new episode after frame " << frame;
    }
  }
  EXPECT_GE(episodes_ended, 2);
  EXPECT_GT(rewarded_frames, 100);
  std::printf(
      "[ whole run ] %d frames, %d episodes ended, %d rewarded frames, total reward %.0f, "
      "%d frame ends one instruction later in the fast lane\n",
      WHOLE_RUN_FRAMES, episodes_ended, rewarded_frames, total_reward, late_frame_ends);
}

// The same kind of run with the dispatch counted: every site's routine takes
// steps (and some decline near timeline events), and the fast lane interprets
// a small part of the instructions of the plain one.
TEST(WholeRun, EveryFastPathIsTakenAndMostInstructionsAreSkipped) {
  GameMachine fast = make_machine(true);
  GameMachine slow = make_machine(false);
  CountingHooks hooks{game::FastPathHooks{fast}};
  CountingProbe fast_probe;
  CountingProbe slow_probe;
  nes::NoHooks no_hooks;
  ActionScript script(SEED + 1);
  for (int frame = 0; frame < 3000; ++frame) {
    const uint8_t action = script.next();
    nes::run_frame_loop(fast.core, action, hooks, fast_probe);
    nes::run_frame_loop(slow.core, action, no_hooks, slow_probe);
    if (fast.core.ram[game::RAM_LIVES] == game::LIVES_GAME_OVER) {
      start_episode(fast);
      start_episode(slow);
    }
  }
  const auto diff = machine_difference(fast, slow);
  EXPECT_TRUE(!diff || one_instruction_ahead(fast, slow)) << *diff;

  std::string counts;
  uint64_t declines = 0;
  for (size_t k = 0; k < FAST_PATH_COUNT; ++k) {
    EXPECT_GT(hooks.taken[k], 0u) << game::FAST_PATH_SITES[k].routine << " never took a step";
    declines += hooks.declined[k];
    counts += std::string(" ") + game::FAST_PATH_SITES[k].routine + " " + std::to_string(hooks.taken[k]) +
              "/" + std::to_string(hooks.declined[k]);
  }
  EXPECT_GT(declines, 0u);
  EXPECT_LT(fast_probe.instructions * 2, slow_probe.instructions);
  std::printf("[ whole run ] interpreted instructions: fast %llu, plain %llu\n[ whole run ] taken/declined:%s\n",
              static_cast<unsigned long long>(fast_probe.instructions),
              static_cast<unsigned long long>(slow_probe.instructions), counts.c_str());
}
