// Helpers shared by the C++ tests: test cartridges and hand-placed programs.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "nes_core.h"

namespace test_util {

inline std::string cart_path(const std::string& name) {
  return std::string(TEST_CARTS_DIR) + "/" + name + ".nes";
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A console around the PRG and CHR of an assembled test cartridge (16-byte
// header, no trainer, 32 KB PRG, 8 KB CHR).
inline nes::NesCore load_cart_core(const std::string& name) {
  auto image = read_file(cart_path(name));
  std::vector<uint8_t> prg(image.begin() + 16, image.begin() + 16 + image[4] * 16384);
  std::vector<uint8_t> chr(8192, 0);
  if (image[5] != 0) chr.assign(image.begin() + 16 + prg.size(), image.begin() + 16 + prg.size() + 8192);
  return nes::NesCore(std::move(prg), std::move(chr), (image[6] & 1) != 0);
}

// A console whose 32 KB PRG holds `code` at `origin` (>= $8000) and whose reset
// vector points there; every other PRG byte is `fill`.
inline nes::NesCore core_with_program(const std::vector<uint8_t>& code, uint16_t origin = 0x8000,
                                      uint8_t fill = 0xEA) {
  std::vector<uint8_t> prg(32768, fill);
  for (size_t i = 0; i < code.size(); ++i) prg[(origin - 0x8000 + i) & 0x7FFF] = code[i];
  prg[0x7FFC] = origin & 0xFF;
  prg[0x7FFD] = origin >> 8;
  return nes::NesCore(std::move(prg), std::vector<uint8_t>(8192, 0), true);
}

}  // namespace test_util
