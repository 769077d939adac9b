// Power-on, pattern decoding, palette caches, bus ports and the timeline.
#include <gtest/gtest.h>

#include "test_util.h"

using nes::NesCore;
using nes::Ppu;
using test_util::core_with_program;

TEST(PowerOn, RegistersRamAndResetVector) {
  NesCore core = core_with_program({}, 0x9234);
  EXPECT_EQ(core.cpu.pc, 0x9234);
  EXPECT_EQ(core.cpu.sp, 0xFD);
  EXPECT_EQ(core.cpu.p, 0x24);
  for (uint8_t b : core.ram) ASSERT_EQ(b, 0xFF);
  EXPECT_EQ(core.ppu.next_event_dot, 341u);
  EXPECT_EQ(core.ppu.sprite0_hit_dot, 17733u);
  // 0x72 is 114, the luma of colour 0x00.
  for (uint8_t g : core.ppu.gray_palette) ASSERT_EQ(g, 0x72);
}

TEST(PowerOn, SixteenKilobytePrgTakesVectorFromMaskedOffsets) {
  std::vector<uint8_t> prg(16384, 0);
  // The reset vector is read at $FFFC and $FFFD. With a mask of 0x3FFF these become offsets 0x3FFC
  // and 0x3FFD, low byte first, giving 0xC234.
  prg[0x3FFC] = 0x34;
  prg[0x3FFD] = 0xC2;
  NesCore core(std::move(prg), std::vector<uint8_t>(8192, 0), false);
  EXPECT_EQ(core.prg_mask, 0x3FFFu);
  EXPECT_EQ(core.cpu.pc, 0xC234);
}

TEST(PpuNew, DecodesPatternRows) {
  std::vector<uint8_t> chr(8192, 0);
  chr[0] = 0x80;       // tile 0 row 0: low plane
  chr[16 + 8 + 3] = 0x01;  // tile 1 row 3: high plane
  Ppu ppu(chr, true);
  // A decoded row holds two bits per pixel with the leftmost pixel lowest. Bit 7 of the low plane
  // thus becomes bit 0, and bit 0 of the high plane becomes bit 15. Rows are indexed by tile * 16
  // + row, like the low-plane bytes, so tile 1 row 3 is entry 19.
  EXPECT_EQ(ppu.chr_rows[0], 0x0001);
  EXPECT_EQ(ppu.chr_rows[16 + 3], 0x8000);
  EXPECT_EQ(ppu.chr_rows[8], 0);
  Ppu blank(std::vector<uint8_t>(8192, 0), false);
  for (uint16_t r : blank.chr_rows) ASSERT_EQ(r, 0);
}

TEST(Palette, LumaAndLookupTable) {
  EXPECT_EQ(nes::LUMA[0x00], 114);
  EXPECT_EQ(nes::LUMA[0x20], 250);
  EXPECT_EQ(nes::LUMA[0x0D], 0);
  uint8_t g[32] = {10, 20, 30, 40};
  auto lut = nes::build_gray_lut(g);
  // 0xE4 is 11 10 01 00 in binary, so from the lowest pair up the pixels are 0, 1, 2 and 3. Each
  // picks its grey, and the first pixel lands in the lowest byte.
  EXPECT_EQ(lut[0][0xE4], 10u | 20u << 8 | 30u << 16 | 40u << 24);
}

TEST(Palette, WritesMarkStaleSubpalettes) {
  NesCore core = core_with_program({});
  // The address port takes the high byte first. Two writes per call leave the write latch as it
  // was found, so calls can follow one another.
  auto write_palette = [&](uint16_t address, uint8_t value) {
    core.bus_write(0x2006, address >> 8);
    core.bus_write(0x2006, address & 0xFF);
    core.bus_write(0x2007, value);
  };
  // $3F10 is a mirror of entry 0, which all four background subpalettes share, hence 0x0F. Entries
  // 5 and 15 belong to subpalettes 1 and 3. Entry 4 is not used by the lookup table and 17 is a
  // sprite colour, so neither marks anything.
  struct Case { uint16_t address; uint8_t expected_dirty; size_t entry; };
  for (Case c : {Case{0x3F10, 0x0F, 0}, Case{0x3F05, 0x02, 5}, Case{0x3F04, 0x00, 4},
                 Case{0x3F11, 0x00, 17}, Case{0x3F0F, 0x08, 15}}) {
    core.ppu.gray_lut_dirty = 0;
    write_palette(c.address, 0x62);
    EXPECT_EQ(core.ppu.gray_lut_dirty.load(), c.expected_dirty) << std::hex << c.address;
    EXPECT_EQ(core.ppu.palette[c.entry], 0x62);
    // Only the low six bits select a colour: 0x62 & 0x3F is 0x22.
    EXPECT_EQ(core.ppu.gray_palette[c.entry], nes::LUMA[0x22]);
  }
  // The loop cleared the marks of earlier cases without rebuilding, so just 0x08 is left. Matching
  // the complete table requires a refresh that does not rely on the marks alone.
  core.ppu.refresh_palette_caches();
  EXPECT_EQ(core.ppu.gray_lut_dirty.load(), 0);
  EXPECT_EQ(core.ppu.gray_lut, nes::build_gray_lut(core.ppu.gray_palette.data()));
}

TEST(Bus, StatusReadClearsVblankAndWriteLatch) {
  NesCore core = core_with_program({});
  core.ppu.status = 0xC0;
  core.ppu.first_write = false;
  core.ppu.nmi_pending = true;
  // The read returns the value from before its own side effect; only then is bit 7 dropped.
  EXPECT_EQ(core.bus_read(0x2002), 0xC0);
  EXPECT_EQ(core.ppu.status, 0x40);
  EXPECT_TRUE(core.ppu.first_write);
  // An NMI already requested survives the read that clears the vblank flag.
  EXPECT_TRUE(core.ppu.nmi_pending);
  EXPECT_EQ(core.bus_read(0x3FFA), 0x40);  // mirror of $2002
}

TEST(Bus, DataPortBufferingAndMirroring) {
  NesCore core = core_with_program({});
  core.ppu.palette[4] = 0x17;
  core.ppu.data_buffer = 0x55;
  core.ppu.addr = 0x3F14;
  // Palette reads bypass the buffer: the colour comes back at once, and the buffered 0x55 stays
  // for the next read outside the palette. $3F14 is a mirror of entry 4.
  EXPECT_EQ(core.bus_read(0x2007), 0x17);
  EXPECT_EQ(core.ppu.data_buffer, 0x55);
  core.ppu.vram[1024] = 0x99;
  core.ppu.addr = 0x2400;
  // Other reads lag by one: this returns the old buffer and then fills it with the byte at the
  // address.
  EXPECT_EQ(core.bus_read(0x2007), 0x55);
  EXPECT_EQ(core.ppu.data_buffer, 0x99);
  EXPECT_EQ(core.ppu.addr, 0x2401);
  // Vertical mirroring: $2C00 is the second table; horizontal: $2800 and $2C00 are.
  core.ppu.addr = 0x2C00;
  core.bus_write(0x2007, 0x11);
  EXPECT_EQ(core.ppu.vram[1024], 0x11);
  core.ppu.vertical_mirroring = false;
  core.ppu.addr = 0x2800;
  core.bus_write(0x2007, 0x22);
  EXPECT_EQ(core.ppu.vram[1024], 0x22);
  core.ppu.addr = 0x2400;
  core.bus_write(0x2007, 0x33);
  // Under horizontal mirroring $2400 falls into the first table, where vertical mirroring put it
  // in the second.
  EXPECT_EQ(core.ppu.vram[0], 0x33);
  // Pattern bytes are read-only, but the address still advances (by 32 here).
  core.ppu.ctrl = 0x04;
  core.ppu.addr = 0x0010;
  core.bus_write(0x2007, 0x44);
  EXPECT_EQ(core.ppu.chr[0x10], 0);
  EXPECT_EQ(core.ppu.addr, 0x0030);
}

TEST(Bus, NmiRequestThroughControlPort) {
  NesCore core = core_with_program({});
  core.ppu.status = 0x80;
  core.bus_write(0x2000, 0x80);
  EXPECT_TRUE(core.ppu.nmi_pending);
  core.ppu.nmi_pending = false;
  // The request comes from bit 7 going from 0 to 1 while the vblank flag is set. Writing 0x80
  // again is no such change and must not raise a second NMI.
  core.bus_write(0x2000, 0x80);
  EXPECT_FALSE(core.ppu.nmi_pending);
  core.bus_write(0x2000, 0x00);
  EXPECT_FALSE(core.ppu.nmi_pending);
}

TEST(Bus, ScrollWritesAndSplitFlag) {
  NesCore core = core_with_program({});
  core.bus_write(0x2005, 0x00);  // same as scroll_x_low: no split pending
  EXPECT_FALSE(core.ppu.horizontal_scroll_write_pending);
  // The second write to the port sets the vertical scroll and returns the latch to its first
  // state, so the next write to $2005 is horizontal again.
  core.bus_write(0x2005, 0x20);
  EXPECT_EQ(core.ppu.scroll_y_px, 0x20);
  core.bus_write(0x2000, 0x01);
  core.bus_write(0x2005, 0x2B);
  EXPECT_TRUE(core.ppu.horizontal_scroll_write_pending);
  // Bit 0 of the control port supplies bit 8 of the scroll: 0x100 + 0x2B. The fine part is the low
  // three bits, 0x2B & 7 = 3.
  EXPECT_EQ(core.ppu.scroll_x_px, 0x12B);
  EXPECT_EQ(core.ppu.fine_x, 3);
}

TEST(Bus, ControllerShiftsButtonsThenOnes) {
  NesCore core = core_with_program({});
  core.controller_state = 0b10110010;
  core.bus_write(0x4016, 1);
  EXPECT_EQ(core.bus_read(0x4016), 0x40);  // strobe held: bit 0 of the state
  // Releasing the strobe starts the serial read from bit 0; while it was held, reads did not move
  // on.
  core.bus_write(0x4016, 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(core.bus_read(0x4016), 0x40 | ((0b10110010 >> i) & 1)) << i;
  // Once the eight buttons are out, ones follow, seen here on top of the constant 0x40.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(core.bus_read(0x4016), 0x41);
  EXPECT_EQ(core.bus_read(0x4015), 0);
  EXPECT_EQ(core.bus_read(0x4017), 0);
  EXPECT_EQ(core.bus_read(0x6000), 0);
}

TEST(Bus, OamDmaFromPrgWrapsAndStalls) {
  std::vector<uint8_t> code(256);
  for (int i = 0; i < 256; ++i) code[i] = static_cast<uint8_t>(i ^ 0x5A);
  NesCore core = core_with_program(code, 0x8000);
  core.ppu.oam_addr = 0x10;
  core.bus_write(0x4014, 0x80);
  // The copy starts at oam_addr and wraps: source byte 240 lands at index 0. After 256 steps the
  // address is back at 0x10.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(core.ppu.oam[(0x10 + i) & 0xFF], i ^ 0x5A);
  EXPECT_EQ(core.ppu.oam_addr, 0x10);
  EXPECT_EQ(core.extra_cycles, 513);
}

TEST(Timeline, AdvanceAppliesEventsInOrder) {
  NesCore core = core_with_program({});
  Ppu& ppu = core.ppu;
  EXPECT_FALSE(ppu.advance(0));
  EXPECT_EQ(ppu.frame_dot, 0u);
  EXPECT_FALSE(ppu.advance(340));
  EXPECT_EQ(ppu.status, 0);
  EXPECT_FALSE(ppu.advance(1));  // ends exactly on 341: applied
  EXPECT_EQ(ppu.status, 0x80);
  EXPECT_FALSE(ppu.nmi_pending);  // ctrl bit 7 clear

  NesCore other = core_with_program({});
  other.ppu.ctrl = 0x80;
  // One call crosses all events of a frame: vblank starts at 341 and requests the NMI, 7161 clears
  // the status, 17733 sets the hit bit 0x40, and 89342 ends the frame. The true result reports
  // that end.
  EXPECT_TRUE(other.ppu.advance(89342));
  EXPECT_EQ(other.ppu.status, 0x40);
  EXPECT_TRUE(other.ppu.nmi_pending);
  EXPECT_EQ(other.ppu.frame, 1u);
  EXPECT_EQ(other.ppu.frame_dot, 0u);
  EXPECT_EQ(other.ppu.next_event_dot, 341u);
}

TEST(Timeline, OvershootContinuesInNextFrame) {
  NesCore core = core_with_program({});
  Ppu& ppu = core.ppu;
  ppu.advance(89000);
  EXPECT_EQ(ppu.next_event_dot, 89342u);
  EXPECT_TRUE(ppu.advance(400));
  // 89000 + 400 - 89342 = 58 dots carry over.
  EXPECT_EQ(ppu.frame_dot, 58u);
  EXPECT_EQ(ppu.next_event_dot, 341u);
}

TEST(Timeline, StatusBarSplitColumns) {
  struct Case { uint64_t dot; int expected; };  // -1: nothing recorded
  // The column is the dot minus 18074, clamped to 0 through 256: 18075 gives 1 and 18413 would
  // give 339 but stays at 256. Only the 341 dots from 18073 to 18413 count.
  for (Case c : {Case{18072, -1}, Case{18073, 0}, Case{18074, 0}, Case{18075, 1}, Case{18329, 255},
                 Case{18330, 256}, Case{18413, 256}, Case{18414, -1}}) {
    NesCore core = core_with_program({});
    Ppu& ppu = core.ppu;
    // No case yields 7, so finding it afterwards means nothing was recorded.
    ppu.current_status_bar_split_x = 7;
    ppu.frame_dot = 18000;
    ppu.next_event_dot = 89342;
    ppu.horizontal_scroll_write_pending = true;
    // The argument is an offset from frame_dot. The pending flag is consumed even when the dot
    // lies outside the range.
    ppu.record_status_bar_split(c.dot - 18000);
    EXPECT_FALSE(ppu.horizontal_scroll_write_pending);
    EXPECT_EQ(ppu.current_status_bar_split_x, c.expected < 0 ? 7 : c.expected) << c.dot;
  }
}

TEST(Timeline, SplitHandsOverAtFrameEnd) {
  NesCore core = core_with_program({});
  Ppu& ppu = core.ppu;
  ppu.advance(18000);
  ppu.horizontal_scroll_write_pending = true;
  ppu.record_status_bar_split(100);
  // 18000 + 100 - 18074 = 26.
  EXPECT_EQ(ppu.current_status_bar_split_x, 26);
  ppu.advance(89342 - 18000);
  EXPECT_EQ(ppu.last_status_bar_split_x, 26);
  EXPECT_EQ(ppu.current_status_bar_split_x, 0);
  // A full frame without a split hands over the 0 that was set at the last frame end.
  ppu.advance(89342);
  EXPECT_EQ(ppu.last_status_bar_split_x, 0);
}

TEST(PpuClone, CopiesTablesAndEmptiesBandCache) {
  NesCore core = core_with_program({});
  core.ppu.background_cache.frame.assign(nes::BAND_BYTES, 7);
  core.ppu.gray_lut_dirty = 0x05;
  // A value the palette would not produce shows that the table is copied as it stands, stale marks
  // included, rather than rebuilt.
  core.ppu.gray_lut[2][9] = 1234;
  Ppu copy = core.ppu.clone();
  EXPECT_TRUE(copy.background_cache.frame.empty());
  EXPECT_EQ(copy.gray_lut_dirty.load(), 0x05);
  EXPECT_EQ(copy.gray_lut, core.ppu.gray_lut);
  EXPECT_EQ(copy.chr_rows, core.ppu.chr_rows);
  // Power-on keeps the cached band and the hit dot.
  core.power_on();
  EXPECT_EQ(core.ppu.background_cache.frame.size(), nes::BAND_BYTES);
  EXPECT_EQ(core.ppu.sprite0_hit_dot, 17733u);
}

// A state whose next event lies past an earlier event dot (a decoded state may
// hold one): an advance that lands exactly on that earlier dot applies its event.
TEST(Timeline, AdvanceLandingOnAnEventDotAppliesIt) {
  // The stored next event is overruled only by an exact landing: from 0, 341 dots start vblank
  // even with next at 89342, and next then becomes 7161. The last case stops at 340, meets no
  // event and leaves everything unchanged.
  struct Case { uint64_t from, next, dots; uint8_t status_before, status_after; uint64_t next_after; bool nmi; };
  for (Case c : {Case{0, 89342, 341, 0x00, 0x80, 7161, true}, Case{0, 7161, 341, 0x00, 0x80, 7161, true},
                 Case{0, 17733, 341, 0x00, 0x80, 7161, true}, Case{341, 89342, 6820, 0xC0, 0x00, 17733, false},
                 Case{7161, 89342, 10572, 0x00, 0x40, 89342, false}, Case{0, 89342, 340, 0x00, 0x00, 89342, false}}) {
    NesCore core = test_util::core_with_program({});
    Ppu& ppu = core.ppu;
    ppu.ctrl = 0x80;
    ppu.frame_dot = c.from;
    ppu.next_event_dot = c.next;
    ppu.status = c.status_before;
    EXPECT_FALSE(ppu.advance(c.dots));
    EXPECT_EQ(ppu.frame_dot, c.from + c.dots);
    EXPECT_EQ(ppu.status, c.status_after) << c.from << " " << c.next;
    EXPECT_EQ(ppu.next_event_dot, c.next_after) << c.from << " " << c.next;
    EXPECT_EQ(ppu.nmi_pending, c.nmi) << c.from << " " << c.next;
  }
}
