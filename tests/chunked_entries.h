// Builders of chunked save-state entries for the tests: chunks, generated
// states, entries with unknown tags, gaps, padding and decoys, and the load
// written out as a direct set of the console's fields.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "nes_core.h"

namespace chunked_entries {

using Bytes = std::vector<uint8_t>;

// One chunk: tag padded to 4 bytes, 32-bit little-endian size, data.
inline Bytes chunk(const std::string& tag, const Bytes& data, uint32_t size_field) {
  Bytes out(tag.begin(), tag.end());
  out.resize(4, 0);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(size_field >> (8 * i)));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
inline Bytes chunk(const std::string& tag, const Bytes& data) {
  return chunk(tag, data, static_cast<uint32_t>(data.size()));
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline const std::vector<std::pair<std::string, size_t>> REQUIRED = {
    {"PC", 2}, {"A", 1}, {"X", 1}, {"Y", 1}, {"S", 1}, {"P", 1},
    {"RAM", 2048}, {"NTAR", 2048}, {"PRAM", 32}, {"SPRA", 256}, {"PPUR", 4}};
inline const std::vector<std::pair<std::string, size_t>> OPTIONAL = {{"RADD", 2}, {"TADD", 2}, {"XOFF", 1}};

inline Bytes random_bytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (uint8_t& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

// Data of every chunk of a generated state; the optional ones only sometimes.
inline std::map<std::string, Bytes> random_state(std::mt19937_64& rng) {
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
inline Bytes random_entry(const std::map<std::string, Bytes>& state, std::mt19937_64& rng) {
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
inline void direct_set(nes::NesCore& c, const std::map<std::string, Bytes>& s) {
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

inline Bytes full_entry(const std::map<std::string, Bytes>& s) {
  Bytes out;
  for (auto& [tag, data] : s) out = cat({out, chunk(tag, data)});
  return out;
}

}  // namespace chunked_entries
