// The emulated console of one lane: CPU registers, work RAM, the cartridge's PRG,
// the picture processor and the controller latch. Plain records; operations are
// grouped by the record they work on and implemented in the files named beside them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

// Forces inlining where the compiler's size limits would otherwise stop it (the
// executor's switch is one large function).
#define NES_ALWAYS_INLINE inline __attribute__((always_inline))

namespace nes {

// Frame timeline (ppu_timing.cpp). Dot 0 is the start of line 240.
constexpr uint64_t DOTS_PER_LINE = 341;
constexpr uint64_t VBLANK_START_DOT = 341;
constexpr uint64_t VBLANK_END_DOT = 7161;
constexpr uint64_t SPRITE0_HIT_DOT = 17733;
constexpr uint64_t STATUS_BAR_SPLIT_FIRST_DOT = 18073;
constexpr uint64_t STATUS_BAR_SPLIT_LAST_DOT = 18413;
constexpr uint64_t FRAME_DOTS = 89342;
// Frame loop safety stop (frame_loop.h).
constexpr uint64_t FRAME_CYCLE_LIMIT = 40000;
// Bus (bus.cpp).
constexpr uint16_t OAM_DMA_STALL_CYCLES = 513;

constexpr size_t RAM_SIZE = 2048;
constexpr size_t VRAM_SIZE = 2048;
constexpr size_t OAM_SIZE = 256;
constexpr size_t PALETTE_SIZE = 32;
constexpr size_t CHR_SIZE = 8192;
// Portable core record (core_record.cpp): "NROMST2" and a zero byte, then the fields.
constexpr size_t PORTABLE_STATE_SIZE = 4449;
inline constexpr uint8_t PORTABLE_STATE_MAGIC[8] = {'N', 'R', 'O', 'M', 'S', 'T', '2', 0};

// Picture geometry.
constexpr uint32_t PICTURE_WIDTH = 256;
constexpr uint32_t PICTURE_HEIGHT = 240;
constexpr uint32_t VISIBLE_WIDTH = 240;
constexpr uint32_t VISIBLE_HEIGHT = 224;

// Cached gray background band: picture rows 40..231, columns 8..247.
constexpr uint64_t BAND_FIRST_ROW = 40;
constexpr uint64_t BAND_ROWS = 192;
constexpr size_t BAND_BYTES = 192 * 240;

// Status flag masks of the 6502.
enum : uint8_t {
  FLAG_C = 0x01, FLAG_Z = 0x02, FLAG_I = 0x04, FLAG_D = 0x08,
  FLAG_B = 0x10, FLAG_U = 0x20, FLAG_V = 0x40, FLAG_N = 0x80,
};

// An indexed effective address and whether indexing crossed a page.
struct IndexedAddress {
  uint16_t address;
  bool crossed;
};

struct Cpu {
  uint16_t pc = 0;
  uint8_t a = 0, x = 0, y = 0;
  uint8_t sp = 0xFD;
  uint8_t p = 0x24;
};

using GrayLut = std::array<std::array<uint32_t, 256>, 4>;

struct BackgroundCacheKey {
  std::array<uint8_t, VRAM_SIZE> vram{};
  std::array<uint8_t, 16> bg_gray_palette{};
  uint64_t first_row = 0;
  uint64_t rows = 0;
  uint16_t scroll_x = 0;
  uint16_t scroll_y = 0;
  uint8_t ctrl = 0;
  uint8_t bg_enabled = 0;
};

struct BackgroundCache {
  std::vector<uint8_t> frame;  // empty = no frame; else BAND_BYTES bytes
  BackgroundCacheKey key;
};

// What the background rule fetches at one picture position: the 2-bit pattern
// pixel and the palette index it selects (0 for pattern pixel 0).
struct BackgroundPixel {
  uint8_t pattern = 0;
  uint8_t palette_index = 0;
};

struct Ppu {
  uint8_t ctrl = 0, mask = 0, status = 0, oam_addr = 0;
  std::array<uint8_t, OAM_SIZE> oam{};
  std::array<uint8_t, VRAM_SIZE> vram{};
  std::array<uint8_t, PALETTE_SIZE> palette{};
  uint8_t data_buffer = 0;
  uint16_t addr = 0;
  uint16_t temp_addr = 0;
  uint16_t scroll_addr = 0;
  uint16_t render_addr = 0;
  bool first_write = true;
  uint8_t fine_x = 0;
  uint16_t scroll_x_px = 0;
  uint16_t scroll_y_px = 0;
  uint8_t scroll_x_low = 0;
  std::optional<uint16_t> scroll_override_x_px;
  uint64_t frame_dot = 0;
  uint64_t next_event_dot = VBLANK_START_DOT;
  uint64_t frame = 0;
  bool nmi_pending = false;
  bool horizontal_scroll_write_pending = false;
  uint16_t current_status_bar_split_x = 0;
  uint16_t last_status_bar_split_x = 0;
  std::optional<uint64_t> sprite0_hit_dot;
  bool vertical_mirroring = false;
  std::vector<uint8_t> chr;
  std::vector<uint16_t> chr_rows;
  uint64_t chr_mask = CHR_SIZE - 1;
  std::array<uint8_t, PALETTE_SIZE> gray_palette{};

  // Renderer caches, rebuilt lazily through shared references (palette.cpp,
  // background_cache.cpp). The locks are never contended: a lane is used by
  // one thread at a time.
  mutable std::shared_mutex background_cache_lock;
  mutable BackgroundCache background_cache;
  mutable std::shared_mutex gray_lut_lock;
  mutable GrayLut gray_lut{};
  mutable std::atomic<uint8_t> gray_lut_dirty{0};

  // ppu.cpp
  Ppu(std::vector<uint8_t> chr, bool vertical_mirroring);  // the lane's new picture processor
  Ppu(const Ppu& other);                                   // deep copy with an empty band cache
  Ppu& operator=(const Ppu& other);
  Ppu(Ppu&& other) noexcept;
  Ppu& operator=(Ppu&& other) noexcept;
  Ppu clone() const { return Ppu(*this); }

  // palette.cpp
  void refresh_palette_caches();

  // ppu_timing.cpp
  bool advance(uint64_t dots);
  void record_status_bar_split(uint64_t pending_dots);

  // render.cpp: the background rule at one picture position (x and y are
  // taken modulo the fetch rules, so any value is accepted) ...
  BackgroundPixel background_pixel(uint64_t x, uint64_t y, bool split) const;
  // ... and windows of the picture, planar RGB or one gray plane.
  void render_rgb(uint8_t* out, size_t out_len, uint32_t y0, uint32_t x0, uint32_t width,
                  uint32_t height, bool apply_split_rule) const;
  void render_gray(uint8_t* out, size_t out_len, uint32_t y0, uint32_t x0, uint32_t width,
                   uint32_t height) const;
  void render_gray_sprites(uint8_t* out, size_t out_len, uint32_t y0, uint32_t x0,
                           uint32_t width, uint32_t height) const;

  // background_cache.cpp: rows 40..231, columns 8..247, BAND_BYTES bytes.
  void render_gray_background_cached(uint8_t* out) const;

  // -- chunked save states (chunked_state.cpp) --
  // Video memory, palette (with its caches), sprite memory and registers from
  // the located chunks; the address latches from the optional ones (0 when
  // absent); the write latch, timeline and split state as at a frame start.
  void load_chunked_state(std::span<const uint8_t, VRAM_SIZE> ntar, std::span<const uint8_t, PALETTE_SIZE> pram,
                          std::span<const uint8_t, OAM_SIZE> spra, std::span<const uint8_t, 4> ppur,
                          std::optional<std::span<const uint8_t, 2>> radd,
                          std::optional<std::span<const uint8_t, 2>> tadd,
                          std::optional<std::span<const uint8_t, 1>> xoff);

 private:
  void copy_from(const Ppu& other);
};

struct NesCore {
  Ppu ppu;
  std::vector<uint8_t> prg;
  Cpu cpu;
  std::array<uint8_t, RAM_SIZE> ram{};
  uint64_t prg_mask = 0;
  uint16_t extra_cycles = 0;
  bool controller_strobe = false;
  uint8_t controller_state = 0;
  uint8_t controller_shift = 0;

  // power_on.cpp: assembles a console around copies of the cartridge's images
  // and applies the power-on register and RAM values (no frame is run).
  NesCore(std::vector<uint8_t> prg, std::vector<uint8_t> chr, bool vertical_mirroring);
  void power_on();

  // Code-fetch rule: bytes at $8000 and above straight from PRG.
  inline uint8_t prg_byte(uint16_t address) const {
    return prg[address & 0x7FFF & prg_mask];
  }

  // bus.cpp
  uint8_t bus_read(uint16_t address);
  void bus_write(uint16_t address, uint8_t value);

  // -- executor (cpu.cpp, cpu_exec.h; building blocks inline in cpu_ops.h) --
  // Runs one instruction whose opcode byte has been fetched (pc points past it);
  // returns its cycles plus the pending stall, capped at 65535.
  uint16_t execute(uint8_t opcode);
  inline uint8_t fetch_operand();    // one byte at pc by the code-fetch rule, pc += 1
  inline uint16_t fetch_absolute();  // 16-bit little-endian operand, pc += 2
  inline uint8_t addr_zero_page_x();
  inline uint8_t addr_zero_page_y();
  inline uint16_t addr_indexed_indirect();        // (zp,X)
  inline IndexedAddress addr_indirect_indexed();  // (zp),Y
  inline uint8_t branch(bool taken);  // fetches the offset; returns 2, 3 or 4 cycles
  inline void adc(uint8_t m);
  inline void asl_memory(uint16_t address);
  inline void rol_memory(uint16_t address);
  inline void ror_memory(uint16_t address);
  inline void brk();

  // -- frame loop (frame_loop.h) --
  void enter_nmi();
  bool run_frame(uint8_t action);

  // -- portable core record (core_record.cpp) --
  // The packed little-endian byte form of the fields that running changes.
  std::vector<uint8_t> write_portable_state() const;
  // A copy of `template_core` with the record's fields read into it and its
  // caches rebuilt, or the refusal text. The template is not changed.
  static std::variant<NesCore, std::string> read_portable_state(const NesCore& template_core,
                                                                std::span<const uint8_t> bytes);
};

// palette.cpp
extern const std::array<std::array<uint8_t, 3>, 64> RGB_PALETTE;
extern const std::array<uint8_t, 64> LUMA;
// Byte b of decoded pattern pixels (four 2-bit codes) -> four colour bytes, for
// each background sub-palette, from the first 16 entries of a colour palette
// (the gray palette, or one RGB plane of the palette).
GrayLut build_gray_lut(const uint8_t* gray_palette);
void build_gray_lut_into(const uint8_t* gray_palette, GrayLut& lut);
void build_gray_lut_subpalette(const uint8_t* gray_palette, int k, std::array<uint32_t, 256>& out);

}  // namespace nes

#include "cpu_ops.h"
