/*
 * Exercises ROM loading from file to cartridge, plus the SHA-256 helper it relies on. Most tests
 * build an image in memory, write it to a per-test directory and load it back. Cartridge::load
 * demands the built-in digest, while load_cartridge_expecting takes the expected digest as an
 * argument, which lets test images get past the digest comparison to the header rules. Refusals
 * come in a fixed order: read failure, digest, header size, magic, mapper, bank layout, then
 * length. The last tests feed read_rom_file through a FIFO while a second thread interrupts it
 * with signals.
 */
#include "cartridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using nes::Cartridge;
using nes::CartridgeError;
using nes::load_cartridge_expecting;
using nes::sha256_hex;

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// An iNES image: header, optional trainer, PRG and CHR units, each byte of a
// region tagged so that offsets can be checked.
std::vector<uint8_t> make_image(uint8_t prg_units, uint8_t chr_units, uint8_t flags6 = 0x01,
                                uint8_t flags7 = 0x00) {
  // Only the first eight header bytes carry values here; the resize below pads the header to 16
  // with zeros.
  std::vector<uint8_t> image = {'N', 'E', 'S', 0x1A, prg_units, chr_units, flags6, flags7};
  image.resize(16, 0);
  // Resize fills only the new bytes, so 0x77 covers offsets 16 to 527 and the header stays as it
  // is. PRG then starts at 528 instead of 16.
  if (flags6 & 0x04) image.resize(16 + 512, 0x77);
  // PRG bytes run 1, 8, 15 and so on, while CHR bytes run 5, 18, 31, so a region cut from the
  // wrong place compares unequal. make_image(2, 1) gives 16 + 32768 + 8192 = 40976 bytes.
  for (size_t i = 0; i < 16384u * prg_units; ++i) image.push_back(static_cast<uint8_t>(i * 7 + 1));
  for (size_t i = 0; i < 8192u * chr_units; ++i) image.push_back(static_cast<uint8_t>(i * 13 + 5));
  return image;
}

class CartridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test runs apart, and the test name keeps tests within one
    // run apart.
    dir_ = fs::temp_directory_path() /
           ("cartridge_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overloads report failure instead of throwing, so cleanup cannot turn a
    // finished test into an exception. A mode-000 file can still be deleted, because unlinking
    // needs permission on the directory, not on the file.
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  // Replaces an existing file of the same name, so a test can call load_own repeatedly. The stream
  // is closed by its destructor before the caller gets to use the path, so the loader sees the
  // complete contents.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Loads `bytes` with their own digest as the expected one, so that only the
  // header rules decide.
  nes::CartridgeResult load_own(const std::vector<uint8_t>& bytes) {
    return load_cartridge_expecting(write("rom.nes", bytes), sha256_hex(bytes));
  }

  // "(loaded)" matches no refusal text, so an unexpected success fails the comparison and shows up
  // plainly in the output.
  static std::string error_text(const nes::CartridgeResult& result) {
    if (const auto* error = std::get_if<CartridgeError>(&result)) return error->text();
    return "(loaded)";
  }

  fs::path dir_;
};

TEST(Sha256, StandardTestVectors) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(bytes_of("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This input is 56 bytes long. Padding adds at least 9 more, which exceeds one 64-byte block, so
  // the vector covers the case where the length spills into a second block.
  EXPECT_EQ(sha256_hex(bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Digests are compared as text, as ExpectedDigestIsComparedExactly shows, so an uppercase letter
// in the constant would make the supported image unloadable.
TEST(Sha256, SupportedDigestIsLowercaseHex) {
  ASSERT_EQ(nes::SUPPORTED_ROM_SHA256.size(), 64u);
  for (char c : nes::SUPPORTED_ROM_SHA256) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

TEST(Cartridge, NewChrRamIs8192Zeros) {
  EXPECT_EQ(Cartridge::new_chr_ram(), std::vector<uint8_t>(8192, 0));
}

TEST_F(CartridgeTest, ReadFailuresGiveIoWithTheSystemText) {
  struct Case {
    std::string path;
    std::string text;
  };
  // The explicit length 8 keeps the NUL and the four characters after it; building the string from
  // the literal alone would stop at "rom". Such a path has to be refused by the loader itself,
  // since a C-level open would see only the part before the NUL.
  const std::vector<Case> cases = {
      {(dir_ / "missing.nes").string(), "failed to read ROM: No such file or directory"},
      {dir_.string(), "failed to read ROM: Is a directory"},
      {(dir_ / "missing_dir" / "rom.nes").string(), "failed to read ROM: No such file or directory"},
      {std::string("rom\0.nes", 8), "failed to read ROM: path holds a NUL byte"},
      // Opens, but reading its first bytes fails, even for the superuser.
      {"/proc/self/mem", "failed to read ROM: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = Cartridge::load(c.path);
    ASSERT_TRUE(std::holds_alternative<CartridgeError>(result));
    EXPECT_TRUE(std::holds_alternative<CartridgeError::Io>(std::get<CartridgeError>(result).kind));
    EXPECT_EQ(error_text(result), c.text);
  }
}

TEST_F(CartridgeTest, UnreadableFileGivesIo) {
  const auto image = make_image(2, 1);
  const std::string path = write("locked.nes", image);
  ::chmod(path.c_str(), 0);
  // Mode 000 does not stop a privileged user, so the test probes the file first and skips when it
  // opens anyway.
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
    GTEST_SKIP() << "running with privileges that read a mode-000 file (root); case not testable";
  }
  EXPECT_EQ(error_text(load_cartridge_expecting(path, sha256_hex(image))),
            "failed to read ROM: Permission denied");
}

// The digest test comes before every header test.
TEST_F(CartridgeTest, DigestMismatchComesFirst) {
  const std::string expected(nes::SUPPORTED_ROM_SHA256);
  // Apart from make_image(2, 1), these files would also break a header rule: two are shorter than
  // 16 bytes and the last has mapper 15 and five PRG banks. Getting the mismatch for them shows
  // that the digest is judged first.
  const std::vector<std::vector<uint8_t>> files = {
      {},
      {'N', 'E', 'S', 0x1A, 2, 1, 0, 0, 0, 0},
      make_image(2, 1),
      make_image(5, 3, 0xF0),
  };
  for (const auto& bytes : files) {
    SCOPED_TRACE(bytes.size());
    const auto result = Cartridge::load(write("other.nes", bytes));
    ASSERT_TRUE(std::holds_alternative<CartridgeError>(result));
    const auto* mismatch =
        std::get_if<CartridgeError::Sha256Mismatch>(&std::get<CartridgeError>(result).kind);
    ASSERT_NE(mismatch, nullptr);
    EXPECT_EQ(mismatch->got, sha256_hex(bytes));
    EXPECT_EQ(mismatch->expected, expected);
    EXPECT_EQ(error_text(result), "ROM SHA-256 mismatch: got " + sha256_hex(bytes) + ", expected " + expected);
  }
  // The digest is spelled out here, so this check does not depend on sha256_hex as the loop above
  // does.
  EXPECT_EQ(error_text(Cartridge::load(write("empty.nes", {}))),
            "ROM SHA-256 mismatch: got e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855, "
            "expected " + expected);
}

TEST_F(CartridgeTest, HeaderRefusalsInOrderOfPrecedence) {
  // Every fault at once, then each fixed in turn: the first remaining one wins.
  std::vector<uint8_t> image = make_image(1, 1);
  image.resize(20000);              // truncated (needs 24,592)
  image[5] = 2;                     // bad layout
  image[6] = 0x31;                  // mapper 3 (low nibble)
  // The mapper takes its high nibble from byte 7 and its low nibble from byte 6: 0x40 | 3 = 0x43,
  // which the message prints as 67.
  image[7] = 0x40;                  // mapper 0x43
  image[0] = 'M';                   // bad magic
  EXPECT_EQ(error_text(load_own(image)), "missing iNES magic bytes");
  image[0] = 'N';
  EXPECT_EQ(error_text(load_own(image)),
            "only mapper 0 / NROM is supported in the first fast path, got mapper 67");
  // Both flag bytes have to be cleared, since each holds half of the mapper number. The layout
  // fault then surfaces.
  image[6] = 0x01;
  image[7] = 0x00;
  EXPECT_EQ(error_text(load_own(image)), "invalid mapper 0 / NROM layout: PRG banks=1, CHR banks=2");
  image[5] = 1;
  EXPECT_EQ(error_text(load_own(image)), "ROM is truncated: expected at least 24592 bytes, got 20000");
  // 24592 is 16 + 16384 + 8192. The tail is filled with zeros, which is enough because load_own
  // hashes whatever bytes it is given.
  image.resize(24592);
  EXPECT_TRUE(std::holds_alternative<Cartridge>(load_own(image)));
}

TEST_F(CartridgeTest, TooSmallUnderSixteenBytes) {
  for (size_t size : {0u, 1u, 10u, 15u}) {
    // Fifteen bytes of an otherwise valid header. At sizes 0 and 1 the magic is incomplete too,
    // yet the size refusal is the one reported.
    std::vector<uint8_t> bytes = {'N', 'E', 'S', 0x1A, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    bytes.resize(size, 0);
    const auto result = load_own(bytes);
    EXPECT_EQ(error_text(result), "ROM is too small to contain an iNES header") << size;
  }
  // Exactly 16 bytes pass the size check, so the length rule decides: one PRG bank and no CHR need
  // 16 + 16384 = 16400.
  std::vector<uint8_t> header_only = {'N', 'E', 'S', 0x1A, 1, 0, 0, 0};
  header_only.resize(16, 0);
  EXPECT_EQ(error_text(load_own(header_only)), "ROM is truncated: expected at least 16400 bytes, got 16");
}

TEST_F(CartridgeTest, MagicMustMatchExactly) {
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> image = make_image(2, 1);
    // Flipping bit 0x20 turns 'N' into 'n', so the letters are also shown to be case-sensitive.
    image[i] ^= 0x20;
    EXPECT_EQ(error_text(load_own(image)), "missing iNES magic bytes") << i;
  }
}

TEST_F(CartridgeTest, MapperNumberFromBothNibbles) {
  struct Case {
    uint8_t flags6, flags7;
    int mapper;
  };
  // Mapper = (flags7 & 0xF0) | (flags6 >> 4). For {0x05, 0x10} that is 0x10 | 0 = 16: the low bits
  // of flags 6, mirroring and trainer, do not enter into it.
  const Case cases[] = {{0x10, 0x00, 1}, {0x00, 0x40, 64}, {0xF1, 0xF0, 255}, {0x05, 0x10, 16}};
  for (const Case& c : cases) {
    const auto result = load_own(make_image(2, 1, c.flags6, c.flags7));
    EXPECT_EQ(error_text(result), "only mapper 0 / NROM is supported in the first fast path, got mapper " +
                                      std::to_string(c.mapper));
  }
}

TEST_F(CartridgeTest, InvalidLayouts) {
  const std::pair<uint8_t, uint8_t> layouts[] = {{0, 0}, {0, 1}, {3, 1}, {2, 2}, {255, 255}};
  for (auto [prg, chr] : layouts) {
    // Only the count bytes are patched and the file stays 24592 bytes long. {3, 1} would need
    // 57360 bytes, so it is truncated as well, but the layout is refused first.
    std::vector<uint8_t> image = make_image(1, 1);
    image[4] = prg;
    image[5] = chr;
    EXPECT_EQ(error_text(load_own(image)), "invalid mapper 0 / NROM layout: PRG banks=" + std::to_string(prg) +
                                               ", CHR banks=" + std::to_string(chr));
  }
}

TEST_F(CartridgeTest, MinimumLengths) {
  struct Case {
    uint8_t prg, chr, flags6;
    uint64_t required;
  };
  // Required length is 16, plus 512 with a trainer, plus 16384 per PRG bank and 8192 per CHR bank.
  // The last row is 16 + 512 + 16384 = 16912.
  const Case cases[] = {
      {1, 1, 0x00, 24592}, {1, 1, 0x04, 24592 + 512}, {2, 1, 0x01, 40976},
      {2, 0, 0x00, 32784}, {1, 0, 0x04, 16912},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.required);
    std::vector<uint8_t> image = make_image(c.prg, c.chr, c.flags6);
    ASSERT_EQ(image.size(), c.required);
    EXPECT_TRUE(std::holds_alternative<Cartridge>(load_own(image)));
    // One byte less must be refused, which pins the limit exactly.
    image.pop_back();
    EXPECT_EQ(error_text(load_own(image)), "ROM is truncated: expected at least " + std::to_string(c.required) +
                                               " bytes, got " + std::to_string(c.required - 1));
  }
}

TEST_F(CartridgeTest, LoadsRegionsFromTheirOffsets) {
  struct Case {
    uint8_t prg, chr, flags6, flags7;
  };
  // Flags 6 bits 1 and 3 and flags 7 bits 0-3 are ignored.
  const Case cases[] = {{1, 1, 0x00, 0x00}, {2, 1, 0x05, 0x00}, {2, 0, 0x0F, 0x0F}, {1, 0, 0x0A, 0x03}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.prg) << " " << int(c.chr) << " " << int(c.flags6));
    std::vector<uint8_t> image = make_image(c.prg, c.chr, c.flags6, c.flags7);
    const size_t prg_start = (c.flags6 & 0x04) ? 528 : 16;
    const size_t prg_size = 16384u * c.prg;
    // The extra bytes are added before load_own hashes the image, so the digest still matches.
    // With no CHR banks they sit where CHR data would start, and the zero check below proves they
    // are not taken for it.
    image.resize(image.size() + 100, 0xAB);  // trailing bytes are ignored
    const auto result = load_own(image);
    ASSERT_TRUE(std::holds_alternative<Cartridge>(result)) << error_text(result);
    const Cartridge& cart = std::get<Cartridge>(result);
    EXPECT_EQ(cart.prg, std::vector<uint8_t>(image.begin() + prg_start, image.begin() + prg_start + prg_size));
    if (c.chr) {
      EXPECT_EQ(cart.chr, std::vector<uint8_t>(image.begin() + prg_start + prg_size,
                                               image.begin() + prg_start + prg_size + 8192));
    } else {
      EXPECT_EQ(cart.chr, std::vector<uint8_t>(8192, 0));
    }
    EXPECT_EQ(cart.vertical_mirroring, (c.flags6 & 1) != 0);
  }
}

TEST_F(CartridgeTest, AssembledTestCartridge) {
  const std::string path = test_util::cart_path("idle");
  const auto image = test_util::read_file(path);
  const auto result = load_cartridge_expecting(path, sha256_hex(image));
  ASSERT_TRUE(std::holds_alternative<Cartridge>(result)) << error_text(result);
  const Cartridge& cart = std::get<Cartridge>(result);
  // These offsets hold only for a cartridge with 32 KB of PRG, 8 KB of CHR and no trainer.
  EXPECT_EQ(cart.prg, std::vector<uint8_t>(image.begin() + 16, image.begin() + 16 + 32768));
  EXPECT_EQ(cart.chr, std::vector<uint8_t>(image.begin() + 16 + 32768, image.begin() + 16 + 32768 + 8192));
  // The public loader refuses it: it is not the supported image.
  EXPECT_EQ(error_text(Cartridge::load(path)), "ROM SHA-256 mismatch: got " + sha256_hex(image) +
                                                   ", expected " + std::string(nes::SUPPORTED_ROM_SHA256));
}

TEST_F(CartridgeTest, ExpectedDigestIsComparedExactly) {
  const auto image = make_image(2, 1);
  std::string upper = sha256_hex(image);
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto result = load_cartridge_expecting(write("rom.nes", image), upper);
  EXPECT_EQ(error_text(result), "ROM SHA-256 mismatch: got " + sha256_hex(image) + ", expected " + upper);
}

// Blocking opens and reads of a FIFO, interrupted by a signal whose handler is
// installed without SA_RESTART (so the calls fail with EINTR, as under the
// interpreter's own handlers): the reader's callback decides.
class InterruptedReadTest : public CartridgeTest {
 protected:
  void SetUp() override {
    // The base set-up must run first, since it creates the directory that holds the FIFO.
    CartridgeTest::SetUp();
    fifo_ = (dir_ / "rom.fifo").string();
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    struct sigaction action {};
    // The handler does nothing, but it has to exist: the default action of SIGUSR1 ends the
    // process, and an ignored signal would not interrupt a blocked call.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous_), 0);
    // The test body runs on this same thread and does the reading; the helper threads aim their
    // signals at it.
    reader_ = ::pthread_self();
  }
  // Helper threads must be joined by now, because a late SIGUSR1 would meet the restored action.
  void TearDown() override {
    ::sigaction(SIGUSR1, &previous_, nullptr);
    CartridgeTest::TearDown();
  }

  // Signals the reading thread until `until` holds (true), or gives up after
  // ten seconds (false) so that a reader that never asks fails the test
  // instead of hanging it. From another thread.
  bool interrupt_until(const std::function<bool()>& until) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Signals are repeated because one that lands while the reader is not blocked interrupts
    // nothing.
    while (!until()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      ::pthread_kill(reader_, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Opens the FIFO's write end once the reader has opened its end (or gives
  // up with -1 when `stop` is set first).
  int open_write_end(const std::atomic<bool>& stop) const {
    for (;;) {
      // Opening a FIFO for writing without blocking fails until a reader has it open, hence the
      // polling. The descriptor stays non-blocking, so later writes must fit in the pipe buffer.
      const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0 || stop) return fd;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // The count includes the descriptor of the directory listing itself, which cancels out when two
  // counts are compared.
  static size_t open_fd_count() {
    const auto fds = fs::directory_iterator("/proc/self/fd");
    return static_cast<size_t>(std::distance(fs::begin(fds), fs::end(fds)));
  }

  std::string fifo_;
  pthread_t reader_{};
  struct sigaction previous_ {};
};

TEST_F(InterruptedReadTest, DecliningCallbackCancelsAndKeepsNothing) {
  // Blocked in the open (no writer yet), or in a read (the writer has sent a
  // few bytes and then waits).
  for (const bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "blocked in read" : "blocked in open");
    const size_t fds_before = open_fd_count();
    std::atomic<int> calls{0};
    std::atomic<bool> done{false};
    std::thread helper([&] {
      // Without a writer the reader stays stuck in its open. With one, the write end is held open
      // after four bytes, so the next read waits instead of seeing the end of the file.
      int fd = writer ? open_write_end(done) : -1;
      if (fd >= 0) {
        EXPECT_EQ(::write(fd, "NES\x1a", 4), 4);
      }
      // A reader that never gives up gets the end of the file instead.
      if (!interrupt_until([&] { return calls > 0; }) && fd < 0) fd = open_write_end(done);
      if (fd >= 0) ::close(fd);
    });
    const auto result = nes::read_rom_file(fifo_, [&] {
      ++calls;
      return false;
    });
    // Must come before the join: it releases a helper that is still polling in open_write_end.
    done = true;
    helper.join();
    EXPECT_TRUE(std::holds_alternative<nes::RomReadCancelled>(result));
    EXPECT_EQ(calls, 1);
    // Counted after the join, when the helper has closed its own end, so a difference would be a
    // descriptor kept by the cancelled read.
    EXPECT_EQ(open_fd_count(), fds_before);
  }
}

TEST_F(InterruptedReadTest, AcceptingCallbackRetriesWithoutLosingBytes) {
  const std::vector<uint8_t> image = make_image(2, 1);
  const size_t half = image.size() / 2;
  std::atomic<int> calls{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    interrupt_until([&] { return calls >= 2; });  // while the open waits for a writer
    const int fd = open_write_end(done);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, image.data(), half), static_cast<ssize_t>(half));
    // Half the image has been sent and the pipe is still open, so these interruptions hit the
    // read. The bytes already received must survive the retries.
    interrupt_until([&] { return calls >= 4; });  // while a read waits for the rest
    const size_t rest = image.size() - half;
    EXPECT_EQ(::write(fd, image.data() + half, rest), static_cast<ssize_t>(rest));
    ::close(fd);
  });
  const auto result = nes::read_rom_file(fifo_, [&] {
    ++calls;
    return true;
  });
  done = true;
  writer.join();
  ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(result));
  EXPECT_EQ(std::get<std::vector<uint8_t>>(result), image);
  // A lower bound, since a signal sent just before the helper notices the count may add another
  // call.
  EXPECT_GE(calls, 4);
  EXPECT_TRUE(std::holds_alternative<Cartridge>(nes::cartridge_from_image(image, sha256_hex(image))));
}

}  // namespace
