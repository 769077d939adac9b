/*
 * Turns a path into a Cartridge in two steps: the whole file is read into memory, then its bytes
 * are checked and cut into PRG and CHR. The digest is tested before any header byte is looked at,
 * and the first failing test decides which error comes back. Results travel as variants, so
 * ordinary failures are returned, while exceptions are left for memory trouble.
 */
#include "cartridge.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace nes {

namespace {

constexpr size_t HEADER_SIZE = 16;
constexpr size_t TRAINER_SIZE = 512;
constexpr size_t PRG_UNIT = 16384;
constexpr size_t CHR_UNIT = 8192;

std::string system_error_text(int error) { return std::generic_category().message(error); }

// Closes the file on every way out, exceptions included.
class FileCloser {
 public:
  // Takes ownership of an open descriptor. Copying is deleted because a second owner would close
  // the same number again.
  explicit FileCloser(int fd) : fd_(fd) {}
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() { ::close(fd_); }

 private:
  int fd_;
};

CartridgeError io_error(std::string message) {
  return CartridgeError{CartridgeError::Io{std::move(message)}};
}

}  // namespace

RomFileResult read_rom_file(const std::string& path, const RomReadInterrupted& on_interrupt) {
  // c_str() ends at the first NUL for the system call, so such a path would open a different,
  // shorter name.
  if (path.find('\0') != std::string::npos) return io_error("path holds a NUL byte");
  // Opening a FIFO blocks until a writer comes, so the open is interruptible too.
  int fd;
  for (;;) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) break;
    if (errno != EINTR) return io_error(system_error_text(errno));
    if (!on_interrupt()) return RomReadCancelled{};
  }
  const FileCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_error(system_error_text(errno));
  // Opening a directory read-only succeeds, so it has to be turned away here, with the text a read
  // would have given.
  if (S_ISDIR(st.st_mode)) return io_error(system_error_text(EISDIR));
  // One buffer of the file's size (one byte more to see the end in the same read);
  // it grows only for files whose size the system does not report, or that grow
  // while they are read. A size beyond any buffer throws std::length_error.
  std::vector<uint8_t> bytes(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096);
  size_t used = 0;
  for (;;) {
    // Keeps the requested count above zero: a read of zero bytes returns 0 and would pass for the
    // end of the file. A file of 40,976 bytes gets a buffer of 40,977, so the read that finds the
    // end still asks for one byte.
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno != EINTR) return io_error(system_error_text(errno));
      // Bytes already read stay counted in `used`, so a retry carries on where the last read
      // stopped.
      if (!on_interrupt()) return RomReadCancelled{};
      continue;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  // Drops the unused tail, which would otherwise enter the digest.
  bytes.resize(used);
  return bytes;
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The length test also guards the loop below, which reads exactly 32 digest bytes.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length != 32) {
    std::fputs("internal error: SHA-256 digest failed\n", stderr);
    std::abort();
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    // High nibble first: 0xF6 becomes "f6".
    text[2 * i] = HEX[digest[i] >> 4];
    text[2 * i + 1] = HEX[digest[i] & 0x0F];
  }
  return text;
}

std::vector<uint8_t> Cartridge::new_chr_ram() { return std::vector<uint8_t>(CHR_UNIT, 0); }

CartridgeResult Cartridge::load(std::string path) {
  return load_cartridge_expecting(std::move(path), SUPPORTED_ROM_SHA256);
}

CartridgeResult load_cartridge_expecting(std::string path, std::string_view expected_hex) {
  // The callback never gives up, so RomReadCancelled cannot come back, and once the error is ruled
  // out std::get must find the bytes.
  RomFileResult read = read_rom_file(path, [] { return true; });
  if (auto* error = std::get_if<CartridgeError>(&read)) return std::move(*error);
  return cartridge_from_image(std::get<std::vector<uint8_t>>(std::move(read)), expected_hex);
}

CartridgeResult cartridge_from_image(std::vector<uint8_t> file, std::string_view expected_hex) {
  std::string got = sha256_hex(file);
  // An exact text comparison, so an expected digest in uppercase never matches.
  if (got != expected_hex) {
    return CartridgeError{CartridgeError::Sha256Mismatch{std::move(got), std::string(expected_hex)}};
  }

  // Must precede the header reads below, which index up to byte 7.
  if (file.size() < HEADER_SIZE) return CartridgeError{CartridgeError::TooSmall{}};
  if (file[0] != 'N' || file[1] != 'E' || file[2] != 'S' || file[3] != 0x1A) {
    return CartridgeError{CartridgeError::MissingMagic{}};
  }
  const uint8_t prg_units = file[4];
  const uint8_t chr_units = file[5];
  const uint8_t flags6 = file[6];
  const uint8_t flags7 = file[7];
  // The low nibble of the mapper number is the high nibble of flags6: flags6 0x10 with flags7 0x00
  // gives mapper 1.
  const uint8_t mapper = static_cast<uint8_t>((flags7 & 0xF0) | (flags6 >> 4));
  if (mapper != 0) return CartridgeError{CartridgeError::UnsupportedMapper{mapper}};
  if ((prg_units != 1 && prg_units != 2) || chr_units > 1) {
    return CartridgeError{CartridgeError::InvalidLayout{prg_units, chr_units}};
  }
  const bool trainer = (flags6 & 0x04) != 0;
  // A trainer is skipped, not kept; it only moves the start of PRG from 16 to 528.
  const size_t prg_start = HEADER_SIZE + (trainer ? TRAINER_SIZE : 0);
  const size_t prg_size = PRG_UNIT * prg_units;
  const size_t chr_size = CHR_UNIT * chr_units;
  const size_t required = prg_start + prg_size + chr_size;
  // Only a short file fails; bytes beyond `required` are ignored. Two PRG units and one CHR unit
  // without a trainer need 16 + 32,768 + 8,192 = 40,976 bytes.
  if (file.size() < required) {
    return CartridgeError{CartridgeError::Truncated{required, file.size()}};
  }

  Cartridge cart;
  cart.prg.assign(file.begin() + prg_start, file.begin() + prg_start + prg_size);
  if (chr_units != 0) {
    cart.chr.assign(file.begin() + prg_start + prg_size, file.begin() + required);
  } else {
    cart.chr = Cartridge::new_chr_ram();
  }
  cart.vertical_mirroring = (flags6 & 0x01) != 0;
  return cart;
}

std::string CartridgeError::text() const {
  struct Format {
    std::string operator()(const Io& e) const { return "failed to read ROM: " + e.message; }
    std::string operator()(const Sha256Mismatch& e) const {
      return "ROM SHA-256 mismatch: got " + e.got + ", expected " + e.expected;
    }
    std::string operator()(const TooSmall&) const {
      return "ROM is too small to contain an iNES header";
    }
    std::string operator()(const MissingMagic&) const { return "missing iNES magic bytes"; }
    std::string operator()(const UnsupportedMapper& e) const {
      return "only mapper 0 / NROM is supported in the first fast path, got mapper " +
             std::to_string(e.mapper);
    }
    std::string operator()(const InvalidLayout& e) const {
      return "invalid mapper 0 / NROM layout: PRG banks=" + std::to_string(e.prg_units) +
             ", CHR banks=" + std::to_string(e.chr_units);
    }
    std::string operator()(const Truncated& e) const {
      return "ROM is truncated: expected at least " + std::to_string(e.expected) + " bytes, got " +
             std::to_string(e.actual);
    }
  };
  // std::visit needs an overload for every alternative, so a new error kind does not compile until
  // Format handles it.
  return std::visit(Format{}, kind);
}

}  // namespace nes
