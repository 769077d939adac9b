// The test game cartridge under the plain interpreter: it holds the hook-site
// code, runs a frame per call with an NMI each frame, and its game values move
// with the controller the way the whole-run test relies on.
#include <gtest/gtest.h>

#include "game_info.h"
#include "testgame.h"

using namespace testgame;

namespace {

// Runs one frame of the plain interpreter (no fast paths) and reads the values.
struct PlainRun {
  nes::NesCore core = test_util::load_cart_core("testgame");  // powered on

  game::GameInfo frame(uint8_t action) {
    EXPECT_TRUE(core.run_frame(action)) << "frame without a frame end";
    return game::read_game_info(core.ram);
  }
  uint8_t ram(uint16_t address) const { return core.ram[address]; }
};

}  // namespace

TEST(TestGameCart, HoldsTheCodeOfEveryHookSite) {
  game::GameMachine m(test_util::load_cart_core("testgame"));
  m.fast_path_enabled.fill(false);
  game::validate_fast_path_sites(m.fast_path_enabled, m.core.prg.data(), m.core.prg.size(),
                                 m.core.prg_mask);
  for (size_t k = 0; k < game::FAST_PATH_COUNT; ++k) EXPECT_TRUE(m.fast_path_enabled[k]) << "site " << k;
}

TEST(TestGameCart, RightMovesScrollsAndSplitsEveryFrame) {
  PlainRun run;
  // The power-on set-up takes a few frames; then the game logic runs once a frame.
  for (int i = 0; i < 4; ++i) run.frame(0);
  uint8_t count = run.ram(RAM_FRAME_COUNT);
  game::GameInfo last = run.frame(BUTTON_RIGHT);
  ++count;
  EXPECT_EQ(run.ram(RAM_FRAME_COUNT), count);
  EXPECT_EQ(run.ram(RAM_JOY_BITS), 0x01) << "the controller read stores Right in bit 0";
  int scrolled_frames = 0;
  for (int i = 0; i < 200; ++i) {
    // Right, with a jump now and then over the walls.
    game::GameInfo now = run.frame(BUTTON_RIGHT | (i % 40 < 10 ? BUTTON_A : 0));
    ++count;
    ASSERT_EQ(run.ram(RAM_FRAME_COUNT), count) << "frame " << i << ": one NMI and game logic a frame";
    ASSERT_EQ(run.core.cpu.pc, 0x8057) << "frame " << i << " ends in the idle loop";
    EXPECT_GE(now.x_pos, last.x_pos);
    const unsigned scroll = now.xscroll_hi * 256u + now.xscroll_lo;
    const unsigned last_scroll = last.xscroll_hi * 256u + last.xscroll_lo;
    EXPECT_GE(scroll, last_scroll);
    if (scroll > last_scroll) ++scrolled_frames;
    if (last.xscroll_lo != 0) {
      // The scroll write after the sprite-0 wait (of the scroll the game logic
      // left in the frame before) lands in line 31.
      EXPECT_GT(run.core.ppu.last_status_bar_split_x, 0) << "frame " << i;
      EXPECT_LT(run.core.ppu.last_status_bar_split_x, 100) << "frame " << i;
    }
    last = now;
  }
  EXPECT_GT(last.x_pos, 150);
  EXPECT_GT(scrolled_frames, 50);

  const uint16_t x_before = last.x_pos;
  for (int i = 0; i < 10; ++i) last = run.frame(BUTTON_LEFT);
  EXPECT_LT(last.x_pos, x_before) << "Left moves back";
}

TEST(TestGameCart, TimeCountsDownAndLivesRunOutToTheEnd) {
  PlainRun run;
  for (int i = 0; i < 4; ++i) run.frame(0);
  game::GameInfo info = run.frame(0);
  EXPECT_EQ(info.lives, 2);
  const uint16_t time = info.time;
  for (int i = 0; i < 80; ++i) info = run.frame(0);
  EXPECT_EQ(info.time, time - 10) << "one time unit every eighth frame";

  // Select newly pressed with Down held loses a life; the third one ends the game.
  for (int life = 1; life >= -1; --life) {
    info = run.frame(BUTTON_SELECT | BUTTON_DOWN);
    EXPECT_EQ(info.lives, life);
    info = run.frame(BUTTON_SELECT | BUTTON_DOWN);
    EXPECT_EQ(info.lives, life) << "a held Select counts once";
    info = run.frame(0);
  }
  EXPECT_EQ(run.ram(game::RAM_LIVES), game::LIVES_GAME_OVER);
  EXPECT_NE(run.ram(RAM_GAME_OVER), 0);
  const game::GameInfo frozen = run.frame(BUTTON_RIGHT);
  EXPECT_EQ(frozen.x_pos, info.x_pos) << "nothing moves after the game is over";
}

TEST(TestGameCart, ScoreAndCoinsGrowWhileRunningAndJumping) {
  PlainRun run;
  game::GameInfo info{};
  for (int i = 0; i < 900 && (info.score == 0 || info.coins == 0); ++i) {
    const uint8_t action = BUTTON_RIGHT | BUTTON_B | ((i / 12) % 2 ? BUTTON_A : 0);
    info = run.frame(action);
  }
  EXPECT_GT(info.score, 0u);
  EXPECT_GT(info.coins, 0);
}

TEST(TestGameCart, UpMakesFramesRunPastTheFrameEnd) {
  PlainRun run;
  for (int i = 0; i < 4; ++i) run.frame(0);
  int ended_in_game_code = 0;
  for (int i = 0; i < 20; ++i) {
    run.frame(BUTTON_UP);
    if (run.core.cpu.pc != 0x8057) ++ended_in_game_code;
  }
  EXPECT_GT(ended_in_game_code, 5);
}
