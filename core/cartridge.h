// Cartridge loading: reads the ROM file, proves with SHA-256 that it is the one
// supported image, then parses its iNES header under the rules of an NROM
// (mapper 0) board. Every failure is a CartridgeError carrying its text; nothing
// is partly loaded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nes {

// SHA-256 of the one supported ROM image, 64 lowercase hex digits.
inline constexpr std::string_view SUPPORTED_ROM_SHA256 =
    "f61548fdf1670cffefcc4f0b7bdcdd9eaba0c226e3b74f8666071496988248de";

struct CartridgeError {
  struct Io {
    std::string message;  // the system's read error
  };
  struct Sha256Mismatch {
    std::string got;       // computed digest, 64 lowercase hex digits
    std::string expected;  // the expected digest string
  };
  struct TooSmall {};
  struct MissingMagic {};
  struct UnsupportedMapper {
    uint8_t mapper;
  };
  struct InvalidLayout {
    uint8_t prg_units;
    uint8_t chr_units;
  };
  struct Truncated {
    uint64_t expected;
    uint64_t actual;
  };

  std::variant<Io, Sha256Mismatch, TooSmall, MissingMagic, UnsupportedMapper, InvalidLayout,
               Truncated>
      kind;

  std::string text() const;
};

struct Cartridge;
using CartridgeResult = std::variant<Cartridge, CartridgeError>;

struct Cartridge {
  std::vector<uint8_t> prg;  // 16,384 or 32,768 bytes
  std::vector<uint8_t> chr;  // 8192 bytes
  bool vertical_mirroring = false;

  // Loads the supported image from `path`.
  static CartridgeResult load(std::string path);
  // The 8192 zero bytes that stand in for CHR when the image has none.
  static std::vector<uint8_t> new_chr_ram();
};

// The loader with the expected digest (64 lowercase hex digits) as a parameter;
// Cartridge::load calls it with SUPPORTED_ROM_SHA256.
CartridgeResult load_cartridge_expecting(std::string path, std::string_view expected_hex);

// SHA-256 of `bytes` as 64 lowercase hex digits.
std::string sha256_hex(std::span<const uint8_t> bytes);

}  // namespace nes
