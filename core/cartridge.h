// Cartridge loading: reads the ROM file, proves with SHA-256 that it is the one
// supported image, then parses its iNES header under the rules of an NROM
// (mapper 0) board. Every failure is a CartridgeError carrying its text; nothing
// is partly loaded.
#pragma once

#include <cstdint>
#include <functional>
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
// Cartridge::load calls it with SUPPORTED_ROM_SHA256. A read interrupted by a
// signal is retried.
CartridgeResult load_cartridge_expecting(std::string path, std::string_view expected_hex);

// The loader in its two halves, for a caller that must have a say while the
// file is read: read_rom_file, then cartridge_from_image with its bytes.

// The reader gave up because its caller said so after an interruption.
struct RomReadCancelled {};
using RomFileResult = std::variant<std::vector<uint8_t>, CartridgeError, RomReadCancelled>;

// Asked each time a blocking open or read of the ROM file is interrupted by a
// signal (EINTR): true retries the call, false gives the read up.
using RomReadInterrupted = std::function<bool()>;

// Reads the whole file at `path`. A failure of the system gives the Io error;
// `on_interrupt` answering false gives RomReadCancelled. Either way the file is
// closed and nothing is kept. Running out of memory for the bytes throws
// std::bad_alloc (or std::length_error for a size beyond any buffer), also with
// the file closed; there is no bound on the size other than memory.
RomFileResult read_rom_file(const std::string& path, const RomReadInterrupted& on_interrupt);

// Everything after the read: the digest test against `expected_hex`, then the
// header tests in order, then the copies of PRG and CHR. The bytes are released
// when it returns.
CartridgeResult cartridge_from_image(std::vector<uint8_t> file, std::string_view expected_hex);

// SHA-256 of `bytes` as 64 lowercase hex digits.
std::string sha256_hex(std::span<const uint8_t> bytes);

}  // namespace nes
