// Chunked save states: the chunk search, the location of the required and
// optional chunks, and their application compared with setting the fields
// directly, over generated entries with unknown tags, gaps, padding and decoys.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "chunked_state.h"
#include "chunked_entries.h"
#include "test_util.h"

using nes::ChunkedState;
using nes::MissingStateField;
using nes::NesCore;
using namespace chunked_entries;

namespace {

// A console in the middle of things: every field the load writes or keeps
// holds something other than its load value.
NesCore busy_core(std::mt19937_64& rng) {
  NesCore c = test_util::core_with_program({});
  c.cpu = nes::Cpu{0x1234, 1, 2, 3, 4, 5};
  for (uint8_t& b : c.ram) b = static_cast<uint8_t>(rng());
  c.extra_cycles = 513;
  c.controller_strobe = true;
  c.controller_state = 0x81;
  c.controller_shift = 0x42;
  nes::Ppu& p = c.ppu;
  p.addr = p.temp_addr = p.scroll_addr = p.render_addr = 0x2345;
  p.fine_x = 5;
  p.first_write = false;
  p.scroll_x_low = static_cast<uint8_t>(rng());
  p.scroll_y_px = 77;
  p.data_buffer = 0x99;
  p.frame = 1234;
  p.frame_dot = 20000;
  p.next_event_dot = 89342;
  p.nmi_pending = p.horizontal_scroll_write_pending = true;
  p.current_status_bar_split_x = 100;
  p.last_status_bar_split_x = 200;
  p.scroll_override_x_px = uint16_t{9};
  p.gray_lut_dirty = 0x0F;
  p.background_cache.frame.assign(nes::BAND_BYTES, 3);
  return c;
}

std::string missing(std::span<const uint8_t> entry) {
  auto r = nes::locate_chunked_state(entry);
  if (auto* m = std::get_if<MissingStateField>(&r)) return m->message();
  return "<found>";
}


}  // namespace

TEST(ChunkSearch, FindsTheFirstChunkOfTheExactSizeWithinTheEntry) {
  const Bytes pc_a = chunk("PC", {0x11, 0x22});
  EXPECT_FALSE(nes::find_state_chunk(Bytes(7, 0), "", 0));
  EXPECT_FALSE(nes::find_state_chunk(Bytes{'P', 'C', 0, 0, 2, 0, 0}, "PC", 2));

  // Another size is passed over, as is a chunk whose data would run past the end.
  Bytes e = cat({chunk("PC", {1, 2, 3}), pc_a});
  auto found = nes::find_state_chunk(e, "PC", 2);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->data(), e.data() + 11 + 8);
  EXPECT_EQ((*found)[1], 0x22);
  const Bytes ends_inside(pc_a.begin(), pc_a.end() - 1);
  EXPECT_FALSE(nes::find_state_chunk(ends_inside, "PC", 2));
  EXPECT_TRUE(nes::find_state_chunk(pc_a, "PC", 2));

  // Tags are padded with zeros: "PC" is not "PCX", "A" is not "AB".
  EXPECT_FALSE(nes::find_state_chunk(chunk("PCX", {1, 2}), "PC", 2));
  EXPECT_FALSE(nes::find_state_chunk(chunk("AB", {1}), "A", 1));
  EXPECT_TRUE(nes::find_state_chunk(chunk("A", {1}), "A", 1));

  // Two PC chunks: the lower offset wins. A chunk hidden in another's data
  // counts when it comes first: the search does not skip chunk data.
  const Bytes two = cat({chunk("PC", {0xAA, 0xBB}), chunk("PC", {0xCC, 0xDD})});
  EXPECT_EQ((*nes::find_state_chunk(two, "PC", 2))[0], 0xAA);
  const Bytes hidden = cat({chunk("ZZZZ", cat({Bytes{9}, chunk("PC", {0x01, 0x02})})), chunk("PC", {0x03, 0x04})});
  EXPECT_EQ((*nes::find_state_chunk(hidden, "PC", 2))[0], 0x01);

  // Unaligned offsets and leading garbage are searched too.
  const Bytes shifted = cat({Bytes{0, 'P', 'C'}, chunk("PC", {0x55, 0x66})});
  EXPECT_EQ((*nes::find_state_chunk(shifted, "PC", 2))[0], 0x55);
}

TEST(ChunkSearch, HugeSizeFieldsDoNotWrap) {
  const Bytes e = chunk("RAM", Bytes(8, 1), 0xFFFFFFFFu);
  EXPECT_FALSE(nes::find_state_chunk(e, "RAM", 0xFFFFFFFFu));
}

TEST(ChunkLocation, FirstMissingRequiredChunkInOrder) {
  std::mt19937_64 rng(4);
  const auto state = random_state(rng);
  EXPECT_EQ(missing(full_entry(state)), "<found>");
  EXPECT_EQ(missing(Bytes{}), "state field PC with size 2 was not found");
  EXPECT_EQ(missing(Bytes(7, 'P')), "state field PC with size 2 was not found");
  for (size_t k = 0; k < REQUIRED.size(); ++k) {
    const auto& [tag, size] = REQUIRED[k];
    const std::string expected = "state field " + tag + " with size " + std::to_string(size) + " was not found";
    // Left out, with every later chunk also left out, or present only with a wrong size.
    auto without = state;
    without.erase(tag);
    EXPECT_EQ(missing(full_entry(without)), expected);
    for (size_t j = k; j < REQUIRED.size(); ++j) without.erase(REQUIRED[j].first);
    EXPECT_EQ(missing(full_entry(without)), expected);
    auto resized = state;
    resized[tag].push_back(0);
    EXPECT_EQ(missing(full_entry(resized)), expected);
  }
  // A RAM chunk whose data would end one byte past the entry.
  auto no_ram = state;
  no_ram.erase("RAM");
  Bytes e = full_entry(no_ram);
  Bytes ram = chunk("RAM", state.at("RAM"));
  ram.pop_back();
  e = cat({e, ram});
  EXPECT_EQ(missing(e), "state field RAM with size 2048 was not found");
  // A only with size 2.
  auto wide_a = state;
  wide_a["A"] = {1, 2};
  const Bytes wide_entry = full_entry(wide_a);
  auto r = nes::locate_chunked_state(wide_entry);
  ASSERT_TRUE(std::holds_alternative<MissingStateField>(r));
  EXPECT_EQ(std::get<MissingStateField>(r).name, "A");
  EXPECT_EQ(std::get<MissingStateField>(r).size, 1u);
}

TEST(ChunkLocation, OptionalChunksAndTheirAbsence) {
  std::mt19937_64 rng(5);
  auto state = random_state(rng);
  for (auto& [tag, size] : OPTIONAL) state.erase(tag);
  const Bytes bare = full_entry(state);  // the located chunks point into it
  auto r = nes::locate_chunked_state(bare);
  ASSERT_TRUE(std::holds_alternative<ChunkedState>(r));
  EXPECT_FALSE(std::get<ChunkedState>(r).radd);
  EXPECT_FALSE(std::get<ChunkedState>(r).tadd);
  EXPECT_FALSE(std::get<ChunkedState>(r).xoff);

  NesCore c = busy_core(rng);
  nes::apply_chunked_state(c, std::get<ChunkedState>(r));
  EXPECT_EQ(c.ppu.addr, 0);
  EXPECT_EQ(c.ppu.render_addr, 0);
  EXPECT_EQ(c.ppu.temp_addr, 0);
  EXPECT_EQ(c.ppu.scroll_addr, 0);
  EXPECT_EQ(c.ppu.fine_x, 0);

  state["RADD"] = {0x34, 0x12};
  state["TADD"] = {0x78, 0x56};
  state["XOFF"] = {0x07};
  // An optional chunk of the wrong size counts as absent.
  Bytes e = cat({full_entry(state), chunk("XOFF", {1, 2})});
  r = nes::locate_chunked_state(e);
  ASSERT_TRUE(std::holds_alternative<ChunkedState>(r));
  nes::apply_chunked_state(c, std::get<ChunkedState>(r));
  EXPECT_EQ(c.ppu.addr, 0x1234);
  EXPECT_EQ(c.ppu.render_addr, 0x1234);
  EXPECT_EQ(c.ppu.temp_addr, 0x5678);
  EXPECT_EQ(c.ppu.scroll_addr, 0x5678);
  EXPECT_EQ(c.ppu.fine_x, 7);
  state.erase("XOFF");
  const Bytes wrong_xoff = cat({full_entry(state), chunk("XOFF", {1, 2})});
  r = nes::locate_chunked_state(wrong_xoff);
  EXPECT_FALSE(std::get<ChunkedState>(r).xoff);
}

TEST(ChunkApply, GeneratedEntriesLoadLikeADirectSet) {
  std::mt19937_64 rng(6);
  for (int i = 0; i < 200; ++i) {
    const auto state = random_state(rng);
    const Bytes entry = random_entry(state, rng);
    NesCore loaded = busy_core(rng);
    NesCore expected = loaded;
    expected.ppu.background_cache.frame = loaded.ppu.background_cache.frame;

    auto r = nes::locate_chunked_state(entry);
    ASSERT_TRUE(std::holds_alternative<ChunkedState>(r)) << std::get<MissingStateField>(r).message();
    nes::apply_chunked_state(loaded, std::get<ChunkedState>(r));
    direct_set(expected, state);

    ASSERT_EQ(loaded.write_portable_state(), expected.write_portable_state());
    EXPECT_EQ(loaded.ppu.gray_palette, expected.ppu.gray_palette);
    EXPECT_EQ(loaded.ppu.gray_lut, expected.ppu.gray_lut);
    EXPECT_EQ(loaded.ppu.gray_lut_dirty.load(), 0);
    // Not carried by the format: kept as they were.
    EXPECT_EQ(loaded.ppu.scroll_x_low, expected.ppu.scroll_x_low);
    EXPECT_EQ(loaded.ppu.scroll_y_px, 77);
    EXPECT_EQ(loaded.ppu.data_buffer, 0x99);
    EXPECT_EQ(loaded.ppu.frame, 1234u);
    EXPECT_EQ(loaded.ppu.sprite0_hit_dot, std::optional<uint64_t>(17733));
    EXPECT_EQ(loaded.ppu.background_cache.frame.size(), nes::BAND_BYTES);
  }
}

TEST(ChunkApply, StatusAndScrollBitAreTakenAsStored) {
  std::mt19937_64 rng(8);
  auto state = random_state(rng);
  state["PPUR"] = {0x81, 0x1E, 0xC0, 0x10};
  NesCore c = busy_core(rng);
  c.ppu.scroll_x_low = 0x2A;
  const Bytes entry = full_entry(state);
  auto r = nes::locate_chunked_state(entry);
  nes::apply_chunked_state(c, std::get<ChunkedState>(r));
  EXPECT_EQ(c.ppu.ctrl, 0x81);
  EXPECT_EQ(c.ppu.mask, 0x1E);
  EXPECT_EQ(c.ppu.status, 0xC0);
  EXPECT_EQ(c.ppu.oam_addr, 0x10);
  EXPECT_EQ(c.ppu.scroll_x_px, 0x12A);
  EXPECT_EQ(c.ppu.next_event_dot, 341u);
  EXPECT_EQ(c.ppu.frame_dot, 0u);
}
