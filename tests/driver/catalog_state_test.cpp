// Loading catalog start states into a lane: the refusals leave the machine as
// it was; a load equals a direct set of the fields, one settling frame and a
// game-value refresh; done is false afterwards.
#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "chunked_entries.h"
#include "frame_loop.h"
#include "game_info.h"
#include "game_machine.h"
#include "test_util.h"
#include "testgame.h"

using game::GameInfo;
using game::GameMachine;
using namespace chunked_entries;

namespace {

auto info_tuple(const GameInfo& g) {
  return std::make_tuple(g.x_pos, g.coins, g.level_hi, g.level_lo, g.lives, g.score, g.scrolling, g.time,
                         g.xscroll_hi, g.xscroll_lo);
}

// Everything of a machine that a load could touch.
struct MachineImage {
  std::vector<uint8_t> core;
  decltype(info_tuple(GameInfo{})) info;
  std::array<bool, game::FAST_PATH_COUNT> flags;
  bool done;
  std::array<uint8_t, nes::PALETTE_SIZE> gray_palette;
  nes::GrayLut gray_lut;
  uint8_t gray_lut_dirty;
  std::vector<uint8_t> cache;
  uint64_t sprite0_hit_dot;

  explicit MachineImage(const GameMachine& m)
      : core(m.core.write_portable_state()),
        info(info_tuple(m.game_info)),
        flags(m.fast_path_enabled),
        done(m.done),
        gray_palette(m.core.ppu.gray_palette),
        gray_lut(m.core.ppu.gray_lut),
        gray_lut_dirty(m.core.ppu.gray_lut_dirty.load()),
        cache(m.core.ppu.background_cache.frame),
        sprite0_hit_dot(m.core.ppu.sprite0_hit_dot.value_or(0)) {}

  bool operator==(const MachineImage&) const = default;
};

// A program that keeps the bus and the scroll latch busy: it reads the status
// port, counts in RAM and writes the count to the scroll port; the NMI handler
// counts too.
GameMachine busy_machine(std::mt19937_64& rng) {
  const std::vector<uint8_t> code = {
      0xAD, 0x02, 0x20,  // $8000 LDA $2002
      0xEE, 0x00, 0x03,  // INC $0300
      0xAD, 0x00, 0x03,  // LDA $0300
      0x8D, 0x05, 0x20,  // STA $2005
      0x4C, 0x00, 0x80,  // JMP $8000
      0xEE, 0x01, 0x03,  // $800F NMI: INC $0301
      0x40,              // RTI
  };
  nes::NesCore core = test_util::core_with_program(code);
  core.prg[0x7FFA] = 0x0F;
  core.prg[0x7FFB] = 0x80;
  GameMachine m(std::move(core));
  m.power_on();
  m.core.run_frame(0);
  m.refresh_game_info();
  for (uint8_t& b : m.core.ram) b = static_cast<uint8_t>(rng());
  m.core.ppu.frame = 500;
  m.core.ppu.scroll_x_low = 0x31;
  m.core.ppu.scroll_y_px = 12;
  m.core.ppu.scroll_override_x_px = uint16_t{40};
  m.core.ppu.gray_lut_dirty = 0x06;
  m.core.ppu.background_cache.frame.assign(nes::BAND_BYTES, 7);
  m.game_info.coins = 42;
  m.done = true;
  return m;
}

// A generated state whose PC is the busy program half of the time.
std::map<std::string, Bytes> runnable_state(std::mt19937_64& rng) {
  auto state = random_state(rng);
  if (rng() & 1) state["PC"] = {0x00, 0x80};
  return state;
}

// A catalog entry holding a running console's state, in the chunk order of the
// format's table.
Bytes entry_of(const nes::NesCore& c) {
  auto le16 = [](uint16_t v) { return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; };
  const nes::Ppu& p = c.ppu;
  return cat({chunk("PC", le16(c.cpu.pc)), chunk("A", {c.cpu.a}), chunk("X", {c.cpu.x}),
              chunk("Y", {c.cpu.y}), chunk("S", {c.cpu.sp}), chunk("P", {c.cpu.p}),
              chunk("RAM", Bytes(c.ram.begin(), c.ram.end())), chunk("NTAR", Bytes(p.vram.begin(), p.vram.end())),
              chunk("PRAM", Bytes(p.palette.begin(), p.palette.end())),
              chunk("SPRA", Bytes(p.oam.begin(), p.oam.end())),
              chunk("PPUR", {p.ctrl, p.mask, p.status, p.oam_addr}), chunk("RADD", le16(p.addr)),
              chunk("TADD", le16(p.temp_addr)), chunk("XOFF", {p.fine_x})});
}

}  // namespace

TEST(CatalogState, EveryMissingChunkIsRefusedWithTheMachineUnchanged) {
  std::mt19937_64 rng(10);
  GameMachine m = busy_machine(rng);
  m.fast_path_enabled[3] = true;
  const MachineImage before(m);
  const auto state = random_state(rng);

  auto expect_refused = [&](const Bytes& entry, const std::string& text) {
    const auto result = m.load_catalog_state(entry);
    ASSERT_TRUE(result.has_value()) << text;
    EXPECT_EQ(result->message(), text);
    EXPECT_TRUE(MachineImage(m) == before) << text;
  };
  expect_refused({}, "state field PC with size 2 was not found");
  expect_refused(Bytes(7, 0), "state field PC with size 2 was not found");
  for (const auto& [tag, size] : REQUIRED) {
    auto without = state;
    without.erase(tag);
    expect_refused(full_entry(without),
                   "state field " + tag + " with size " + std::to_string(size) + " was not found");
  }
  // Only an A chunk of size 2: refused at A, and not even the PC is written.
  auto wide_a = state;
  wide_a["A"] = {1, 2};
  expect_refused(full_entry(wide_a), "state field A with size 1 was not found");
  EXPECT_EQ(m.core.cpu.pc, before.core[12] | before.core[13] << 8);
  // RAM data that would end one byte past the entry.
  auto no_ram = state;
  no_ram.erase("RAM");
  Bytes ram = chunk("RAM", state.at("RAM"));
  ram.pop_back();
  expect_refused(cat({full_entry(no_ram), ram}), "state field RAM with size 2048 was not found");
}

TEST(CatalogState, GeneratedEntriesLoadLikeADirectSetAndOneFrame) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 100; ++i) {
    GameMachine loaded = busy_machine(rng);
    GameMachine expected = loaded;
    expected.core.ppu.background_cache.frame = loaded.core.ppu.background_cache.frame;
    const auto state = runnable_state(rng);
    const Bytes entry = random_entry(state, rng);

    const auto result = loaded.load_catalog_state(entry);
    ASSERT_FALSE(result.has_value()) << result->message();

    direct_set(expected.core, state);
    expected.done = false;
    expected.core.run_frame(0);
    expected.refresh_game_info();
    ASSERT_TRUE(MachineImage(loaded) == MachineImage(expected)) << i;
  }
}

TEST(CatalogState, LoadedLaneIsOneFrameInWithFreshValuesAndDoneClear) {
  std::mt19937_64 rng(12);
  GameMachine m = busy_machine(rng);
  m.fast_path_enabled[5] = true;
  auto state = random_state(rng);
  state["PC"] = {0x00, 0x80};
  state["PPUR"] = {0x80, 0x00, 0x00, 0x00};  // NMI on
  state["RAM"][game::RAM_LIVES] = 0xFF;
  state["RAM"][0x300] = 0;
  state["RAM"][0x301] = 0;
  const uint64_t frame_before = m.core.ppu.frame;

  ASSERT_FALSE(m.load_catalog_state(full_entry(state)).has_value());
  EXPECT_FALSE(m.done);
  EXPECT_EQ(m.core.ppu.frame, frame_before + 1);
  // The settling frame ran to its end: the timeline holds the last
  // instruction's overshoot and waits for the VBlank event again.
  EXPECT_LT(m.core.ppu.frame_dot, 3u * 7);
  EXPECT_EQ(m.core.ppu.next_event_dot, nes::VBLANK_START_DOT);
  EXPECT_EQ(m.core.ram[0x301], 1);  // one NMI
  EXPECT_GT(m.core.ram[0x300], 0);
  EXPECT_EQ(info_tuple(m.game_info), info_tuple(game::read_game_info(m.core.ram)));
  EXPECT_EQ(m.game_info.lives, -1);
  EXPECT_FALSE(m.core.ppu.scroll_override_x_px.has_value());
  EXPECT_TRUE(m.fast_path_enabled[5]);
  EXPECT_EQ(m.core.ppu.background_cache.frame.size(), nes::BAND_BYTES);
  // Not carried by the entry: kept (the program's scroll writes changed only the latch).
  EXPECT_EQ(m.core.ppu.sprite0_hit_dot, std::optional<uint64_t>(17733));

  // The lives byte still reads 0xFF after the next frame: the episode ends there.
  m.step_frame(0);
  EXPECT_TRUE(m.done);
}

// States of the test game taken while it runs: the settling frame through the
// hook sites leaves the lane exactly where the plain interpreter does, and the
// lanes keep stepping alike.
TEST(CatalogState, SettlingFrameThroughTheHookSitesMatchesThePlainFrame) {
  GameMachine source = testgame::make_machine(false);
  for (int i = 0; i < 60; ++i) {
    source.step_frame(i % 20 < 15 ? testgame::BUTTON_RIGHT : testgame::BUTTON_A);
    if (i % 15 != 4) continue;
    const Bytes entry = entry_of(source.core);
    GameMachine fast = testgame::make_machine(true);
    GameMachine plain = testgame::make_machine(false);
    ASSERT_FALSE(fast.load_catalog_state(entry).has_value());
    ASSERT_FALSE(plain.load_catalog_state(entry).has_value());
    plain.fast_path_enabled = fast.fast_path_enabled;
    ASSERT_TRUE(MachineImage(fast) == MachineImage(plain)) << "frame " << i;
    EXPECT_EQ(fast.core.ppu.frame, 2u);
    for (int k = 0; k < 10; ++k) {
      ASSERT_EQ(fast.step_frame(testgame::BUTTON_RIGHT), plain.step_frame(testgame::BUTTON_RIGHT));
    }
    ASSERT_TRUE(MachineImage(fast) == MachineImage(plain)) << "frame " << i;
  }
}
