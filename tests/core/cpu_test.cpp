// The 6502 executor: opcode lengths and cycle counts, addressing modes with their
// wrap-arounds and page crossings, flags, the stack and control flow.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "test_util.h"

using nes::NesCore;
using test_util::core_with_program;

namespace {

// Runs one instruction at pc the way the frame loop does.
uint16_t step(NesCore& core) {
  const uint16_t pc = core.cpu.pc;
  // Addresses from $8000 up are read straight from PRG, lower ones through the bus, so code in RAM
  // or behind a port address runs with the side effects of a bus read.
  const uint8_t opcode = pc >= 0x8000 ? core.prg_byte(pc) : core.bus_read(pc);
  // execute expects pc to be on the first operand byte already. The cast makes an opcode at $FFFF
  // continue at $0000.
  core.cpu.pc = static_cast<uint16_t>(pc + 1);
  // The count includes any stall in extra_cycles as well as the instruction's own cycles. Nothing
  // here enters an NMI or advances the PPU timeline, so a test sees the effects of the instruction
  // alone.
  return core.execute(opcode);
}

// Length in bytes and cycles (no page crossing) of every documented opcode that
// falls through to the next instruction. Control flow (branches, jumps, calls,
// returns, BRK) is checked by its own tests.
struct Timing {
  // Counts the opcode byte itself, so an implied instruction has length 1 and an absolute one 3.
  int length;
  int cycles;
};

// Built once, on the first call, and shared by the two tests that loop over all opcodes. An opcode
// that is in neither this map nor kControlFlow counts as undocumented, so a missing entry changes
// what both tests expect.
const std::map<int, Timing>& documented_timings() {
  static const std::map<int, Timing> table = [] {
    std::map<int, Timing> t;
    // Accumulator groups: ORA AND EOR ADC LDA CMP SBC (STA has its own counts).
    for (int base : {0x00, 0x20, 0x40, 0x60, 0xA0, 0xC0, 0xE0}) {
      // The eight addressing modes sit at the same offsets in each group: 0x60 + 0x09 = 0x69 is
      // ADC immediate, 0xA0 + 0x1D = 0xBD is LDA absolute,X. Base 0x80 is left out because STA has
      // no immediate form and its indexed forms cost more.
      t[base + 0x09] = {2, 2};
      t[base + 0x05] = {2, 3};
      t[base + 0x15] = {2, 4};
      t[base + 0x0D] = {3, 4};
      t[base + 0x1D] = {3, 4};
      t[base + 0x19] = {3, 4};
      t[base + 0x01] = {2, 6};
      t[base + 0x11] = {2, 5};
    }
    // STA
    t[0x85] = {2, 3}; t[0x95] = {2, 4}; t[0x8D] = {3, 4}; t[0x9D] = {3, 5};
    // Indexed stores pay for the page crossing whether or not it happens: 5 cycles for absolute,Y
    // where a load takes 4, and 6 for (zp),Y where a load takes 5.
    t[0x99] = {3, 5}; t[0x81] = {2, 6}; t[0x91] = {2, 6};
    // STX, STY
    t[0x86] = {2, 3}; t[0x96] = {2, 4}; t[0x8E] = {3, 4};
    t[0x84] = {2, 3}; t[0x94] = {2, 4}; t[0x8C] = {3, 4};
    // LDX, LDY
    t[0xA2] = {2, 2}; t[0xA6] = {2, 3}; t[0xB6] = {2, 4}; t[0xAE] = {3, 4}; t[0xBE] = {3, 4};
    t[0xA0] = {2, 2}; t[0xA4] = {2, 3}; t[0xB4] = {2, 4}; t[0xAC] = {3, 4}; t[0xBC] = {3, 4};
    // CPX, CPY, BIT
    t[0xE0] = {2, 2}; t[0xE4] = {2, 3}; t[0xEC] = {3, 4};
    t[0xC0] = {2, 2}; t[0xC4] = {2, 3}; t[0xCC] = {3, 4};
    t[0x24] = {2, 3}; t[0x2C] = {3, 4};
    // Read-modify-write: ASL ROL LSR ROR DEC INC.
    for (int base : {0x00, 0x20, 0x40, 0x60, 0xC0, 0xE0}) {
      // Bases 0x80 and 0xA0 are skipped because those columns hold STX and LDX, which do not write
      // back a modified value. For example 0xC0 + 0x06 = 0xC6 is DEC zero page, and 0xE0 + 0x1E =
      // 0xFE is INC absolute,X.
      t[base + 0x06] = {2, 5};
      t[base + 0x16] = {2, 6};
      t[base + 0x0E] = {3, 6};
      t[base + 0x1E] = {3, 7};
    }
    for (int op : {0x0A, 0x2A, 0x4A, 0x6A}) t[op] = {1, 2};
    // Implied.
    for (int op : {0xAA, 0xA8, 0x8A, 0x98, 0xBA, 0x9A, 0xE8, 0xC8, 0xCA, 0x88, 0x18, 0x38, 0x58,
                   0x78, 0xB8, 0xD8, 0xF8, 0xEA})
      t[op] = {1, 2};
    // Pushes take 3 cycles and pulls 4, unlike the other one-byte instructions in this table,
    // which take 2.
    t[0x48] = {1, 3}; t[0x08] = {1, 3}; t[0x68] = {1, 4}; t[0x28] = {1, 4};
    return t;
  }();
  return table;
}

// These leave pc somewhere other than start + length, or do so depending on flags, so both opcode
// loops skip them.
const std::vector<int> kControlFlow = {0x00, 0x10, 0x20, 0x30, 0x40, 0x4C, 0x50, 0x60,
                                       0x6C, 0x70, 0x90, 0xB0, 0xD0, 0xF0};

}  // namespace

// Executes each opcode outside kControlFlow once at $8000 and compares the cycles and the distance
// pc moved with the table.
TEST(Executor, EveryOpcodeHasItsLengthAndBaseCycles) {
  const auto& table = documented_timings();
  int undocumented = 0;
  for (int op = 0; op < 256; ++op) {
    if (std::find(kControlFlow.begin(), kControlFlow.end(), op) != kControlFlow.end()) continue;
    // An opcode without a table entry must act as a one-byte, two-cycle no-op.
    Timing expected{1, 2};
    auto it = table.find(op);
    if (it != table.end()) {
      expected = it->second;
    } else {
      ++undocumented;
    }
    // With zero operand bytes the base address is $0000, so adding X or Y up to 0xFF stays in page
    // zero and no crossing cycle can appear. A fresh core per opcode keeps one instruction's
    // writes from reaching the next.
    NesCore core = core_with_program({static_cast<uint8_t>(op), 0x00, 0x00, 0xEA});
    core.ram.fill(0);  // pointers in page zero are $0000: no page crossing
    const uint16_t cycles = step(core);
    EXPECT_EQ(cycles, expected.cycles) << std::hex << "opcode " << op;
    EXPECT_EQ(core.cpu.pc, 0x8000 + expected.length) << std::hex << "opcode " << op;
  }
  // 256 opcodes less the 14 in kControlFlow and the 137 in the table leave 105. The total catches
  // an entry dropped from or added to either list, which the loop itself would simply treat as a
  // different expectation.
  EXPECT_EQ(undocumented, 105);
}

TEST(Executor, UndocumentedOpcodesChangeNothingButPc) {
  const auto& table = documented_timings();
  for (int op = 0; op < 256; ++op) {
    if (table.count(op) || op == 0xEA ||
        std::find(kControlFlow.begin(), kControlFlow.end(), op) != kControlFlow.end())
      continue;
    // The byte after the opcode is itself LDA immediate. If the no-op wrongly consumed an operand,
    // 0xA9 would be swallowed and the second step would not load 0x11.
    NesCore core = core_with_program({static_cast<uint8_t>(op), 0xA9, 0x11});
    core.cpu = nes::Cpu{0x8000, 0x12, 0x34, 0x56, 0x78, 0xE5};
    // Taken after the program is loaded and before the step, so the later comparison covers all of
    // RAM, stack page included.
    const auto ram = core.ram;
    EXPECT_EQ(step(core), 2) << std::hex << op;
    EXPECT_EQ(core.cpu.pc, 0x8001);
    EXPECT_EQ(core.cpu.a, 0x12);
    EXPECT_EQ(core.cpu.x, 0x34);
    EXPECT_EQ(core.cpu.y, 0x56);
    EXPECT_EQ(core.cpu.sp, 0x78);
    EXPECT_EQ(core.cpu.p, 0xE5);
    EXPECT_EQ(core.ram, ram);
    // The next byte is executed as an opcode (LDA #$11).
    step(core);
    EXPECT_EQ(core.cpu.a, 0x11) << std::hex << op;
  }
}

// One instruction from a given state: registers, RAM pokes and the expected result.
struct Poke {
  // Masked with 0x7FF on use, so a poke or an expected byte can only refer to the 2 KB of internal
  // RAM. A mirror address such as $1310 would land on $0310.
  uint16_t address;
  uint8_t value;
};

struct Case {
  // Becomes the last part of the generated test name, so it must be unique within its table and
  // made of characters googletest accepts in names.
  const char* name;
  std::vector<uint8_t> code;
  nes::Cpu before;  // pc is ignored (the code sits at $8000)
  std::vector<Poke> pokes;
  int a, x, y, p;   // expected registers; -1 = unchecked
  // The full cost for this operand and these registers, including a page-crossing cycle where one
  // applies.
  int cycles;
  std::vector<Poke> expect;  // expected RAM bytes afterwards
};

// Carries no state of its own. The addressing, flag and stack tables below each instantiate the
// same test body under their own prefix.
class ExecutorCase : public ::testing::TestWithParam<Case> {};

// Loads the code, sets registers and RAM, runs one step and compares what the row asks for. A row
// has no expected pc or sp; the separate tests for calls, returns and jumps check those.
TEST_P(ExecutorCase, Runs) {
  const Case& c = GetParam();
  NesCore core = core_with_program(c.code);
  // Clearing comes before the pokes, so a byte that a row does not mention reads as 0, and a wrong
  // address usually yields 0 in place of the expected value.
  core.ram.fill(0);
  core.cpu = c.before;
  // Must follow the assignment of c.before, whose pc field would otherwise overwrite it.
  core.cpu.pc = 0x8000;
  for (Poke k : c.pokes) core.ram[k.address & 0x7FF] = k.value;
  EXPECT_EQ(step(core), c.cycles);
  if (c.a >= 0) {
    EXPECT_EQ(core.cpu.a, c.a);
  }
  if (c.x >= 0) {
    EXPECT_EQ(core.cpu.x, c.x);
  }
  if (c.y >= 0) {
    EXPECT_EQ(core.cpu.y, c.y);
  }
  if (c.p >= 0) {
    EXPECT_EQ(core.cpu.p, c.p);
  }
  for (Poke k : c.expect) EXPECT_EQ(core.ram[k.address & 0x7FF], k.value) << std::hex << k.address;
}

// Makes the test output show the row's name in place of its index.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// Registers: pc, a, x, y, sp, p.
constexpr uint8_t P0 = 0x20;  // only bit 5

// Addresses reach RAM through its mirrors: $12F0 + $20 = $1310, which is RAM offset $310, and the
// changed page costs a load one more cycle. Zero-page indexing drops the carry, so $F0 + $20 gives
// $10; the 0x99 poked at $110 would be loaded if it did not. Pointers wrap too: (zp),Y with
// operand $FF takes its low byte from $FF and its high byte from $00. A 16-bit wrap counts as a
// crossing: $FFFF + $11 = $0010 in 5 cycles.
INSTANTIATE_TEST_SUITE_P(
    AddressingModes, ExecutorCase,
    ::testing::Values(
        Case{"Immediate", {0xA9, 0x42}, {0, 0, 0, 0, 0xFD, P0}, {}, 0x42, -1, -1, P0, 2, {}},
        Case{"ZeroPage", {0xA5, 0x10}, {0, 0, 0, 0, 0xFD, P0}, {{0x10, 0x42}}, 0x42, -1, -1, P0, 3, {}},
        Case{"ZeroPageXWraps", {0xB5, 0xF0}, {0, 0, 0x20, 0, 0xFD, P0}, {{0x10, 0x42}, {0x110, 0x99}},
             0x42, -1, -1, P0, 4, {}},
        Case{"ZeroPageYWraps", {0xB6, 0xF0}, {0, 0, 0, 0x20, 0xFD, P0}, {{0x10, 0x42}, {0x110, 0x99}},
             -1, 0x42, -1, P0, 4, {}},
        Case{"AbsoluteMirroredRam", {0xAD, 0x34, 0x12}, {0, 0, 0, 0, 0xFD, P0}, {{0x234, 0x42}},
             0x42, -1, -1, P0, 4, {}},
        Case{"AbsoluteXSamePage", {0xBD, 0xF0, 0x12}, {0, 0, 0x0F, 0, 0xFD, P0}, {{0x2FF, 0x42}},
             0x42, -1, -1, P0, 4, {}},
        Case{"AbsoluteXCrossesPage", {0xBD, 0xF0, 0x12}, {0, 0, 0x20, 0, 0xFD, P0}, {{0x310, 0x42}},
             0x42, -1, -1, P0, 5, {}},
        Case{"AbsoluteYCrossesPage", {0xB9, 0xF0, 0x12}, {0, 0, 0, 0x20, 0xFD, P0}, {{0x310, 0x42}},
             0x42, -1, -1, P0, 5, {}},
        Case{"LdxAbsoluteYCrossesPage", {0xBE, 0xF0, 0x12}, {0, 0, 0, 0x20, 0xFD, P0},
             {{0x310, 0x42}}, -1, 0x42, -1, P0, 5, {}},
        Case{"LdyAbsoluteXCrossesPage", {0xBC, 0xF0, 0x12}, {0, 0, 0x20, 0, 0xFD, P0},
             {{0x310, 0x42}}, -1, -1, 0x42, P0, 5, {}},
        Case{"AbsoluteXWrapsAddressSpace", {0xBD, 0xFF, 0xFF}, {0, 0, 0x11, 0, 0xFD, P0},
             {{0x10, 0x42}}, 0x42, -1, -1, P0, 5, {}},
        Case{"CmpAbsoluteXCrossingCosts5", {0xDD, 0xF0, 0x12}, {0, 0x42, 0x20, 0, 0xFD, P0},
             {{0x310, 0x42}}, -1, -1, -1, P0 | 0x03, 5, {}},
        Case{"IndexedIndirect", {0xA1, 0x20}, {0, 0, 0x04, 0, 0xFD, P0},
             {{0x24, 0x45}, {0x25, 0x03}, {0x345, 0x42}}, 0x42, -1, -1, P0, 6, {}},
        Case{"IndexedIndirectPointerWraps", {0xA1, 0xFE}, {0, 0, 0x01, 0, 0xFD, P0},
             {{0xFF, 0x45}, {0x00, 0x03}, {0x345, 0x42}}, 0x42, -1, -1, P0, 6, {}},
        Case{"IndexedIndirectOperandPlusXWraps", {0xA1, 0xF0}, {0, 0, 0x14, 0, 0xFD, P0},
             {{0x04, 0x45}, {0x05, 0x03}, {0x345, 0x42}}, 0x42, -1, -1, P0, 6, {}},
        Case{"IndirectIndexedSamePage", {0xB1, 0x20}, {0, 0, 0, 0x05, 0xFD, P0},
             {{0x20, 0x00}, {0x21, 0x03}, {0x305, 0x42}}, 0x42, -1, -1, P0, 5, {}},
        Case{"IndirectIndexedWrapsToZeroPage", {0xB1, 0x20}, {0, 0, 0, 0x20, 0xFD, P0},
             {{0x20, 0xF0}, {0x21, 0xFF}, {0x10, 0x42}}, 0x42, -1, -1, P0, 6, {}},
        Case{"IndirectIndexedPointerWraps", {0xB1, 0xFF}, {0, 0, 0, 0x01, 0xFD, P0},
             {{0xFF, 0x44}, {0x00, 0x03}, {0x345, 0x42}}, 0x42, -1, -1, P0, 5, {}},
        Case{"StaAbsoluteXNoCrossingStill5", {0x9D, 0x00, 0x03}, {0, 0x42, 0x01, 0, 0xFD, P0}, {},
             -1, -1, -1, P0, 5, {{0x301, 0x42}}},
        Case{"StaAbsoluteXCrossing5", {0x9D, 0xF0, 0x12}, {0, 0x42, 0x20, 0, 0xFD, P0}, {}, -1,
             -1, -1, P0, 5, {{0x310, 0x42}}},
        Case{"StaIndirectIndexedCrossing6", {0x91, 0x20}, {0, 0x42, 0, 0x20, 0xFD, P0},
             {{0x20, 0xF0}, {0x21, 0x02}}, -1, -1, -1, P0, 6, {{0x310, 0x42}}},
        Case{"StxZeroPageY", {0x96, 0xF0}, {0, 0, 0x42, 0x20, 0xFD, P0}, {}, -1, -1, -1, P0, 4,
             {{0x10, 0x42}}},
        Case{"StyAbsolute", {0x8C, 0x00, 0x07}, {0, 0, 0, 0x42, 0xFD, P0}, {}, -1, -1, -1, P0, 4,
             {{0x700, 0x42}}},
        Case{"IncAbsoluteXAlways7", {0xFE, 0xF0, 0x12}, {0, 0, 0x20, 0, 0xFD, P0}, {{0x310, 0x41}},
             -1, -1, -1, P0, 7, {{0x310, 0x42}}},
        Case{"IncZeroPageX", {0xF6, 0xFF}, {0, 0, 0x02, 0, 0xFD, P0}, {{0x01, 0x7F}}, -1, -1, -1,
             P0 | 0x80, 6, {{0x01, 0x80}}},
        Case{"DecAbsolute", {0xCE, 0x00, 0x05}, {0, 0, 0, 0, 0xFD, P0}, {{0x500, 0x01}}, -1, -1,
             -1, P0 | 0x02, 6, {{0x500, 0x00}}}),
    CaseName);

// The bits of p are N 0x80, V 0x40, bit 5 0x20, B 0x10, D 0x08, I 0x04, Z 0x02 and C 0x01. Adding
// 0x50 + 0x50 gives 0xA0, a sign change, hence N, V and bit 5: 0xE0. SBC adds the inverted operand
// plus carry, so 5 - 3 with C clear is 0x05 + 0xFC = 0x101: result 1, carry set. Instructions that
// write flags also leave bit 5 set, even from p = 0x00, while TXS and NOP keep p exactly.
INSTANTIATE_TEST_SUITE_P(
    Flags, ExecutorCase,
    ::testing::Values(
        Case{"LdaZero", {0xA9, 0x00}, {0, 0x55, 0, 0, 0xFD, 0xC1}, {}, 0, -1, -1, 0x63, 2, {}},
        Case{"LdaNegative", {0xA9, 0x80}, {0, 0, 0, 0, 0xFD, 0x02}, {}, 0x80, -1, -1, 0xA0, 2, {}},
        Case{"AdcOverflow", {0x69, 0x50}, {0, 0x50, 0, 0, 0xFD, P0}, {}, 0xA0, -1, -1, 0xE0, 2, {}},
        Case{"AdcCarryAndZero", {0x69, 0x01}, {0, 0xFF, 0, 0, 0xFD, P0}, {}, 0x00, -1, -1, 0x23, 2, {}},
        Case{"AdcNegativesOverflowWithCarry", {0x69, 0x80}, {0, 0x80, 0, 0, 0xFD, P0}, {}, 0x00, -1,
             -1, 0x63, 2, {}},
        Case{"AdcCarryIn", {0x69, 0x01}, {0, 0x01, 0, 0, 0xFD, 0x21}, {}, 0x03, -1, -1, 0x20, 2, {}},
        Case{"AdcIgnoresDecimal", {0x69, 0x01}, {0, 0x09, 0, 0, 0xFD, 0x2C}, {}, 0x0A, -1, -1, 0x2C, 2, {}},
        Case{"SbcNoBorrow", {0xE9, 0x03}, {0, 0x05, 0, 0, 0xFD, 0x21}, {}, 0x02, -1, -1, 0x21, 2, {}},
        Case{"SbcBorrowIn", {0xE9, 0x03}, {0, 0x05, 0, 0, 0xFD, 0x20}, {}, 0x01, -1, -1, 0x21, 2, {}},
        Case{"SbcBorrowOut", {0xE9, 0x01}, {0, 0x00, 0, 0, 0xFD, 0x21}, {}, 0xFF, -1, -1, 0xA0, 2, {}},
        Case{"SbcOverflow", {0xE9, 0xB0}, {0, 0x50, 0, 0, 0xFD, 0x21}, {}, 0xA0, -1, -1, 0xE0, 2, {}},
        Case{"SbcPositiveMinusNegativeNoOverflow", {0xE9, 0xF0}, {0, 0x50, 0, 0, 0xFD, 0x21}, {},
             0x60, -1, -1, 0x20, 2, {}},
        Case{"CmpEqualKeepsOverflow", {0xC9, 0x40}, {0, 0x40, 0, 0, 0xFD, 0x40}, {}, 0x40, -1, -1,
             0x63, 2, {}},
        Case{"CmpLess", {0xC9, 0x41}, {0, 0x40, 0, 0, 0xFD, 0x01}, {}, 0x40, -1, -1, 0xA0, 2, {}},
        Case{"CmpGreaterUnsigned", {0xC9, 0x01}, {0, 0xF0, 0, 0, 0xFD, P0}, {}, 0xF0, -1, -1, 0xA1, 2, {}},
        Case{"CpxZeroPage", {0xE4, 0x10}, {0, 0, 0x10, 0, 0xFD, P0}, {{0x10, 0x20}}, -1, 0x10, -1,
             0xA0, 3, {}},
        Case{"CpyAbsolute", {0xCC, 0x00, 0x03}, {0, 0, 0, 0x30, 0xFD, P0}, {{0x300, 0x30}}, -1, -1,
             0x30, 0x23, 4, {}},
        Case{"BitSetsNVFromMemoryZFromAnd", {0x24, 0x10}, {0, 0x00, 0, 0, 0xFD, P0}, {{0x10, 0xC0}},
             0, -1, -1, 0xE2, 3, {}},
        Case{"BitClears", {0x2C, 0x10, 0x00}, {0, 0x01, 0, 0, 0xFD, 0xE2}, {{0x10, 0x01}}, 1, -1,
             -1, 0x20, 4, {}},
        Case{"AndOraEor", {0x29, 0x0F}, {0, 0xF3, 0, 0, 0xFD, P0}, {}, 0x03, -1, -1, P0, 2, {}},
        Case{"OraNegative", {0x09, 0x80}, {0, 0x01, 0, 0, 0xFD, P0}, {}, 0x81, -1, -1, 0xA0, 2, {}},
        Case{"EorZero", {0x49, 0xFF}, {0, 0xFF, 0, 0, 0xFD, P0}, {}, 0x00, -1, -1, 0x22, 2, {}},
        Case{"AslAccumulator", {0x0A}, {0, 0x81, 0, 0, 0xFD, P0}, {}, 0x02, -1, -1, 0x21, 2, {}},
        Case{"LsrZeroPage", {0x46, 0x10}, {0, 0, 0, 0, 0xFD, 0x80}, {{0x10, 0x01}}, -1, -1, -1,
             0x23, 5, {{0x10, 0x00}}},
        Case{"RolAccumulator", {0x2A}, {0, 0x80, 0, 0, 0xFD, P0}, {}, 0x00, -1, -1, 0x23, 2, {}},
        Case{"RolCarryIn", {0x26, 0x10}, {0, 0, 0, 0, 0xFD, 0x21}, {{0x10, 0x40}}, -1, -1, -1, 0xA0,
             5, {{0x10, 0x81}}},
        Case{"RorCarryIn", {0x6A}, {0, 0x01, 0, 0, 0xFD, 0x21}, {}, 0x80, -1, -1, 0xA1, 2, {}},
        Case{"AslAbsoluteX", {0x1E, 0x00, 0x03}, {0, 0, 0x01, 0, 0xFD, P0}, {{0x301, 0x40}}, -1,
             -1, -1, 0xA0, 7, {{0x301, 0x80}}},
        Case{"RorAbsolute", {0x6E, 0x00, 0x03}, {0, 0, 0, 0, 0xFD, P0}, {{0x300, 0x03}}, -1, -1, -1,
             0x21, 6, {{0x300, 0x01}}},
        Case{"RolZeroPageX", {0x36, 0x0F}, {0, 0, 0x01, 0, 0xFD, P0}, {{0x10, 0x80}}, -1, -1, -1,
             0x23, 6, {{0x10, 0x00}}},
        Case{"LsrAbsoluteX", {0x5E, 0x00, 0x03}, {0, 0, 0x02, 0, 0xFD, P0}, {{0x302, 0x80}}, -1,
             -1, -1, 0x20, 7, {{0x302, 0x40}}},
        Case{"IncZeroPageWraps", {0xE6, 0x10}, {0, 0, 0, 0, 0xFD, P0}, {{0x10, 0xFF}}, -1, -1, -1,
             0x22, 5, {{0x10, 0x00}}},
        Case{"DecZeroPageWraps", {0xC6, 0x10}, {0, 0, 0, 0, 0xFD, P0}, {{0x10, 0x00}}, -1, -1, -1,
             0xA0, 5, {{0x10, 0xFF}}},
        Case{"InxWraps", {0xE8}, {0, 0, 0xFF, 0, 0xFD, P0}, {}, -1, 0, -1, 0x22, 2, {}},
        Case{"DeyWraps", {0x88}, {0, 0, 0, 0x00, 0xFD, P0}, {}, -1, -1, 0xFF, 0xA0, 2, {}},
        Case{"InyDex", {0xC8}, {0, 0, 0, 0x7F, 0xFD, P0}, {}, -1, -1, 0x80, 0xA0, 2, {}},
        Case{"DexToZero", {0xCA}, {0, 0, 0x01, 0, 0xFD, P0}, {}, -1, 0, -1, 0x22, 2, {}},
        Case{"Tax", {0xAA}, {0, 0x80, 0, 0, 0xFD, P0}, {}, 0x80, 0x80, -1, 0xA0, 2, {}},
        Case{"Tay", {0xA8}, {0, 0x00, 0, 5, 0xFD, P0}, {}, 0, -1, 0, 0x22, 2, {}},
        Case{"Txa", {0x8A}, {0, 0, 0x81, 0, 0xFD, P0}, {}, 0x81, -1, -1, 0xA0, 2, {}},
        Case{"Tya", {0x98}, {0, 9, 0, 0, 0xFD, P0}, {}, 0, -1, -1, 0x22, 2, {}},
        Case{"TsxSetsFlags", {0xBA}, {0, 0, 0, 0, 0x80, P0}, {}, -1, 0x80, -1, 0xA0, 2, {}},
        Case{"TxsLeavesFlags", {0x9A}, {0, 0, 0x00, 0, 0xFD, 0x00}, {}, -1, 0, -1, 0x00, 2, {}},
        Case{"Clc", {0x18}, {0, 0, 0, 0, 0xFD, 0xFF}, {}, -1, -1, -1, 0xFE, 2, {}},
        Case{"Sec", {0x38}, {0, 0, 0, 0, 0xFD, 0x00}, {}, -1, -1, -1, 0x21, 2, {}},
        Case{"Cli", {0x58}, {0, 0, 0, 0, 0xFD, 0xDF}, {}, -1, -1, -1, 0xFB, 2, {}},
        Case{"Sei", {0x78}, {0, 0, 0, 0, 0xFD, 0x00}, {}, -1, -1, -1, 0x24, 2, {}},
        Case{"Clv", {0xB8}, {0, 0, 0, 0, 0xFD, 0xFF}, {}, -1, -1, -1, 0xBF, 2, {}},
        Case{"Cld", {0xD8}, {0, 0, 0, 0, 0xFD, 0xFF}, {}, -1, -1, -1, 0xF7, 2, {}},
        Case{"Sed", {0xF8}, {0, 0, 0, 0, 0xFD, 0x00}, {}, -1, -1, -1, 0x28, 2, {}},
        Case{"NopLeavesFlags", {0xEA}, {0, 0, 0, 0, 0xFD, 0x00}, {}, -1, -1, -1, 0x00, 2, {}}),
    CaseName);

// A push writes at $0100 + sp and then decrements; a pull increments first and then reads. With sp
// = 0x00 a push therefore writes $0100, and with sp = 0xFF a pull reads $0100. PHP stores p with
// 0x30 added but leaves p itself alone, and PLP drops B and forces bit 5, turning 0xFF into 0xEF
// and 0x00 into 0x20.
INSTANTIATE_TEST_SUITE_P(
    Stack, ExecutorCase,
    ::testing::Values(
        Case{"PhaWritesThenDecrements", {0x48}, {0, 0x42, 0, 0, 0xFD, P0}, {}, -1, -1, -1, P0, 3,
             {{0x1FD, 0x42}}},
        Case{"PhaWrapsAtZero", {0x48}, {0, 0x42, 0, 0, 0x00, P0}, {}, -1, -1, -1, P0, 3,
             {{0x100, 0x42}}},
        Case{"PhpSetsBreakAndBit5", {0x08}, {0, 0, 0, 0, 0xFD, 0x00}, {}, -1, -1, -1, 0x00, 3,
             {{0x1FD, 0x30}}},
        Case{"PlaSetsFlags", {0x68}, {0, 0, 0, 0, 0xFC, P0}, {{0x1FD, 0x80}}, 0x80, -1, -1, 0xA0, 4, {}},
        Case{"PlaWrapsAtFF", {0x68}, {0, 0, 0, 0, 0xFF, P0}, {{0x100, 0x00}}, 0x00, -1, -1, 0x22, 4, {}},
        Case{"PlpClearsBreakSetsBit5", {0x28}, {0, 0, 0, 0, 0xFC, 0x00}, {{0x1FD, 0xFF}}, -1, -1,
             -1, 0xEF, 4, {}},
        Case{"PlpOfZero", {0x28}, {0, 0, 0, 0, 0xFC, 0xFF}, {{0x1FD, 0x00}}, -1, -1, -1, 0x20, 4, {}}),
    CaseName);

TEST(Executor, PhpThenPlaLeavesBreakAndBit5InA) {
  NesCore core = core_with_program({0x08, 0x68});
  // Starting from no flags at all, both bits found in A can only come from the push.
  core.cpu.p = 0x00;
  step(core);
  step(core);
  EXPECT_EQ(core.cpu.a, 0x30);
  EXPECT_EQ(core.cpu.sp, 0xFD);
}

// JSR stores the address of its own last byte, and RTS adds one to what it pulls. The two halves
// use separate cores, the second seeded with the stack the first one left.
TEST(Executor, JsrAndRts) {
  NesCore core = core_with_program({0x20, 0x00, 0x90});
  core.cpu.sp = 0xFD;
  EXPECT_EQ(step(core), 6);
  EXPECT_EQ(core.cpu.pc, 0x9000);
  EXPECT_EQ(core.cpu.sp, 0xFB);
  EXPECT_EQ(core.ram[0x1FD], 0x80);  // pc - 1 = $8002, high byte first
  EXPECT_EQ(core.ram[0x1FC], 0x02);
  // RTS from $9000 (the PRG there is a NOP fill, so place one).
  NesCore ret = core_with_program({0x60});
  ret.cpu.sp = 0xFB;
  ret.ram[0x1FC] = 0x02;
  ret.ram[0x1FD] = 0x80;
  EXPECT_EQ(step(ret), 6);
  // The pulled $8002 plus one is the instruction after the three-byte JSR.
  EXPECT_EQ(ret.cpu.pc, 0x8003);
  EXPECT_EQ(ret.cpu.sp, 0xFD);
}

// From sp = 0x00 the high byte goes to $0100, sp wraps to 0xFF, the low byte goes to $01FF and sp
// ends at 0xFE. The return walks the same path backwards and must not read from page two.
TEST(Executor, StackPointerWrapsForCallsAndReturns) {
  NesCore core = core_with_program({0x20, 0x34, 0x92});
  core.cpu.sp = 0x00;
  step(core);
  EXPECT_EQ(core.cpu.sp, 0xFE);
  EXPECT_EQ(core.ram[0x100], 0x80);
  EXPECT_EQ(core.ram[0x1FF], 0x02);
  NesCore ret = core_with_program({0x60});
  ret.cpu.sp = 0xFE;
  ret.ram[0x1FF] = 0x02;
  ret.ram[0x100] = 0x80;
  step(ret);
  EXPECT_EQ(ret.cpu.pc, 0x8003);
  EXPECT_EQ(ret.cpu.sp, 0x00);
}

// Pulls p first, then the low and high bytes of pc. Unlike RTS it adds nothing, so the stacked
// $9234 is exactly where execution resumes.
TEST(Executor, RtiRestoresFlagsAndPc) {
  NesCore core = core_with_program({0x40});
  core.cpu.sp = 0xFA;
  core.ram[0x1FB] = 0xFF;
  core.ram[0x1FC] = 0x34;
  core.ram[0x1FD] = 0x92;
  EXPECT_EQ(step(core), 6);
  // The stacked 0xFF loses B on the way in, the same rule as PLP.
  EXPECT_EQ(core.cpu.p, 0xEF);
  EXPECT_EQ(core.cpu.pc, 0x9234);
  EXPECT_EQ(core.cpu.sp, 0xFD);
}

TEST(Executor, JmpAbsoluteAndIndirectWrapWithinPage) {
  NesCore core = core_with_program({0x4C, 0x56, 0x94});
  EXPECT_EQ(step(core), 3);
  EXPECT_EQ(core.cpu.pc, 0x9456);

  NesCore ind = core_with_program({0x6C, 0xFF, 0x10});
  ind.ram[0x0FF] = 0x34;  // $10FF mirrors $00FF
  ind.ram[0x000] = 0x92;  // high byte from $1000, not $1100
  // A decoy: $1100 mirrors this byte, so a pointer read that carried into the next page would jump
  // to $7734.
  ind.ram[0x100] = 0x77;
  EXPECT_EQ(step(ind), 5);
  EXPECT_EQ(ind.cpu.pc, 0x9234);

  // A pointer that does not end in $FF takes its high byte from the next address as usual.
  NesCore plain = core_with_program({0x6C, 0x10, 0x03});
  plain.ram[0x310] = 0xCD;
  plain.ram[0x311] = 0xAB;
  step(plain);
  EXPECT_EQ(plain.cpu.pc, 0xABCD);
}

TEST(Executor, BrkPushesAndVectors) {
  NesCore core = core_with_program({0x00, 0xFF});
  // Vector at $FFFE.
  core.prg[0x7FFE] = 0x00;
  // The loaded PRG is 32 KB, so $FFFE and $FFFF are its last two bytes.
  core.prg[0x7FFF] = 0xA0;
  core.cpu.p = 0x01;
  core.cpu.sp = 0xFD;
  EXPECT_EQ(step(core), 7);
  EXPECT_EQ(core.cpu.pc, 0xA000);
  EXPECT_EQ(core.cpu.sp, 0xFA);
  EXPECT_EQ(core.ram[0x1FD], 0x80);
  EXPECT_EQ(core.ram[0x1FC], 0x02);  // the byte after the opcode is skipped
  // The pushed copy is 0x01 with B and bit 5 added.
  EXPECT_EQ(core.ram[0x1FB], 0x31);
  EXPECT_EQ(core.cpu.p, 0x25);
}

// The offset is signed and counts from the instruction after the branch: $8010 + 2 - 4 = $800E. A
// branch costs 2 cycles when not taken, 3 when taken within the page and 4 when the target is in
// another page.
TEST(Executor, BranchCyclesAndTargets) {
  struct BranchCase {
    uint16_t origin;
    uint8_t opcode, offset, p;
    uint16_t target;
    int cycles;
  };
  const BranchCase cases[] = {
      {0x80FC, 0xD0, 0x01, 0x00, 0x80FF, 3},  // BNE taken, same page
      {0x80FD, 0xD0, 0x01, 0x00, 0x8100, 4},  // offset byte at $80FE: to the next page
      {0x80FD, 0xD0, 0x01, 0x02, 0x80FF, 2},  // not taken
      {0x8010, 0xF0, 0xFC, 0x02, 0x800E, 3},  // BEQ backwards
      {0x8100, 0xF0, 0xF0, 0x02, 0x80F2, 4},  // backwards across a page
      {0x8000, 0x10, 0x10, 0x00, 0x8012, 3},  // BPL
      {0x8000, 0x10, 0x10, 0x80, 0x8002, 2},
      {0x8000, 0x30, 0x10, 0x80, 0x8012, 3},  // BMI
      {0x8000, 0x30, 0x10, 0x00, 0x8002, 2},
      {0x8000, 0x50, 0x10, 0x00, 0x8012, 3},  // BVC
      {0x8000, 0x50, 0x10, 0x40, 0x8002, 2},
      {0x8000, 0x70, 0x10, 0x40, 0x8012, 3},  // BVS
      {0x8000, 0x70, 0x10, 0x00, 0x8002, 2},
      {0x8000, 0x90, 0x10, 0x00, 0x8012, 3},  // BCC
      {0x8000, 0x90, 0x10, 0x01, 0x8002, 2},
      {0x8000, 0xB0, 0x10, 0x01, 0x8012, 3},  // BCS
      {0x8000, 0xB0, 0x10, 0x00, 0x8002, 2},
      {0x8000, 0xD0, 0x10, 0x02, 0x8002, 2},  // BNE not taken
      {0x8000, 0xF0, 0x10, 0x00, 0x8002, 2},  // BEQ not taken
      {0x8000, 0xD0, 0xFD, 0x00, 0x7FFF, 4},  // backwards out of PRG
  };
  for (const BranchCase& c : cases) {
    // The code is placed at the row's origin, because the page-crossing cycle depends on where the
    // branch sits.
    NesCore core = core_with_program({c.opcode, c.offset}, c.origin);
    core.cpu.p = c.p;
    EXPECT_EQ(step(core), c.cycles) << std::hex << c.origin << " " << int(c.opcode);
    EXPECT_EQ(core.cpu.pc, c.target) << std::hex << c.origin << " " << int(c.opcode);
    // Branches read flags without touching any, so p = 0x00 stays 0x00 and does not gain bit 5.
    EXPECT_EQ(core.cpu.p, c.p);
  }
}

// Checks operand bytes as well as opcodes: each instruction here has its operands in mirrored RAM,
// and the last jump returns to PRG.
TEST(Executor, CodeBelow8000IsFetchedThroughTheBus) {
  NesCore core = core_with_program({});
  // LDA #$42 ; LDX $0010 ; JMP $8000 placed in RAM at $0300 and run through a mirror.
  const uint8_t code[] = {0xA9, 0x42, 0xAE, 0x10, 0x00, 0x4C, 0x00, 0x80};
  for (size_t i = 0; i < sizeof code; ++i) core.ram[0x300 + i] = code[i];
  core.ram[0x10] = 0x77;
  core.cpu.pc = 0x0B00;  // mirror of $0300
  EXPECT_EQ(step(core), 2);
  EXPECT_EQ(core.cpu.a, 0x42);
  EXPECT_EQ(step(core), 4);
  EXPECT_EQ(core.cpu.x, 0x77);
  EXPECT_EQ(step(core), 3);
  EXPECT_EQ(core.cpu.pc, 0x8000);
}

TEST(Executor, OperandBytesFollowTheFetchRuleAcross8000) {
  // pc $7FFF: the low byte comes through the bus ($7FFF reads 0), the high byte
  // from prg[0].
  NesCore core = core_with_program({0x03});
  core.cpu.pc = 0x7FFF;
  // Called without a preceding opcode fetch, so pc is on the low operand byte. The source is
  // chosen for each byte separately, which is what lets one operand straddle the boundary.
  EXPECT_EQ(core.fetch_absolute(), 0x0300);
  EXPECT_EQ(core.cpu.pc, 0x8001);
  // pc $FFFF: the high byte wraps to $0000 (RAM).
  NesCore top = core_with_program({});
  top.prg[0x7FFF] = 0x45;
  top.ram[0] = 0x06;
  top.cpu.pc = 0xFFFF;
  // Low byte 0x45 comes from the last PRG byte and high byte 0x06 from RAM; pc has wrapped as
  // well.
  EXPECT_EQ(top.fetch_absolute(), 0x0645);
  EXPECT_EQ(top.cpu.pc, 0x0001);
}

TEST(Executor, SixteenKilobytePrgMirrorsAtC000) {
  std::vector<uint8_t> prg(16384, 0xEA);
  prg[0] = 0xA9;
  prg[1] = 0x5A;
  // With 16 KB of PRG, $8000 and $C000 select the same byte, offset 0.
  NesCore core(std::move(prg), std::vector<uint8_t>(8192, 0), false);
  core.cpu.pc = 0xC000;
  step(core);
  EXPECT_EQ(core.cpu.a, 0x5A);
  core.cpu.pc = 0x8000;
  // Cleared so that the second load has to produce 0x5A itself.
  core.cpu.a = 0;
  step(core);
  EXPECT_EQ(core.cpu.a, 0x5A);
  // An absolute read of $BFFF hits the last PRG byte.
  NesCore other(std::vector<uint8_t>(16384, 0x11), std::vector<uint8_t>(8192, 0), false);
  other.prg[0] = 0xAD;
  other.prg[1] = 0xFF;
  other.prg[2] = 0xBF;
  // $BFFF is offset 0x3FFF, the end of the 16 KB image. The 0x11 fill makes a read from a
  // neighbouring offset visible.
  other.prg[0x3FFF] = 0x66;
  other.cpu.pc = 0x8000;
  step(other);
  EXPECT_EQ(other.cpu.a, 0x66);
}

TEST(Executor, ReadModifyWriteOnAPortReadsOnceWritesOnce) {
  // INC $2007: the read returns the buffered byte and advances addr, the single
  // write stores buffer + 1 at the next address.
  NesCore core = core_with_program({0xEE, 0x07, 0x20});
  core.ppu.addr = 0x2000;
  core.ppu.data_buffer = 9;
  core.ppu.vram[0] = 5;
  // The read returns the buffered 9, refills the buffer with the 5 at $2000 and moves addr to
  // $2001; the write then stores 10 there and moves addr to $2002.
  EXPECT_EQ(step(core), 6);
  EXPECT_EQ(core.ppu.vram[1], 10);
  // A 6502 puts the old value on the bus before the new one. Here that extra write is not made: it
  // would leave 9 in vram[1] and push the 10 to this byte.
  EXPECT_EQ(core.ppu.vram[2], 0);
  EXPECT_EQ(core.ppu.addr, 0x2002);
  EXPECT_EQ(core.ppu.data_buffer, 5);
}

TEST(Executor, DataAccessesGoThroughTheBus) {
  // LDA $2002 clears VBlank; STA $2005 sets the scroll; LDA $8003 reads PRG.
  NesCore core = core_with_program({0xAD, 0x02, 0x20, 0x8D, 0x05, 0x20, 0xAD, 0x00, 0x80});
  core.ppu.status = 0xC0;
  step(core);
  EXPECT_EQ(core.cpu.a, 0xC0);
  // The load saw VBlank before the read cleared it, so A holds 0xC0 while only the sprite-0 bit
  // remains in the port.
  EXPECT_EQ(core.ppu.status, 0x40);
  core.cpu.a = 0x21;
  step(core);
  EXPECT_EQ(core.ppu.scroll_x_low, 0x21);
  // The flag stays up because step does not record the split; the frame loop does that after the
  // instruction.
  EXPECT_TRUE(core.ppu.horizontal_scroll_write_pending);
  step(core);
  // The operand is $8000, so the value loaded is the program's own first opcode.
  EXPECT_EQ(core.cpu.a, 0xAD);
}

TEST(Executor, DmaStallIsChargedToTheStore) {
  NesCore core = core_with_program({0x8D, 0x14, 0x40, 0xEA});
  core.cpu.a = 0x02;
  for (int i = 0; i < 256; ++i) core.ram[0x200 + i] = static_cast<uint8_t>(i);
  // 4 cycles for the store plus 513 for copying page $0200 to OAM.
  EXPECT_EQ(step(core), 517);
  // The stall is consumed by the instruction that caused it, so the NOP after it costs its plain 2
  // cycles.
  EXPECT_EQ(core.extra_cycles, 0);
  EXPECT_EQ(core.ppu.oam[7], 7);
  EXPECT_EQ(step(core), 2);
}

TEST(Executor, PendingStallIsCappedAndCleared) {
  NesCore core = core_with_program({0xEA, 0xEA});
  core.extra_cycles = 65535;
  // 65535 + 2 does not fit the 16-bit return value and would wrap to 1, so the sum stops at the
  // maximum. The excess is dropped, not carried over to the next step.
  EXPECT_EQ(step(core), 65535);
  EXPECT_EQ(core.extra_cycles, 0);
  core.extra_cycles = 100;
  EXPECT_EQ(step(core), 102);
  EXPECT_EQ(core.extra_cycles, 0);
}

// Calls the operand and read-modify-write helpers directly, in an order that matters: each fetch
// consumes program bytes from pc, and the shifts pass their carry on to one another.
TEST(Executor, NamedOperations) {
  NesCore core = core_with_program({0x34, 0x12, 0xF0, 0x05});
  core.cpu.pc = 0x8000;
  EXPECT_EQ(core.fetch_absolute(), 0x1234);
  EXPECT_EQ(core.cpu.pc, 0x8002);
  core.cpu.x = 0x20;
  // 0xF0 + 0x20 = 0x110 is cut to 0x10. The fetch also moves pc to the 0x05 that the next helper
  // reads.
  EXPECT_EQ(core.addr_zero_page_x(), 0x10);
  core.cpu.y = 0x0C;
  EXPECT_EQ(core.addr_zero_page_y(), 0x11);
  core.ram[0x10] = 0x80;
  core.asl_memory(0x0010);
  EXPECT_EQ(core.ram[0x10], 0x00);
  // Shifting 0x80 left leaves 0 and moves bit 7 into the carry, so both Z and C are set. The
  // rotate below needs that carry.
  EXPECT_EQ(core.cpu.p & 0x03, 0x03);
  core.rol_memory(0x0810);  // mirror of $0010, carry in
  EXPECT_EQ(core.ram[0x10], 0x01);
  // The previous rotate shifted a 0 out, so the carry is clear here: 0x01 becomes 0x00 with no bit
  // 7, and its low bit becomes the new carry.
  core.ror_memory(0x0010);
  EXPECT_EQ(core.ram[0x10], 0x00);
  EXPECT_EQ(core.cpu.p & 0x01, 0x01);
}
