// Loading chunked save states: the chunk search, the location of an entry's
// chunks and their application to the console.
#include "chunked_state.h"

#include <algorithm>
#include <cstring>

namespace nes {

namespace {

// Low byte first: 0x34, 0x12 gives 0x1234.
uint16_t le16(std::span<const uint8_t, 2> b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }

// N is both the length searched for and the extent of the result, so a hit holds exactly N bytes.
// The span points into `entry`, which must outlive it.
template <size_t N>
std::optional<std::span<const uint8_t, N>> find_fixed(std::span<const uint8_t> entry, std::string_view tag) {
  const auto found = find_state_chunk(entry, tag, N);
  if (!found) return std::nullopt;
  return std::span<const uint8_t, N>(found->data(), N);
}

}  // namespace

std::optional<std::span<const uint8_t>> find_state_chunk(std::span<const uint8_t> entry,
                                                         std::string_view tag, uint64_t size) {
  // Zero padding makes short tags exact: "P" looks for 'P', 0, 0, 0 and so does not stop at "PC"
  // or "PPUR". Characters after the fourth are ignored.
  uint8_t want[4] = {0, 0, 0, 0};
  std::memcpy(want, tag.data(), std::min<size_t>(tag.size(), 4));
  const size_t len = entry.size();
  if (len < 8) return std::nullopt;
  const uint8_t* b = entry.data();
  // The search moves one byte at a time instead of hopping from chunk to chunk, so it needs no
  // knowledge of the surrounding layout. The first hit wins.
  for (size_t i = 0; i + 8 <= len; ++i) {
    if (std::memcmp(b + i, want, 4) != 0) continue;
    const uint64_t n = static_cast<uint64_t>(b[i + 4]) | static_cast<uint64_t>(b[i + 5]) << 8 |
                       static_cast<uint64_t>(b[i + 6]) << 16 | static_cast<uint64_t>(b[i + 7]) << 24;
    // Tag bytes can also turn up inside other data, so a wrong length continues the search instead
    // of ending it. The loop condition keeps i + 8 within len, so the subtraction cannot wrap.
    if (n != size || n > len - i - 8) continue;
    return entry.subspan(i + 8, n);
  }
  return std::nullopt;
}

// Finds every required chunk before anything is applied, so an incomplete entry leaves the console
// untouched. With several missing, the first in this order is reported. The last three chunks are
// optional and stay empty when absent.
std::variant<ChunkedState, MissingStateField> locate_chunked_state(std::span<const uint8_t> entry) {
  auto pc = find_fixed<2>(entry, "PC");
  if (!pc) return MissingStateField{"PC", 2};
  auto a = find_fixed<1>(entry, "A");
  if (!a) return MissingStateField{"A", 1};
  auto x = find_fixed<1>(entry, "X");
  if (!x) return MissingStateField{"X", 1};
  auto y = find_fixed<1>(entry, "Y");
  if (!y) return MissingStateField{"Y", 1};
  auto s = find_fixed<1>(entry, "S");
  if (!s) return MissingStateField{"S", 1};
  auto p = find_fixed<1>(entry, "P");
  if (!p) return MissingStateField{"P", 1};
  auto ram = find_fixed<RAM_SIZE>(entry, "RAM");
  if (!ram) return MissingStateField{"RAM", RAM_SIZE};
  auto ntar = find_fixed<VRAM_SIZE>(entry, "NTAR");
  if (!ntar) return MissingStateField{"NTAR", VRAM_SIZE};
  auto pram = find_fixed<PALETTE_SIZE>(entry, "PRAM");
  if (!pram) return MissingStateField{"PRAM", PALETTE_SIZE};
  auto spra = find_fixed<OAM_SIZE>(entry, "SPRA");
  if (!spra) return MissingStateField{"SPRA", OAM_SIZE};
  auto ppur = find_fixed<4>(entry, "PPUR");
  if (!ppur) return MissingStateField{"PPUR", 4};
  return ChunkedState{*pc,   *a,    *x,    *y,    *s,
                      *p,    *ram,  *ntar, *pram, *spra,
                      *ppur, find_fixed<2>(entry, "RADD"), find_fixed<2>(entry, "TADD"),
                      find_fixed<1>(entry, "XOFF")};
}

void Ppu::load_chunked_state(std::span<const uint8_t, VRAM_SIZE> ntar, std::span<const uint8_t, PALETTE_SIZE> pram,
                             std::span<const uint8_t, OAM_SIZE> spra, std::span<const uint8_t, 4> ppur,
                             std::optional<std::span<const uint8_t, 2>> radd,
                             std::optional<std::span<const uint8_t, 2>> tadd,
                             std::optional<std::span<const uint8_t, 1>> xoff) {
  std::copy(ntar.begin(), ntar.end(), vram.begin());
  std::copy(pram.begin(), pram.end(), palette.begin());
  // The gray values and tables derive from the palette, so they are refreshed after the copy;
  // earlier, they would describe the old colours.
  refresh_palette_caches();
  std::copy(spra.begin(), spra.end(), oam.begin());
  ctrl = ppur[0];
  mask = ppur[1];
  status = ppur[2];
  oam_addr = ppur[3];
  // An absent optional chunk gives zero instead of keeping the value from before the load.
  addr = radd ? le16(*radd) : 0;
  temp_addr = scroll_addr = tadd ? le16(*tadd) : 0;
  render_addr = radd ? le16(*radd) : 0;
  first_write = true;
  fine_x = xoff ? (*xoff)[0] : 0;
  horizontal_scroll_write_pending = nmi_pending = false;
  current_status_bar_split_x = last_status_bar_split_x = 0;
  // The frame restarts at dot 0, so the next event must be set with it to the start of vertical
  // blank.
  frame_dot = 0;
  next_event_dot = VBLANK_START_DOT;
  scroll_x_px = static_cast<uint16_t>((ctrl & 1) << 8 | scroll_x_low);
}

void apply_chunked_state(NesCore& core, const ChunkedState& st) {
  core.cpu.pc = le16(st.pc);
  core.cpu.a = st.a[0];
  core.cpu.x = st.x[0];
  core.cpu.y = st.y[0];
  core.cpu.sp = st.s[0];
  core.cpu.p = st.p[0];
  core.ppu.load_chunked_state(st.ntar, st.pram, st.spra, st.ppur, st.radd, st.tadd, st.xoff);
  std::copy(st.ram.begin(), st.ram.end(), core.ram.begin());
  // These have no chunk in the entry; clearing them keeps stall cycles and buttons from before the
  // load out of the restored state.
  core.extra_cycles = 0;
  core.controller_strobe = false;
  core.controller_state = 0;
  core.controller_shift = 0;
}

}  // namespace nes
