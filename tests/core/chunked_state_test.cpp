// Chunked save states: the chunk search, the location of the required and
// optional chunks, and their application compared with setting the fields
// directly, over generated entries with unknown tags, gaps, padding and decoys.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "chunked_state.h"
#include "test_util.h"

using nes::ChunkedState;
using nes::MissingStateField;
using nes::NesCore;

namespace {

using Bytes = std::vector<uint8_t>;

// One chunk: tag padded to 4 bytes, 32-bit little-endian size, data.
Bytes chunk(const std::string& tag, const Bytes& data, uint32_t size_field) {
  Bytes out(tag.begin(), tag.end());
  out.resize(4, 0);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(size_field >> (8 * i)));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
Bytes chunk(const std::string& tag, const Bytes& data) {
  return chunk(tag, data, static_cast<uint32_t>(data.size()));
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<std::pair<std::string, size_t>> REQUIRED = {
    {"PC", 2}, {"A", 1}, {"X", 1}, {"Y", 1}, {"S", 1}, {"P", 1},
    {"RAM", 2048}, {"NTAR", 2048}, {"PRAM", 32}, {"SPRA", 256}, {"PPUR", 4}};
const std::vector<std::pair<std::string, size_t>> OPTIONAL = {{"RADD", 2}, {"TADD", 2}, {"XOFF", 1}};

Bytes random_bytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (uint8_t& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

// Data of every chunk of a generated state; the optional ones only sometimes.
std::map<std::string, Bytes> random_state(std::mt19937_64& rng) {
  std::map<std::string, Bytes> s;
  for (auto& [tag, size] : REQUIRED) s[tag] = random_bytes(rng, size);
  for (auto& [tag, size] : OPTIONAL) {
    if (rng() & 1) s[tag] = random_bytes(rng, size);
  }
  return s;
}

// An entry with the chunks in a random order, with unknown chunks, gaps of
// filler bytes, decoys of the right tag but the wrong size before the real
// ones, and a decoy that runs past the end.
Bytes random_entry(const std::map<std::string, Bytes>& state, std::mt19937_64& rng) {
  std::vector<Bytes> parts;
  for (auto& [tag, data] : state) parts.push_back(chunk(tag, data));
  for (int k = 0; k < 3; ++k) parts.push_back(chunk(k == 0 ? "ZZZZ" : "QX", random_bytes(rng, rng() % 40)));
  std::shuffle(parts.begin(), parts.end(), rng);
  Bytes out = random_bytes(rng, rng() % 5);
  for (auto& [tag, data] : state) {
    if (rng() % 3 == 0) out = cat({out, chunk(tag, random_bytes(rng, data.size() + 1))});
  }
  for (const Bytes& p : parts) {
    out = cat({out, p, Bytes(rng() % 4, 0)});
  }
  if (rng() & 1) out = cat({out, chunk("PC", Bytes{1, 2, 3}, 2000)});
  return out;
}

// The load written out field by field, the way a direct set would do it.
void direct_set(NesCore& c, const std::map<std::string, Bytes>& s) {
  auto le16 = [](const Bytes& b) { return static_cast<uint16_t>(b[0] | b[1] << 8); };
  c.cpu.pc = le16(s.at("PC"));
  c.cpu.a = s.at("A")[0];
  c.cpu.x = s.at("X")[0];
  c.cpu.y = s.at("Y")[0];
  c.cpu.sp = s.at("S")[0];
  c.cpu.p = s.at("P")[0];
  std::copy_n(s.at("RAM").begin(), 2048, c.ram.begin());
  nes::Ppu& p = c.ppu;
  std::copy_n(s.at("NTAR").begin(), 2048, p.vram.begin());
  std::copy_n(s.at("PRAM").begin(), 32, p.palette.begin());
  std::copy_n(s.at("SPRA").begin(), 256, p.oam.begin());
  p.ctrl = s.at("PPUR")[0];
  p.mask = s.at("PPUR")[1];
  p.status = s.at("PPUR")[2];
  p.oam_addr = s.at("PPUR")[3];
  p.addr = p.render_addr = s.count("RADD") ? le16(s.at("RADD")) : 0;
  p.temp_addr = p.scroll_addr = s.count("TADD") ? le16(s.at("TADD")) : 0;
  p.fine_x = s.count("XOFF") ? s.at("XOFF")[0] : 0;
  p.first_write = true;
  p.horizontal_scroll_write_pending = p.nmi_pending = false;
  p.current_status_bar_split_x = p.last_status_bar_split_x = 0;
  p.frame_dot = 0;
  p.next_event_dot = 341;
  p.scroll_x_px = static_cast<uint16_t>((p.ctrl & 1) << 8 | p.scroll_x_low);
  for (int i = 0; i < 32; ++i) p.gray_palette[i] = nes::LUMA[p.palette[i] & 0x3F];
  p.gray_lut = nes::build_gray_lut(p.gray_palette.data());
  p.gray_lut_dirty = 0;
  c.extra_cycles = 0;
  c.controller_strobe = false;
  c.controller_state = 0;
  c.controller_shift = 0;
}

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

Bytes full_entry(const std::map<std::string, Bytes>& s) {
  Bytes out;
  for (auto& [tag, data] : s) out = cat({out, chunk(tag, data)});
  return out;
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
  auto r = nes::locate_chunked_state(full_entry(wide_a));
  ASSERT_TRUE(std::holds_alternative<MissingStateField>(r));
  EXPECT_EQ(std::get<MissingStateField>(r).name, "A");
  EXPECT_EQ(std::get<MissingStateField>(r).size, 1u);
}

TEST(ChunkLocation, OptionalChunksAndTheirAbsence) {
  std::mt19937_64 rng(5);
  auto state = random_state(rng);
  for (auto& [tag, size] : OPTIONAL) state.erase(tag);
  auto r = nes::locate_chunked_state(full_entry(state));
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
  r = nes::locate_chunked_state(cat({full_entry(state), chunk("XOFF", {1, 2})}));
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
  auto r = nes::locate_chunked_state(full_entry(state));
  nes::apply_chunked_state(c, std::get<ChunkedState>(r));
  EXPECT_EQ(c.ppu.ctrl, 0x81);
  EXPECT_EQ(c.ppu.mask, 0x1E);
  EXPECT_EQ(c.ppu.status, 0xC0);
  EXPECT_EQ(c.ppu.oam_addr, 0x10);
  EXPECT_EQ(c.ppu.scroll_x_px, 0x12A);
  EXPECT_EQ(c.ppu.next_event_dot, 341u);
  EXPECT_EQ(c.ppu.frame_dot, 0u);
}
