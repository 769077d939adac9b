// Fixed colour tables and the gray caches derived from a picture processor's palette.
#include "nes_core.h"

namespace nes {

// Turns palette bytes into gray levels, and those into words that give four background pixels in
// one lookup. LUMA is computed from RGB_PALETTE; refresh_palette_caches maps the palette through
// it into gray_palette, then rebuilds gray_lut from that. The caches hold derived copies, so they
// follow a palette change only once they are rebuilt.
const std::array<std::array<uint8_t, 3>, 64> RGB_PALETTE = {{
    {112, 116, 112}, {32, 24, 136},  {0, 0, 168},    {64, 0, 152},   {136, 0, 112},  {168, 0, 16},
    {160, 0, 0},     {120, 8, 0},    {64, 44, 0},    {0, 68, 0},     {0, 80, 0},     {0, 60, 16},
    {24, 60, 88},    {0, 0, 0},      {0, 0, 0},      {0, 0, 0},      {184, 188, 184}, {0, 112, 232},
    {32, 56, 232},   {128, 0, 240},  {184, 0, 184},  {224, 0, 88},   {216, 40, 0},   {200, 76, 8},
    {136, 112, 0},   {0, 148, 0},    {0, 168, 0},    {0, 144, 56},   {0, 128, 136},  {0, 0, 0},
    {0, 0, 0},       {0, 0, 0},      {248, 252, 248}, {56, 188, 248}, {88, 148, 248}, {64, 136, 248},
    {240, 120, 248}, {248, 116, 176}, {248, 116, 96}, {248, 152, 56}, {240, 188, 56}, {128, 208, 16},
    {72, 220, 72},   {88, 248, 152}, {0, 232, 216},  {120, 120, 120}, {0, 0, 0},     {0, 0, 0},
    {248, 252, 248}, {168, 228, 248}, {192, 212, 248}, {208, 200, 248}, {248, 196, 248},
    {248, 196, 216}, {248, 188, 176}, {248, 216, 168}, {248, 228, 160}, {224, 252, 160},
    {168, 240, 184}, {176, 252, 200}, {152, 252, 240}, {192, 196, 192}, {0, 0, 0},     {0, 0, 0},
}};

static std::array<uint8_t, 64> make_luma() {
  std::array<uint8_t, 64> out{};
  for (size_t i = 0; i < 64; ++i) {
    const auto& c = RGB_PALETTE[i];
    // The weights add up to 256, so the shift by 8 divides them out and the result fits a byte;
    // 128 rounds to nearest. Entry 0: 8624 + 17400 + 3248 + 128 = 29400, giving 114.
    out[i] = static_cast<uint8_t>((77u * c[0] + 150u * c[1] + 29u * c[2] + 128u) >> 8);
  }
  return out;
}

const std::array<uint8_t, 64> LUMA = make_luma();

// Word b holds the colours of the four 2-bit codes of b, lowest code first:
// c[b & 3] | c[(b >> 2) & 3] << 8 | c[(b >> 4) & 3] << 16 | c[(b >> 6) & 3] << 24,
// built from the 16 two-code pairs.
void build_gray_lut_subpalette(const uint8_t* g, int k, std::array<uint32_t, 256>& out) {
  // Code 0 takes g[0] in every sub-palette, so g[4], g[8] and g[12] are never read.
  const uint32_t c[4] = {g[0], g[4 * k + 1], g[4 * k + 2], g[4 * k + 3]};
  uint32_t pair[16];
  for (uint32_t b = 0; b < 16; ++b) pair[b] = c[b & 3] | c[b >> 2] << 8;
  for (uint32_t hi = 0; hi < 16; ++hi) {
    // For byte 0x16, pair[6] gives c[2], c[1] and pair[1] gives c[1], c[0], from the lowest byte
    // up.
    for (uint32_t lo = 0; lo < 16; ++lo) out[hi * 16 + lo] = pair[lo] | pair[hi] << 16;
  }
}

void build_gray_lut_into(const uint8_t* g, GrayLut& lut) {
  for (int k = 0; k < 4; ++k) build_gray_lut_subpalette(g, k, lut[k]);
}

GrayLut build_gray_lut(const uint8_t* g) {
  GrayLut lut;
  build_gray_lut_into(g, lut);
  return lut;
}

void Ppu::refresh_palette_caches() {
  // The mask keeps the index inside the 64 entries: 0x41 reads entry 1.
  for (size_t i = 0; i < PALETTE_SIZE; ++i) gray_palette[i] = LUMA[palette[i] & 0x3F];
  gray_lut = build_gray_lut(gray_palette.data());
  gray_lut_dirty.store(0, std::memory_order_relaxed);
}

}  // namespace nes
