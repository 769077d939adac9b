// The portable core record: its byte layout, write/read round trips over
// generated consoles, every refusal and its order, and a fuzz loop over
// truncated, extended and mutated records.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include "frame_loop.h"
#include "portable_state_reader.h"
#include "test_util.h"

using nes::NesCore;
using nes::PortableStateReader;

namespace {

// One row of the record: its portable name, offset, width and the field's value
// in a console (integers widened; byte arrays through `bytes`).
struct Field {
  // Must match the name used in the reader's messages, because the truncation test builds its
  // expected text from it.
  const char* name;
  // Byte position from the start of the record, magic included.
  size_t offset;
  size_t width;
  // Set for integer rows and null for byte-array rows, where `bytes` is set instead. The tests
  // branch on this pointer, so a row must fill exactly one of the two.
  uint64_t (*get)(const NesCore&);
  const uint8_t* (*bytes)(const NesCore&);
};

// Rows follow record order without gaps: ram starts at 15 and is 2048 wide, so controller_state is
// at 2063. The optional scroll override takes two rows, a tag and a value that reads as 0 when
// absent. The last row ends at 4447 + 2 = 4449, the size of the record.
const Field FIELDS[] = {
    {"core magic", 0, 8, nullptr, [](const NesCore&) { return nes::PORTABLE_STATE_MAGIC; }},
    {"cpu.a", 8, 1, [](const NesCore& c) -> uint64_t { return c.cpu.a; }, nullptr},
    {"cpu.x", 9, 1, [](const NesCore& c) -> uint64_t { return c.cpu.x; }, nullptr},
    {"cpu.y", 10, 1, [](const NesCore& c) -> uint64_t { return c.cpu.y; }, nullptr},
    {"cpu.sp", 11, 1, [](const NesCore& c) -> uint64_t { return c.cpu.sp; }, nullptr},
    {"cpu.pc", 12, 2, [](const NesCore& c) -> uint64_t { return c.cpu.pc; }, nullptr},
    {"cpu.p", 14, 1, [](const NesCore& c) -> uint64_t { return c.cpu.p; }, nullptr},
    {"ram", 15, 2048, nullptr, [](const NesCore& c) { return c.ram.data(); }},
    {"controller_state", 2063, 1, [](const NesCore& c) -> uint64_t { return c.controller_state; }, nullptr},
    {"controller_shift", 2064, 1, [](const NesCore& c) -> uint64_t { return c.controller_shift; }, nullptr},
    {"controller_strobe", 2065, 1, [](const NesCore& c) -> uint64_t { return c.controller_strobe; }, nullptr},
    {"extra_cycles", 2066, 2, [](const NesCore& c) -> uint64_t { return c.extra_cycles; }, nullptr},
    {"ppu.ctrl", 2068, 1, [](const NesCore& c) -> uint64_t { return c.ppu.ctrl; }, nullptr},
    {"ppu.mask", 2069, 1, [](const NesCore& c) -> uint64_t { return c.ppu.mask; }, nullptr},
    {"ppu.status", 2070, 1, [](const NesCore& c) -> uint64_t { return c.ppu.status; }, nullptr},
    {"ppu.oam_addr", 2071, 1, [](const NesCore& c) -> uint64_t { return c.ppu.oam_addr; }, nullptr},
    {"ppu.oam", 2072, 256, nullptr, [](const NesCore& c) { return c.ppu.oam.data(); }},
    {"ppu.vram", 2328, 2048, nullptr, [](const NesCore& c) { return c.ppu.vram.data(); }},
    {"ppu.palette", 4376, 32, nullptr, [](const NesCore& c) { return c.ppu.palette.data(); }},
    {"ppu.data_buffer", 4408, 1, [](const NesCore& c) -> uint64_t { return c.ppu.data_buffer; }, nullptr},
    {"ppu.addr", 4409, 2, [](const NesCore& c) -> uint64_t { return c.ppu.addr; }, nullptr},
    {"ppu.temp_addr", 4411, 2, [](const NesCore& c) -> uint64_t { return c.ppu.temp_addr; }, nullptr},
    {"ppu.scroll_addr", 4413, 2, [](const NesCore& c) -> uint64_t { return c.ppu.scroll_addr; }, nullptr},
    {"ppu.render_addr", 4415, 2, [](const NesCore& c) -> uint64_t { return c.ppu.render_addr; }, nullptr},
    {"ppu.first_write", 4417, 1, [](const NesCore& c) -> uint64_t { return c.ppu.first_write; }, nullptr},
    {"ppu.fine_x", 4418, 1, [](const NesCore& c) -> uint64_t { return c.ppu.fine_x; }, nullptr},
    {"ppu.scroll_x_px", 4419, 2, [](const NesCore& c) -> uint64_t { return c.ppu.scroll_x_px; }, nullptr},
    {"ppu.scroll_y_px", 4421, 2, [](const NesCore& c) -> uint64_t { return c.ppu.scroll_y_px; }, nullptr},
    {"ppu.scroll_x_low", 4423, 1, [](const NesCore& c) -> uint64_t { return c.ppu.scroll_x_low; }, nullptr},
    {"ppu.scroll_override_x_px.tag", 4424, 1,
     [](const NesCore& c) -> uint64_t { return c.ppu.scroll_override_x_px.has_value(); }, nullptr},
    {"ppu.scroll_override_x_px.value", 4425, 2,
     [](const NesCore& c) -> uint64_t { return c.ppu.scroll_override_x_px.value_or(0); }, nullptr},
    {"ppu.frame_dot", 4427, 4, [](const NesCore& c) -> uint64_t { return c.ppu.frame_dot; }, nullptr},
    {"ppu.next_event_dot", 4431, 4, [](const NesCore& c) -> uint64_t { return c.ppu.next_event_dot; }, nullptr},
    {"ppu.frame", 4435, 8, [](const NesCore& c) -> uint64_t { return c.ppu.frame; }, nullptr},
    {"ppu.nmi_pending", 4443, 1, [](const NesCore& c) -> uint64_t { return c.ppu.nmi_pending; }, nullptr},
    {"ppu.horizontal_scroll_write_pending", 4444, 1,
     [](const NesCore& c) -> uint64_t { return c.ppu.horizontal_scroll_write_pending; }, nullptr},
    {"ppu.current_status_bar_split_x", 4445, 2,
     [](const NesCore& c) -> uint64_t { return c.ppu.current_status_bar_split_x; }, nullptr},
    {"ppu.last_status_bar_split_x", 4447, 2,
     [](const NesCore& c) -> uint64_t { return c.ppu.last_status_bar_split_x; }, nullptr},
};

const Field& field(const char* name) {
  for (const Field& f : FIELDS) {
    if (std::strcmp(f.name, name) == 0) return f;
  }
  // A mistyped name stops the test here instead of letting it edit the wrong bytes.
  throw std::logic_error(name);
}

// Assembles the value from the least significant byte up: 0x34, 0x12 gives 0x1234. The cast comes
// before the shift because shifting a plain int by 32 or more is undefined. Width may be at most
// 8, and the buffer must reach the end of the field.
uint64_t read_le(const std::vector<uint8_t>& b, size_t offset, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(b[offset + i]) << (8 * i);
  return v;
}

// Takes position and width from the table and drops higher bits that do not fit. It is meant for
// integer rows only, since a width above 8 would shift by 64 or more. The buffer must still
// contain the whole field, so shorten a record after editing it, not before.
void write_le(std::vector<uint8_t>& b, const char* name, uint64_t v) {
  const Field& f = field(name);
  for (size_t i = 0; i < f.width; ++i) b[f.offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A console of a generated cartridge (random PRG of 16 or 32 KB, random CHR,
// random mirroring).
NesCore random_cartridge_core(std::mt19937_64& rng) {
  // One random bit picks between the two PRG sizes, so both one-bank and two-bank consoles get
  // generated.
  std::vector<uint8_t> prg((rng() & 1) ? 32768 : 16384);
  for (uint8_t& b : prg) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> chr(nes::CHR_SIZE);
  for (uint8_t& b : chr) b = static_cast<uint8_t>(rng());
  return NesCore(std::move(prg), std::move(chr), (rng() & 1) != 0);
}

// Fills every carried field with a random value that emulation can reach, and
// makes the derived caches stale so that a reader must rebuild them.
void randomize_carried(NesCore& c, std::mt19937_64& rng) {
  auto u8 = [&] { return static_cast<uint8_t>(rng()); };
  auto u16 = [&] { return static_cast<uint16_t>(rng()); };
  auto flag = [&] { return (rng() & 1) != 0; };
  // Braced initialisers are evaluated left to right, so a fixed seed gives the same console on
  // every run. Adding or moving a draw in this function changes all values drawn after it.
  c.cpu = nes::Cpu{u16(), u8(), u8(), u8(), u8(), u8()};
  for (uint8_t& b : c.ram) b = u8();
  c.controller_state = u8();
  c.controller_shift = u8();
  c.controller_strobe = flag();
  c.extra_cycles = u16();
  nes::Ppu& p = c.ppu;
  p.ctrl = u8();
  p.mask = u8();
  p.status = u8();
  p.oam_addr = u8();
  for (uint8_t& b : p.oam) b = u8();
  for (uint8_t& b : p.vram) b = u8();
  for (uint8_t& b : p.palette) b = u8();
  p.data_buffer = u8();
  p.addr = u16();
  p.temp_addr = u16();
  p.scroll_addr = u16();
  p.render_addr = u16();
  p.first_write = flag();
  p.fine_x = u8();
  p.scroll_x_px = u16();
  p.scroll_y_px = u16();
  p.scroll_x_low = u8();
  // Absent and present-with-zero have the same value bytes in the record and differ only in the
  // tag, so zero gets a case of its own; a random 16-bit value would rarely hit it.
  switch (rng() % 3) {
    case 0: p.scroll_override_x_px.reset(); break;
    case 1: p.scroll_override_x_px = uint16_t{0}; break;
    default: p.scroll_override_x_px = u16(); break;
  }
  p.frame_dot = rng() % nes::FRAME_DOTS;
  // Collects the event dots that lie strictly after frame_dot. The list cannot be empty, because
  // frame_dot is below FRAME_DOTS and FRAME_DOTS is itself a candidate. With frame_dot at 17733,
  // for example, the sprite hit at 17733 is left out.
  std::vector<uint64_t> next;
  for (uint64_t d : {nes::VBLANK_START_DOT, nes::VBLANK_END_DOT, nes::SPRITE0_HIT_DOT, nes::FRAME_DOTS}) {
    if (d > p.frame_dot) next.push_back(d);
  }
  p.next_event_dot = next[rng() % next.size()];
  // Mixes small counts with full 64-bit ones, so that the upper bytes of the field are exercised
  // too.
  p.frame = (rng() & 1) ? rng() : rng() % 1000;
  p.nmi_pending = flag();
  p.horizontal_scroll_write_pending = flag();
  // The remainder by 257 gives 0 to 256, which is exactly the range the reader accepts.
  p.current_status_bar_split_x = static_cast<uint16_t>(rng() % 257);
  p.last_status_bar_split_x = static_cast<uint16_t>(rng() % 257);
  // Stale caches: the reader rebuilds them from the carried palette.
  p.gray_palette.fill(0x33);
  p.gray_lut_dirty = 0x05;
  // A filled cache lets the tests tell a console whose cache was emptied from one whose cache was
  // merely copied.
  p.background_cache.frame.assign(nes::BAND_BYTES, 0x44);
}

// Every carried field of `a` equals that of `b`.
void expect_carried_equal(const NesCore& a, const NesCore& b) {
  for (const Field& f : FIELDS) {
    if (f.get) {
      // A non-fatal check, so one run lists every field that differs, by name.
      EXPECT_EQ(f.get(a), f.get(b)) << f.name;
    } else {
      EXPECT_EQ(std::memcmp(f.bytes(a), f.bytes(b), f.width), 0) << f.name;
    }
  }
  EXPECT_EQ(a.ppu.scroll_override_x_px, b.ppu.scroll_override_x_px);
}

// Reads `bytes` from an allocation of exactly their length, so that any read
// past the end is caught by the address sanitizer.
std::variant<NesCore, std::string> read_exact(const NesCore& tmpl, const std::vector<uint8_t>& bytes) {
  // A vector shortened by resize keeps its old capacity, and an overrun could land there
  // unnoticed; a fresh buffer of the exact length has no such slack. An empty record still gets
  // one byte allocated, and the span passed on has length 0.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[bytes.size() ? bytes.size() : 1]);
  std::copy(bytes.begin(), bytes.end(), buf.get());
  return NesCore::read_portable_state(tmpl, std::span<const uint8_t>(buf.get(), bytes.size()));
}

// "<accepted>" stands for success, so a test can expect either outcome with one string comparison.
std::string refusal(const NesCore& tmpl, const std::vector<uint8_t>& bytes) {
  auto r = read_exact(tmpl, bytes);
  if (auto* e = std::get_if<std::string>(&r)) return *e;
  return "<accepted>";
}

// `need` is the full width of the field and `have` is what remains from its offset on. A record
// one byte short ends inside the last split field, giving need 2, have 1.
std::string truncated(const char* name, size_t need, size_t have) {
  return "portable state is truncated at " + std::string(name) + ": need " + std::to_string(need) +
         " bytes, have " + std::to_string(have);
}

class CoreRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed seed makes the valid record the same for each test of this fixture.
    std::mt19937_64 rng(7);
    source = std::make_unique<NesCore>(test_util::core_with_program({0xEA}));
    randomize_carried(*source, rng);
    // Replaces the random timeline with a known valid one, so a test that edits some other field
    // is not refused because of the dots.
    source->ppu.frame_dot = 1000;
    source->ppu.next_event_dot = nes::VBLANK_END_DOT;
    // Present and non-zero, so the record starts out with tag 1 and value 300 for the tests that
    // edit the tag or the value.
    source->ppu.scroll_override_x_px = uint16_t{300};
    // Built from the same program as the source, because the record does not carry the cartridge
    // and the template has to supply it.
    tmpl = std::make_unique<NesCore>(test_util::core_with_program({0xEA}));
    valid = source->write_portable_state();
  }
  std::unique_ptr<NesCore> source, tmpl;
  // Tests copy this record and damage the copy, so the only fault in it is the one they put there.
  std::vector<uint8_t> valid;
};

}  // namespace

TEST(CoreRecordLayout, FieldsArePackedInTableOrder) {
  size_t end = 0;
  for (const Field& f : FIELDS) {
    // A gap or an overlap between two rows shows up here as an offset that differs from the end of
    // the row before it.
    EXPECT_EQ(f.offset, end) << f.name;
    end = f.offset + f.width;
  }
  EXPECT_EQ(end, nes::PORTABLE_STATE_SIZE);
  // The literal pins the size, so a change to the record cannot pass just because the constant was
  // changed along with it.
  EXPECT_EQ(nes::PORTABLE_STATE_SIZE, 4449u);
}

TEST(CoreRecordLayout, EveryFieldAtItsOffsetLittleEndian) {
  std::mt19937_64 rng(1);
  for (int i = 0; i < 50; ++i) {
    NesCore c = random_cartridge_core(rng);
    randomize_carried(c, rng);
    const std::vector<uint8_t> b = c.write_portable_state();
    ASSERT_EQ(b.size(), 4449u);
    // Spelled out in full because the table's magic row compares the record only with the constant
    // itself. The count of 8 includes the zero at the end.
    EXPECT_EQ(std::memcmp(b.data(), "NROMST2\0", 8), 0);
    for (const Field& f : FIELDS) {
      if (f.get) {
        // Limits the console's value to what the field can hold: a width of 4 gives the mask
        // 0xFFFFFFFF. Width 8 is handled separately, since shifting a 64-bit one by 64 is
        // undefined.
        const uint64_t expected = f.width == 8 ? f.get(c) : f.get(c) & ((uint64_t{1} << (8 * f.width)) - 1);
        EXPECT_EQ(read_le(b, f.offset, f.width), expected) << f.name;
      } else {
        EXPECT_EQ(std::memcmp(b.data() + f.offset, f.bytes(c), f.width), 0) << f.name;
      }
    }
  }
}

TEST(CoreRecordLayout, DotsWriteTheirLowBitsAndOverrideItsTag) {
  NesCore c = test_util::core_with_program({});
  // Dots are wider in the console than in the record, and the writer keeps the low four bytes
  // without complaint. 0x1'0000'0005 is stored as 5, and the next one as 0x155, which is 341.
  c.ppu.frame_dot = 0x1'0000'0005ULL;
  c.ppu.next_event_dot = 0x2'0000'0155ULL;
  c.ppu.frame = 0x0102030405060708ULL;
  c.ppu.scroll_override_x_px.reset();
  std::vector<uint8_t> b = c.write_portable_state();
  EXPECT_EQ(read_le(b, 4427, 4), 5u);
  EXPECT_EQ(read_le(b, 4431, 4), 0x155u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 4435, b.begin() + 4443),
            (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  // Three bytes from 4424 cover the tag and both value bytes, so one comparison shows that an
  // absent override is written as zeros throughout.
  EXPECT_EQ(read_le(b, 4424, 3), 0u);
  c.ppu.scroll_override_x_px = uint16_t{0x1234};
  b = c.write_portable_state();
  EXPECT_EQ(b[4424], 1);
  EXPECT_EQ(read_le(b, 4425, 2), 0x1234u);
}

TEST(CoreRecordRoundTrip, GeneratedConsolesComeBackInEveryCarriedField) {
  std::mt19937_64 rng(2);
  for (int i = 0; i < 200; ++i) {
    NesCore written = random_cartridge_core(rng);
    // Template: a fresh console of the same cartridge.
    NesCore tmpl(written.prg, written.ppu.chr, written.ppu.vertical_mirroring);
    randomize_carried(written, rng);
    // Taken before the template's caches are disturbed. The record holds no cache data, so the
    // comparison at the end is not affected by the two assignments below.
    const std::vector<uint8_t> tmpl_before = tmpl.write_portable_state();
    tmpl.ppu.background_cache.frame.assign(nes::BAND_BYTES, 9);
    tmpl.ppu.gray_lut_dirty = 0x0A;

    auto result = read_exact(tmpl, written.write_portable_state());
    // The streamed text is evaluated only when the assertion fails, which is when the variant does
    // hold the string.
    ASSERT_TRUE(std::holds_alternative<NesCore>(result)) << std::get<std::string>(result);
    const NesCore& read = std::get<NesCore>(result);
    expect_carried_equal(read, written);

    // Cartridge-fixed fields from the template; caches rebuilt from the palette.
    EXPECT_EQ(read.prg, tmpl.prg);
    EXPECT_EQ(read.prg_mask, tmpl.prg_mask);
    EXPECT_EQ(read.ppu.chr, tmpl.ppu.chr);
    EXPECT_EQ(read.ppu.chr_rows, tmpl.ppu.chr_rows);
    EXPECT_EQ(read.ppu.chr_mask, tmpl.ppu.chr_mask);
    EXPECT_EQ(read.ppu.vertical_mirroring, tmpl.ppu.vertical_mirroring);
    EXPECT_EQ(read.ppu.sprite0_hit_dot, tmpl.ppu.sprite0_hit_dot);
    for (size_t k = 0; k < nes::PALETTE_SIZE; ++k) {
      // Only the low six bits of a palette byte select a brightness, so a stored 0xFF looks up
      // entry 63. The carried byte itself keeps its upper bits.
      ASSERT_EQ(read.ppu.gray_palette[k], nes::LUMA[written.ppu.palette[k] & 0x3F]);
    }
    EXPECT_EQ(read.ppu.gray_lut, nes::build_gray_lut(read.ppu.gray_palette.data()));
    EXPECT_EQ(read.ppu.gray_lut_dirty.load(), 0);
    // The template's cache was filled above, so an empty one here shows that it was not copied
    // into the result.
    EXPECT_TRUE(read.ppu.background_cache.frame.empty());
    EXPECT_EQ(read.write_portable_state(), written.write_portable_state());

    // The template is unchanged, its cache and stale bits included.
    EXPECT_EQ(tmpl.write_portable_state(), tmpl_before);
    // Reading must treat the template as input only, so the cache and dirty bits set above have to
    // be still there.
    EXPECT_EQ(tmpl.ppu.background_cache.frame.size(), nes::BAND_BYTES);
    EXPECT_EQ(tmpl.ppu.gray_lut_dirty.load(), 0x0A);
  }
}

TEST(CoreRecordRoundTrip, ReadingOverItsOwnSourceEmptiesTheCopysCache) {
  std::mt19937_64 rng(3);
  NesCore c = random_cartridge_core(rng);
  randomize_carried(c, rng);
  // The console serves as both template and source. Its filled cache would match the record's
  // contents, yet the result must still start with an empty one.
  auto result = read_exact(c, c.write_portable_state());
  ASSERT_TRUE(std::holds_alternative<NesCore>(result));
  EXPECT_TRUE(std::get<NesCore>(result).ppu.background_cache.frame.empty());
  EXPECT_EQ(c.ppu.background_cache.frame.size(), nes::BAND_BYTES);
}

TEST_F(CoreRecord, TruncationNamesTheFieldThatRunsOut) {
  for (const Field& f : FIELDS) {
    // Tries the field with nothing left and with one byte missing, and wider fields also with a
    // single byte present. For ram that means 0, 2047 and 1 bytes.
    std::vector<size_t> haves = {0, f.width - 1};
    if (f.width > 2) haves.push_back(1);
    for (size_t have : haves) {
      // Everything before the cut comes from a valid record, so the earlier fields pass and the
      // cut field is the first one to fail.
      const std::vector<uint8_t> cut(valid.begin(), valid.begin() + f.offset + have);
      EXPECT_EQ(refusal(*tmpl, cut), truncated(f.name, f.width, have)) << f.name << " " << have;
    }
  }
  EXPECT_EQ(refusal(*tmpl, {}), truncated("core magic", 8, 0));
  const std::vector<uint8_t> short_one(valid.begin(), valid.end() - 1);
  EXPECT_EQ(refusal(*tmpl, short_one), truncated("ppu.last_status_bar_split_x", 2, 1));
}

TEST_F(CoreRecord, TrailingBytesAreRefusedThoughEveryFieldIsValid) {
  std::vector<uint8_t> b = valid;
  b.push_back(0);
  EXPECT_EQ(refusal(*tmpl, b), "portable state has 1 trailing bytes");
  // The vector already has one extra byte, so this adds sixteen more, for 17 in total. Their
  // values do not matter.
  b.resize(valid.size() + 17, 0xFF);
  EXPECT_EQ(refusal(*tmpl, b), "portable state has 17 trailing bytes");
}

TEST_F(CoreRecord, EveryMagicByteIsChecked) {
  for (size_t i = 0; i < 8; ++i) {
    std::vector<uint8_t> b = valid;
    // Covers the eighth byte as well, which goes from 0 to 1; a comparison that stopped at a
    // string terminator would miss that.
    b[i] ^= 0x01;
    EXPECT_EQ(refusal(*tmpl, b), "portable state has invalid core magic") << i;
  }
}

TEST_F(CoreRecord, BooleansMustBeZeroOrOne) {
  for (const char* name : {"controller_strobe", "ppu.first_write", "ppu.nmi_pending",
                           "ppu.horizontal_scroll_write_pending"}) {
    // 2 is the smallest invalid value. 255 has its lowest bit set, so a reader that looked at that
    // bit alone would take it for true.
    for (uint8_t v : {2, 255}) {
      std::vector<uint8_t> b = valid;
      write_le(b, name, v);
      EXPECT_EQ(refusal(*tmpl, b),
                "portable state " + std::string(name) + " has invalid boolean " + std::to_string(v));
    }
  }
}

TEST_F(CoreRecord, OverrideTagAndAbsentValue) {
  std::vector<uint8_t> b = valid;
  write_le(b, "ppu.scroll_override_x_px.tag", 2);
  EXPECT_EQ(refusal(*tmpl, b), "portable state ppu.scroll_override_x_px has invalid tag 2");
  // Refused before the value is read, even when the record ends right after the tag.
  b.resize(4425);
  EXPECT_EQ(refusal(*tmpl, b), "portable state ppu.scroll_override_x_px has invalid tag 2");

  b = valid;
  // An absent override must have zero value bytes. That leaves a single encoding for "absent",
  // which is needed for an accepted record to write back to the same bytes.
  write_le(b, "ppu.scroll_override_x_px.tag", 0);
  write_le(b, "ppu.scroll_override_x_px.value", 5);
  EXPECT_EQ(refusal(*tmpl, b), "portable state ppu.scroll_override_x_px has a non-zero absent value");

  write_le(b, "ppu.scroll_override_x_px.value", 0);
  auto absent = read_exact(*tmpl, b);
  ASSERT_TRUE(std::holds_alternative<NesCore>(absent));
  EXPECT_FALSE(std::get<NesCore>(absent).ppu.scroll_override_x_px.has_value());

  // The value bytes are still zero from the step above, so only the tag changes, and the result is
  // an override of 0 instead of none.
  write_le(b, "ppu.scroll_override_x_px.tag", 1);
  auto zero = read_exact(*tmpl, b);
  ASSERT_TRUE(std::holds_alternative<NesCore>(zero));
  EXPECT_EQ(std::get<NesCore>(zero).ppu.scroll_override_x_px, std::optional<uint16_t>(0));
}

TEST_F(CoreRecord, TimelineAndSplitRanges) {
  struct Case {
    uint64_t frame_dot, next_event_dot, current_split, last_split;
    std::string expected;  // empty = accepted
  };
  // frame_dot must be below 89342, while next_event_dot may equal it, the end of the frame. The
  // next event must be a known event dot and not lie before frame_dot; being equal is allowed, as
  // in 341 and 341. Both splits may go up to 256.
  const Case cases[] = {
      {89341, 89342, 0, 0, ""},
      {0, 341, 256, 256, ""},
      {341, 341, 0, 0, ""},
      {17733, 17733, 0, 0, ""},
      {89342, 89342, 0, 0, "portable state ppu.frame_dot 89342 is outside the frame"},
      {0xFFFFFFFF, 341, 0, 0, "portable state ppu.frame_dot 4294967295 is outside the frame"},
      {0, 89343, 0, 0, "portable state ppu.next_event_dot 89343 is outside the frame"},
      {0, 342, 0, 0, "portable state ppu.next_event_dot 342 is not an event dot"},
      {0, 0, 0, 0, "portable state ppu.next_event_dot 0 is not an event dot"},
      {0, 17734, 0, 0, "portable state ppu.next_event_dot 17734 is not an event dot"},
      {400, 341, 0, 0, "portable state ppu.next_event_dot 341 lies before ppu.frame_dot 400"},
      {89341, 17733, 0, 0, "portable state ppu.next_event_dot 17733 lies before ppu.frame_dot 89341"},
      {0, 341, 257, 0, "portable state has an invalid status-bar split pixel"},
      {0, 341, 0, 257, "portable state has an invalid status-bar split pixel"},
      {0, 341, 65535, 65535, "portable state has an invalid status-bar split pixel"},
      // The first failing check wins.
      {89342, 89343, 257, 0, "portable state ppu.frame_dot 89342 is outside the frame"},
      {0, 89343, 257, 0, "portable state ppu.next_event_dot 89343 is outside the frame"},
      {400, 341, 257, 0, "portable state ppu.next_event_dot 341 lies before ppu.frame_dot 400"},
      {0, 342, 257, 0, "portable state ppu.next_event_dot 342 is not an event dot"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = valid;
    // All four fields are overwritten, so none of the fixture's own timeline values takes part in
    // the outcome.
    write_le(b, "ppu.frame_dot", c.frame_dot);
    write_le(b, "ppu.next_event_dot", c.next_event_dot);
    write_le(b, "ppu.current_status_bar_split_x", c.current_split);
    write_le(b, "ppu.last_status_bar_split_x", c.last_split);
    auto r = read_exact(*tmpl, b);
    if (c.expected.empty()) {
      ASSERT_TRUE(std::holds_alternative<NesCore>(r)) << std::get<std::string>(r);
      EXPECT_EQ(std::get<NesCore>(r).ppu.frame_dot, c.frame_dot);
      EXPECT_EQ(std::get<NesCore>(r).ppu.next_event_dot, c.next_event_dot);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.frame_dot << " " << c.next_event_dot;
      EXPECT_EQ(std::get<std::string>(r), c.expected);
    }
  }
}

TEST_F(CoreRecord, EventDotsAreTheTemplatesOwn) {
  // The sprite hit dot is not in the record, so removing it from a copy of the template changes
  // which event dots the reader accepts for the same bytes.
  NesCore no_hit = *tmpl;
  no_hit.ppu.sprite0_hit_dot.reset();
  std::vector<uint8_t> b = valid;
  // Dot 100 lies before both 341 and 17733, so neither is refused for lying in the past.
  write_le(b, "ppu.frame_dot", 100);
  write_le(b, "ppu.next_event_dot", 17733);
  EXPECT_EQ(refusal(*tmpl, b), "<accepted>");
  EXPECT_EQ(refusal(no_hit, b), "portable state ppu.next_event_dot 17733 is not an event dot");
  write_le(b, "ppu.next_event_dot", 341);
  EXPECT_EQ(refusal(no_hit, b), "<accepted>");
}

TEST_F(CoreRecord, FrameCounterIsCarriedExactly) {
  std::vector<uint8_t> b = valid;
  write_le(b, "ppu.frame", std::numeric_limits<uint64_t>::max());
  auto r = read_exact(*tmpl, b);
  ASSERT_TRUE(std::holds_alternative<NesCore>(r));
  EXPECT_EQ(std::get<NesCore>(r).ppu.frame, std::numeric_limits<uint64_t>::max());
}

TEST_F(CoreRecord, FirstFailingFieldWins) {
  // Edits are applied at full length and the record is cut or extended afterwards, since write_le
  // needs the whole field to be present. Extra bytes are zeros.
  auto with = [&](std::initializer_list<std::pair<const char*, uint64_t>> edits, size_t len) {
    std::vector<uint8_t> b = valid;
    for (auto [name, v] : edits) write_le(b, name, v);
    b.resize(len, 0);
    return b;
  };
  const size_t full = valid.size();
  struct Case {
    std::vector<uint8_t> bytes;
    std::string expected;
  };
  std::vector<uint8_t> bad_magic_and_bool = with({{"controller_strobe", 3}}, full);
  // The last magic byte is normally zero, so this spoils the magic in addition to the boolean.
  bad_magic_and_bool[7] = 1;
  // Fields are judged in record order as they are read, then trailing bytes, and the dot ranges
  // last. Cut to 3000 bytes, the record still holds controller_strobe at 2065, so that fault is
  // reported before the truncation. A frame_dot of 99999 stays unmentioned as long as the length
  // is wrong.
  const Case cases[] = {
      {bad_magic_and_bool, "portable state has invalid core magic"},
      {with({{"controller_strobe", 3}, {"ppu.first_write", 4}}, full),
       "portable state controller_strobe has invalid boolean 3"},
      {with({{"controller_strobe", 3}}, 3000), "portable state controller_strobe has invalid boolean 3"},
      {with({{"ppu.first_write", 4}, {"ppu.scroll_override_x_px.tag", 9}}, full),
       "portable state ppu.first_write has invalid boolean 4"},
      {with({{"ppu.scroll_override_x_px.tag", 9}, {"ppu.nmi_pending", 2}}, full),
       "portable state ppu.scroll_override_x_px has invalid tag 9"},
      {with({{"ppu.scroll_override_x_px.tag", 0}, {"ppu.scroll_override_x_px.value", 1},
             {"ppu.nmi_pending", 2}},
            full),
       "portable state ppu.scroll_override_x_px has a non-zero absent value"},
      {with({{"ppu.scroll_override_x_px.tag", 0}, {"ppu.scroll_override_x_px.value", 1}}, 4430),
       "portable state ppu.scroll_override_x_px has a non-zero absent value"},
      {with({{"ppu.nmi_pending", 2}}, full + 1), "portable state ppu.nmi_pending has invalid boolean 2"},
      {with({{"ppu.frame_dot", 99999}}, full + 1), "portable state has 1 trailing bytes"},
      {with({{"ppu.frame_dot", 99999}}, full - 1), truncated("ppu.last_status_bar_split_x", 2, 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(*tmpl, c.bytes), c.expected);
}

TEST(PortableStateReaderOps, ReadsAdvanceOnlyOnSuccess) {
  const std::vector<uint8_t> data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x02};
  PortableStateReader rd(data);
  EXPECT_EQ(rd.read_u16("a").value, 0x0201);
  EXPECT_EQ(rd.read_u32("b").value, 0x06050403u);
  EXPECT_EQ(rd.pos, 6u);
  // Only four bytes remain from position 6, so the read is refused and the position stays put for
  // the reads that follow.
  auto r = rd.read_u64("c");
  EXPECT_EQ(r.error, "portable state is truncated at c: need 8 bytes, have 4");
  EXPECT_EQ(rd.pos, 6u);
  // Asking for the trailing bytes does not consume them: the next read still starts at 0x07.
  EXPECT_EQ(rd.finish(), "portable state has 4 trailing bytes");
  auto bytes = rd.read_bytes(3, "d");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value.size(), 3u);
  EXPECT_EQ(bytes.value[0], 0x07);
  EXPECT_EQ(rd.read_bool("e").error, "portable state e has invalid boolean 2");
  // Unlike a truncated read, a refused boolean has used up its byte: the three bytes before it
  // left the position at 9, and it is now 10.
  EXPECT_EQ(rd.pos, 10u);
  EXPECT_EQ(rd.finish(), "");
  EXPECT_EQ(rd.read_u8("f").error, "portable state is truncated at f: need 1 bytes, have 0");

  PortableStateReader le(std::span<const uint8_t>(data.data(), 8));
  EXPECT_EQ(le.read_u64("g").value, 0x0807060504030201ULL);
}

TEST(PortableStateReaderOps, LengthOverflowComesBeforeTruncation) {
  const std::vector<uint8_t> data = {1, 2};
  PortableStateReader rd(data);
  // Moves the position to 1, which the overflow case depends on. From there the largest length
  // would wrap around, while one less ends exactly at the maximum and is reported as truncated.
  // The printed number assumes a 64-bit size_t.
  ASSERT_TRUE(rd.read_u8("x").ok());
  EXPECT_EQ(rd.read_bytes(std::numeric_limits<size_t>::max(), "big").error,
            "portable state big length overflow");
  EXPECT_EQ(rd.read_bytes(std::numeric_limits<size_t>::max() - 1, "edge").error,
            "portable state is truncated at edge: need 18446744073709551614 bytes, have 1");
  EXPECT_EQ(rd.pos, 1u);
}

TEST(PortableStateReaderOps, MagicComparesAllEightBytes) {
  // A different magic from the core record's, showing that the reader compares with the bytes it
  // is handed and puts the given name in its message.
  const uint8_t expected[8] = {'N', 'R', 'O', 'M', 'G', 'M', '2', 0};
  std::vector<uint8_t> good(expected, expected + 8);
  PortableStateReader ok(good);
  EXPECT_TRUE(ok.expect_magic(expected, "machine magic").ok());
  EXPECT_EQ(ok.pos, 8u);
  good[7] = '!';
  PortableStateReader bad(good);
  EXPECT_EQ(bad.expect_magic(expected, "machine magic").error, "portable state has invalid machine magic");
  // Too short for the comparison to take place, so the result is a truncation even though the five
  // bytes present agree.
  PortableStateReader shorter(std::span<const uint8_t>(good.data(), 5));
  EXPECT_EQ(shorter.expect_magic(expected, "machine magic").error,
            "portable state is truncated at machine magic: need 8 bytes, have 5");
}

// Untrusted input: truncated, extended and mutated records never crash, every
// refusal is a portable-state text, and whatever is accepted is a reachable
// timeline state that writes back to exactly the bytes that were read and
// that the frame loop runs from.
TEST(CoreRecordFuzz, MutatedRecordsAreRefusedOrExact) {
  std::mt19937_64 rng(12345);
  NesCore base = random_cartridge_core(rng);
  const NesCore tmpl = base;
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    NesCore c = tmpl;
    randomize_carried(c, rng);
    std::vector<uint8_t> b = c.write_portable_state();
    // 0 shortens the record, 1 extends it, and 2 and 3 leave the length alone. The last two are
    // always mutated, the first two only about half the time.
    const int kind = static_cast<int>(rng() % 4);
    if (kind == 0) {
      // The new length runs from 0 up to the full size, so now and then the record stays whole.
      b.resize(rng() % (b.size() + 1));
    } else if (kind == 1) {
      const size_t extra = 1 + rng() % 16;
      for (size_t k = 0; k < extra; ++k) b.push_back(static_cast<uint8_t>(rng()));
    }
    if (kind >= 2 || (rng() & 1)) {
      // Mutations, biased towards the checked fields at the end of the record.
      const int count = 1 + static_cast<int>(rng() % 4);
      // The emptiness test guards the remainder by b.size() below, since kind 0 can leave no bytes
      // at all.
      for (int k = 0; k < count && !b.empty(); ++k) {
        // Half of the picks fall anywhere and half in the last 60 bytes, which for a full record
        // are offsets 4389 to 4448. A record of 60 bytes or fewer uses offset 0 instead.
        const size_t at = (rng() & 1) ? rng() % b.size() : (b.size() > 60 ? b.size() - 1 - rng() % 60 : 0);
        // Values 0 to 2 are favoured because they straddle the limit for booleans and the override
        // tag; fully random bytes would nearly always be refused there.
        b[at] = (rng() & 1) ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(rng() % 3);
      }
    }
    auto r = read_exact(tmpl, b);
    if (auto* e = std::get_if<std::string>(&r)) {
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test.
      ASSERT_EQ(e->rfind("portable state ", 0), 0u) << *e;
      continue;
    }
    ++accepted;
    const NesCore& got = std::get<NesCore>(r);
    ASSERT_LE(got.ppu.frame_dot, got.ppu.next_event_dot);
    ASSERT_LE(got.ppu.next_event_dot, nes::FRAME_DOTS);
    ASSERT_LE(got.ppu.current_status_bar_split_x, 256);
    ASSERT_LE(got.ppu.last_status_bar_split_x, 256);
    // Holds because an accepted record has just one encoding: booleans are 0 or 1, an absent
    // override has zero value bytes, and nothing may trail.
    ASSERT_EQ(got.write_portable_state(), b);
    // An accepted state is one the frame loop can run from.
    NesCore run = got;
    run.run_frame(static_cast<uint8_t>(rng()));
    // Before the frame the two dots may be equal; after it, the next event must lie strictly
    // ahead.
    ASSERT_LT(run.ppu.frame_dot, run.ppu.next_event_dot);
  }
  // Keeps the loop from passing with nearly every record refused, in which case the checks above
  // would hardly have run. The seed is fixed, so the count does not vary from run to run.
  EXPECT_GT(accepted, 100);
}
