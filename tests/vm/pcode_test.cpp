// The interpreter: every operation in every addressing mode, ranges and faults.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "tests/support/fresh_runtime.h"
#include "tests/support/pcode_asm.h"
#include "tests/support/test_image.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "vm/syscall_params.h"
#include "vm/syscall_table.h"
#include "vm/user_buffer.h"

namespace {

using zelk::test::load_test_project;
using zelk::test::PcodeAsm;
using zelk::test::TestProject;

constexpr uint8_t NOP = 32;
constexpr uint32_t CODE_PADDING = 0x40;  // jumps in the cases land inside it

// Data memory the memory cases read: four bytes at 0x100, a pointer to them
// at 0x200, the 16-bit value 0x01F0 at 0x300 and a pointer to it at 0x204.
void fill_memory() {
  std::memset(user_buffer, 0, USER_BUFF_SIZE);
  // Each byte has its top bit set, so signed and unsigned loads of 8 and 16 bits give different
  // results, and no two are equal, so a wrong byte order shows.
  const uint8_t word[] = {0x81, 0x82, 0x83, 0x84};
  std::memcpy(user_buffer + 0x100, word, 4);
  user_buffer[0x200] = 0x00;
  user_buffer[0x201] = 0x01;
  user_buffer[0x204] = 0x00;
  user_buffer[0x205] = 0x03;
  user_buffer[0x300] = 0xF0;
  user_buffer[0x301] = 0x01;
}

// Grows short code to 0x40 bytes with nops and never cuts longer code. A stack level takes three
// bytes, so the default 48 bytes hold 16 levels.
void load_code(std::vector<uint8_t> code, bool debug, uint32_t stack_bytes = 48) {
  code.resize(std::max<size_t>(code.size(), CODE_PADDING), NOP);
  TestProject p;
  p.code = code;
  p.debug = debug;
  p.stack_bytes = stack_bytes;
  ASSERT_EQ(load_test_project(p), PROJ_LOADED);
}

struct Regs {
  uint32_t a = 0, b = 0;
  uint8_t f = 0;
};

// Executes exactly one instruction: a debug-build resume without run
// permission.
int step(const std::vector<uint8_t>& code, Regs r) {
  load_code(code, true);
  pcode.pm_reg_a = r.a;
  pcode.pm_reg_b = r.b;
  pcode.pm_flags = r.f;
  pcode.set_pc(0);
  pcode.pmrun = 0;
  return exec_pcode(0, 0);
}

class Pcode : public ::testing::Test {
 protected:
  void SetUp() override {
    zelk::test::fresh_runtime();
    fill_memory();
  }
};

// One row holds the name, code bytes and registers before, then the A, B, flags and pc expected
// after. Rows are filled by position, so the member order must stay.
struct RegCase {
  const char* what;
  std::vector<uint8_t> code;
  Regs in;
  uint32_t a, b;
  uint8_t f;
  uint32_t pc;
};

// Register and immediate operations ignore the top two bits: every case
// runs in all four modes.
TEST_F(Pcode, RegisterOperationsInEveryMode) {
  // Compare sets Z (1) when equal, C (2) when A is below B unsigned and O (4) when it is below
  // signed: 1 against 0xFFFFFFFF gives 2, 1 against 2 gives 6. Shifts take their count from the
  // low byte of B, so 0x101 shifts by 1 and 0x120 by 32. In a field byte the high nibble is the
  // width less one and the low nibble the shift: 0x34 clears bits 4 to 7 of B, 0xFFFF to 0xFF0F,
  // and A becomes that with the 5 put in, 0xFF5F.
  const RegCase cases[] = {
      {"cmp equal", {0}, {5, 5, 7}, 5, 5, 1, 1},
      {"cmp below unsigned, above signed", {0}, {1, 0xFFFFFFFF, 0}, 1, 0xFFFFFFFF, 2, 1},
      {"cmp above unsigned, below signed", {0}, {0xFFFFFFFF, 1, 0}, 0xFFFFFFFF, 1, 4, 1},
      {"cmp greater", {0}, {2, 1, 7}, 2, 1, 0, 1},
      {"cmp below both", {0}, {1, 2, 0}, 1, 2, 6, 1},
      {"neg", {1}, {5, 9, 3}, 0xFFFFFFFB, 9, 3, 1},
      {"not", {2}, {0x0F0F0F0F, 0, 0}, 0xF0F0F0F0, 0, 0, 1},
      {"and", {3}, {0xFF00FF00, 0x0FF00FF0, 0}, 0x0F000F00, 0x0FF00FF0, 0, 1},
      {"or", {4}, {0xFF000000, 0x0000000F, 0}, 0xFF00000F, 0xF, 0, 1},
      {"xor", {5}, {0xFF00FF00, 0x0FF00FF0, 0}, 0xF0F0F0F0, 0x0FF00FF0, 0, 1},
      {"add wraps", {6}, {0xFFFFFFFF, 2, 0}, 1, 2, 0, 1},
      {"sub wraps", {7}, {1, 2, 0}, 0xFFFFFFFF, 2, 0, 1},
      {"mul low 32 bits", {8}, {0x10000, 0x10001, 0}, 0x10000, 0x10001, 0, 1},
      {"divu", {9}, {0xFFFFFFFE, 2, 0}, 0x7FFFFFFF, 2, 0, 1},
      {"divu by 0 gives 0", {9}, {7, 0, 0}, 0, 0, 0, 1},
      {"divs truncates toward zero", {34}, {static_cast<uint32_t>(-7), 2, 0}, static_cast<uint32_t>(-3), 2, 0, 1},
      {"divs INT_MIN by -1", {34}, {0x80000000, 0xFFFFFFFF, 0}, 0x80000000, 0xFFFFFFFF, 0, 1},
      {"divs by 0 gives 0", {34}, {static_cast<uint32_t>(-7), 0, 0}, 0, 0, 0, 1},
      {"modu", {35}, {0xFFFFFFFF, 10, 0}, 5, 10, 0, 1},
      {"modu by 0 keeps A", {35}, {7, 0, 0}, 7, 0, 0, 1},
      {"mods has the sign of A", {36}, {static_cast<uint32_t>(-7), 2, 0}, static_cast<uint32_t>(-1), 2, 0, 1},
      {"mods INT_MIN by -1", {36}, {0x80000000, 0xFFFFFFFF, 0}, 0, 0xFFFFFFFF, 0, 1},
      {"mods by 0 keeps A", {36}, {static_cast<uint32_t>(-7), 0, 0}, static_cast<uint32_t>(-7), 0, 0, 1},
      {"xchg", {38}, {1, 2, 0}, 2, 1, 0, 1},
      {"shl by 1", {39}, {0x80000001, 0x101, 0}, 2, 0x101, 0, 1},
      {"shl by 31", {39}, {1, 31, 0}, 0x80000000, 31, 0, 1},
      {"shl by 32 gives 0", {39}, {1, 32, 0}, 0, 32, 0, 1},
      {"shl by low byte 0x20", {39}, {1, 0x120, 0}, 0, 0x120, 0, 1},
      {"shr logical", {40}, {0x80000000, 0x101, 0}, 0x40000000, 0x101, 0, 1},
      {"shr by 32 gives 0", {40}, {0xFFFFFFFF, 32, 0}, 0, 32, 0, 1},
      {"bit-field insert", {45, 0x34}, {5, 0xFFFF, 0}, 0xFF5F, 0xFF0F, 0, 2},
      {"bit-field insert 16 bits at 15", {45, 0xFF}, {0x12345, 0xFFFFFFFF, 0}, 0x91A2FFFF, 0x80007FFF, 0, 2},
      {"ldi", {33, 0x78, 0x56, 0x34, 0x12}, {0, 9, 0}, 0x12345678, 9, 0, 5},
      {"nop", {32}, {1, 2, 3}, 1, 2, 3, 1},
  };
  for (const RegCase& c : cases) {
    for (uint8_t mode = 0; mode < 4; ++mode) {
      SCOPED_TRACE(testing::Message() << c.what << ", mode " << int{mode});
      std::vector<uint8_t> code = c.code;
      code[0] |= static_cast<uint8_t>(mode << 6);
      ASSERT_EQ(step(code, c.in), PCODE_STOP);
      EXPECT_EQ(pcode.pm_reg_a, c.a);
      EXPECT_EQ(pcode.pm_reg_b, c.b);
      EXPECT_EQ(pcode.pm_flags, c.f);
      EXPECT_EQ(pcode.pc(), c.pc);
    }
  }
}

TEST_F(Pcode, JumpsByFlagsInEveryMode) {
  // Which of the flag values 0-7 (bit 0 Z, 1 C, 2 O) take each jump.
  struct JumpCase {
    uint8_t op;
    uint8_t taken;  // bit n set: taken with flags n
  };
  // 0xAA has bits 1, 3, 5 and 7 set, so opcode 20 jumps when Z is set; 0x05 has bits 0 and 2 set,
  // so opcode 22 jumps when both Z and O are clear.
  const JumpCase cases[] = {
      {19, 0xFF}, {20, 0xAA}, {21, 0x55}, {22, 0x05}, {23, 0x0F}, {24, 0x11},
      {25, 0x33}, {26, 0xF0}, {27, 0xFE}, {28, 0xCC}, {29, 0xFE},
  };
  for (const JumpCase& c : cases) {
    for (uint8_t mode = 0; mode < 4; ++mode) {
      const uint8_t op = static_cast<uint8_t>(c.op | (mode << 6));
      for (uint8_t flags = 0; flags < 8; ++flags) {
        SCOPED_TRACE(testing::Message() << "opcode " << int{op} << ", flags " << int{flags});
        // The target is three bytes, low byte first. The 0xEE behind it would end up in the target
        // if a fourth byte were read.
        ASSERT_EQ(step({op, 0x20, 0x00, 0x00, 0xEE}, {1, 2, flags}), PCODE_STOP);
        EXPECT_EQ(pcode.pc(), (c.taken >> flags) & 1 ? 0x20u : 4u);
        EXPECT_EQ(pcode.pm_flags, flags);
      }
    }
  }
}

TEST_F(Pcode, LoadsInEveryAddressingMode) {
  struct LoadCase {
    uint8_t op;  // direct form
    bool into_b;
    uint32_t value;  // of the bytes 81 82 83 84 read with this width and sign
    uint32_t imm_len;
  };
  const LoadCase cases[] = {
      {10, false, 0x81, 1}, {11, false, 0xFFFFFF81, 1}, {12, false, 0x8281, 2},
      {49, false, 0xFFFF8281, 2}, {51, false, 0x84838281, 4},
      {13, true, 0x81, 1}, {14, true, 0xFFFFFF81, 1}, {15, true, 0x8281, 2},
      {50, true, 0xFFFF8281, 2}, {52, true, 0x84838281, 4},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "opcode " << int{c.op});
    // The same bytes reached three ways: at address 0x100, through the pointer at 0x200 (opcode +
    // 64) and as an immediate (opcode + 128).
    const std::vector<uint8_t> forms[] = {
        {c.op, 0x00, 0x01, 0x00, 0x00},
        {static_cast<uint8_t>(c.op + 64), 0x00, 0x02, 0x00, 0x00},
        {static_cast<uint8_t>(c.op + 128), 0x81, 0x82, 0x83, 0x84},
    };
    // An address takes four bytes but an immediate just its own width, so an 8-bit immediate load
    // is 2 bytes long and the other three are not part of it.
    const uint32_t lengths[] = {5, 5, 1 + c.imm_len};
    for (int m = 0; m < 3; ++m) {
      ASSERT_EQ(step(forms[m], {0x11111111, 0x22222222, 0}), PCODE_STOP) << "mode " << m;
      EXPECT_EQ(c.into_b ? pcode.pm_reg_b : pcode.pm_reg_a, c.value) << "mode " << m;
      EXPECT_EQ(c.into_b ? pcode.pm_reg_a : pcode.pm_reg_b, c.into_b ? 0x11111111u : 0x22222222u);
      EXPECT_EQ(pcode.pc(), lengths[m]) << "mode " << m;
    }
  }
}

TEST_F(Pcode, LoadsPastDataMemoryYieldZero) {
  std::memset(user_buffer + USER_BUFF_SIZE - 4, 0x5A, 4);
  std::memset(user_buffer + 0x208, 0xFF, 4);  // a pointer to 0xFFFFFFFF
  struct Case {
    std::vector<uint8_t> code;
    uint32_t a;
  };
  // Addresses are low byte first and assume that USER_BUFF_SIZE is 0x10500: the word at 0x104FC
  // ends exactly there, and one at 0x104FD does not fit. They have to change along with that
  // constant.
  const Case cases[] = {
      {{51, 0xFC, 0x04, 0x01, 0x00}, 0x5A5A5A5A},  // last word: inside
      {{51, 0xFD, 0x04, 0x01, 0x00}, 0},           // one byte past the end
      {{12, 0xFF, 0x04, 0x01, 0x00}, 0},
      {{10, 0xFF, 0x04, 0x01, 0x00}, 0x5A},
      {{10, 0x00, 0x05, 0x01, 0x00}, 0},
      {{10, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
      {{115, 0x08, 0x02, 0x00, 0x00}, 0},           // pointer to 0xFFFFFFFF
      {{115, 0xFE, 0xFF, 0xFF, 0xFF}, 0},           // pointer itself outside
  };
  for (const Case& c : cases) {
    // A starts at 0x77, so an expected 0 proves that the load wrote the register rather than
    // skipped it.
    ASSERT_EQ(step(c.code, {0x77, 0, 0}), PCODE_STOP);
    EXPECT_EQ(pcode.pm_reg_a, c.a) << "opcode " << int{c.code[0]};
  }
}

// 0x01F0 shifted right by 4 is 0x1F, and its low four bits are 0xF. The signed forms copy the top
// bit of the field upwards, which gives 0xFFFFFFFF.
TEST_F(Pcode, FieldLoads) {
  struct Case {
    uint8_t op;
    bool into_b;
    uint32_t value;
  };
  // The 16-bit value 0x01F0 with field byte 0x34: width 4, shift 4.
  const Case cases[] = {{41, false, 0xF}, {42, false, 0xFFFFFFFF}, {43, true, 0xF}, {44, true, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    for (uint8_t mode = 0; mode < 2; ++mode) {
      const uint8_t op = static_cast<uint8_t>(c.op + 64 * mode);
      // Low byte of the address; with page it makes 0x0300, the value itself, or 0x0204, the
      // pointer to it.
      const uint8_t addr = mode == 0 ? 0x00 : 0x04;
      const uint8_t page = mode == 0 ? 0x03 : 0x02;
      ASSERT_EQ(step({op, 0x34, addr, page, 0, 0}, {0, 0, 0}), PCODE_STOP);
      EXPECT_EQ(c.into_b ? pcode.pm_reg_b : pcode.pm_reg_a, c.value) << "opcode " << int{op};
      EXPECT_EQ(pcode.pc(), 6u);
    }
  }
  // A signed field whose top bit is clear stays positive: width 4 at shift 8.
  ASSERT_EQ(step({42, 0x38, 0x00, 0x03, 0, 0}, {}), PCODE_STOP);
  EXPECT_EQ(pcode.pm_reg_a, 1u);
}

TEST_F(Pcode, StoresAndTheirRangeFault) {
  struct Case {
    uint8_t op;
    uint32_t width;
  };
  const Case cases[] = {{16, 1}, {17, 2}, {53, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "opcode " << int{c.op});
    // The highest address where the whole width fits. One higher, the last byte falls outside; at
    // 0xFFFFFFFF, address plus width wraps to a small number.
    const uint32_t last = USER_BUFF_SIZE - c.width;
    for (uint8_t mode = 0; mode < 2; ++mode) {
      const uint8_t op = static_cast<uint8_t>(c.op + 64 * mode);
      for (uint32_t addr : {last, last + 1, 0xFFFFFFFFu}) {
        // Clears what the previous round stored, so an old value can't pass for a new one. It has
        // to come before the pointer is written at 0x400, which it would wipe.
        fill_memory();
        std::vector<uint8_t> code{op, 0, 0, 0, 0};
        uint32_t operand = addr;
        if (mode == 1) {
          std::memcpy(user_buffer + 0x400, &addr, 4);
          operand = 0x400;
        }
        std::memcpy(code.data() + 1, &operand, 4);
        const int r = step(code, {0x11223344, 0, 0});
        EXPECT_EQ(pcode.pc(), 5u);
        if (addr == last) {
          EXPECT_EQ(r, PCODE_STOP);
          uint32_t stored = 0;
          std::memcpy(&stored, user_buffer + last, c.width);
          // Two bytes keep 0x3344, by the mask (1 << 16) - 1. Four bytes need their own branch
          // because shifting a 32-bit value by 32 is undefined.
          EXPECT_EQ(stored, 0x11223344u & (c.width == 4 ? 0xFFFFFFFF : (1u << (8 * c.width)) - 1));
        } else {
          EXPECT_EQ(r, PCODE_STORE_RANGE) << std::hex << addr;
          EXPECT_EQ(pcode.pmrun, 0u);
        }
      }
    }
  }
  // An indirect store whose pointer lies outside data memory faults too.
  EXPECT_EQ(step({80, 0xFF, 0xFF, 0xFF, 0xFF}, {1, 0, 0}), PCODE_STORE_RANGE);
}

// The 8-bit form is 2 bytes long and the 16-bit one 3; 0x3B 0x03 is 0x033B, or 827. The number is
// handed over in pm_syscall_num, and the registers and flags stay as they were.
TEST_F(Pcode, SystemCallsReturnTheirNumber) {
  for (uint8_t mode = 0; mode < 4; ++mode) {
    const uint8_t sys8 = static_cast<uint8_t>(30 | mode << 6);
    const uint8_t sys16 = static_cast<uint8_t>(37 | mode << 6);
    EXPECT_EQ(step({sys8, 200}, {1, 2, 4}), PCODE_SYSCALL);
    EXPECT_EQ(pcode.pm_syscall_num, 200);
    EXPECT_EQ(pcode.pc(), 2u);
    EXPECT_EQ(step({sys16, 0x3B, 0x03}, {1, 2, 4}), PCODE_SYSCALL);
    EXPECT_EQ(pcode.pm_syscall_num, 827);
    EXPECT_EQ(pcode.pc(), 3u);
    EXPECT_EQ(pcode.pm_reg_a, 1u);
    EXPECT_EQ(pcode.pm_reg_b, 2u);
    EXPECT_EQ(pcode.pm_flags, 4);
  }
}

// The calls that only compute on data memory run inside the interpreter in
// every loop: no return to the VM thread, their flags and results seen by
// the next instruction, B read, and a reported stop ends the run after the
// instruction with the run permission withdrawn.
TEST_F(Pcode, PureSystemCallsRunWithoutLeaving) {
  const uint16_t strcmp = *syscall_number("p2_sc_strcmp");
  const uint16_t sto32 = *syscall_number("p2_sc_sto32");
  const uint16_t strtobin = *syscall_number("p2_sc_strtobin");
  constexpr uint32_t A = 0x100, B = 0x120, RES = 0x140, WORD = 0x144, MARK = 0x148;
  PcodeAsm s;
  s.store_string(A, "ab", 4).store_string(B, "abc", 4);
  s.ldi(A).mem("sta.32", 0).ldi(B).mem("sta.32", 4).ldi(RES).mem("sta.32", 8).sys(strcmp);
  const uint32_t below = s.jump_fwd("jlo");  // A < B sets C
  s.op("ret");
  s.bind(below);
  s.ldi(WORD).mem("sta.32", 0).imm("ldb.32", 0x12345678).sys(sto32);
  s.ldi(7).mem("sta.32", MARK);
  s.ldi(USER_BUFF_SIZE).mem("sta.32", 0).sys(strtobin);  // out of range: a stop
  const uint32_t stop_at = s.here();
  s.ldi(9).mem("sta.32", MARK).op("ret");
  struct Mode {
    const char* what;
    bool debug, stepping;
  } modes[] = {{"release", false, false}, {"debug", true, false}, {"debug stepping", true, true}};
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.what);
    fill_memory();
    load_code(s.code, m.debug, 48);
    pcode.set_pc(0);
    pcode.pm_sc = 0;
    pcode.pm_sp = project.pm_st_base;
    int r = PCODE_STOP;
    int runs = 0;
    while (runs < 1000 && r == PCODE_STOP && pcode.pc() != stop_at) {
      pcode.pmrun = m.stepping ? 0 : 1;
      r = exec_pcode(runs++ == 0 ? 1 : 0, 0);
    }
    EXPECT_EQ(r, PCODE_STOP);
    if (!m.stepping) {
      EXPECT_EQ(runs, 1);
    }
    EXPECT_EQ(pcode.pc(), stop_at);
    EXPECT_EQ(pcode.pmrun, 0u);
    EXPECT_EQ(syscall_state.pm_stat, PM_STAT_RANGE);
    EXPECT_EQ(user_buffer[RES], 255);
    EXPECT_EQ(user_buffer_load(WORD, 4), 0x12345678u);
    EXPECT_EQ(user_buffer_load(MARK, 4), 7u);
  }
}

TEST_F(Pcode, CallAndReturn) {
  for (uint8_t mode = 0; mode < 4; ++mode) {
    const uint8_t call = static_cast<uint8_t>(18 | mode << 6);
    const uint8_t ret = static_cast<uint8_t>(31 | mode << 6);
    // 0: call 8; 4: ret (start level: done); 8: ldi; 13: ret (pops to 4)
    load_code({call, 0x08, 0, 0, ret, NOP, NOP, NOP, 33, 7, 0, 0, 0, ret}, false);
    pcode.set_pc(0);
    ASSERT_EQ(exec_pcode(1, 1), PCODE_DONE);
    EXPECT_EQ(pcode.pm_reg_a, 7u);
    EXPECT_EQ(pcode.pc(), 5u) << "after the return at the start level";
    EXPECT_EQ(pcode.pm_sc, 0);
    EXPECT_EQ(pcode.pm_sp, project.pm_st_base);
    // A return moves the stack pointer back but leaves the bytes, so the address the call pushed,
    // 4, can still be read at the stack base.
    EXPECT_EQ(user_buffer[project.pm_st_base], 4) << "return address, low byte first";
  }
}

TEST_F(Pcode, CallStackFull) {
  load_code({18, 0x00, 0, 0}, false, 6);  // two levels, each call recursing
  pcode.set_pc(0);
  // Each level takes 3 of the 6 bytes and the call jumps to itself, so two calls succeed and the
  // third faults. pc stops at 1, just after the opcode byte, with the operand not yet passed.
  ASSERT_EQ(exec_pcode(1, 1), PCODE_STACK_FULL);
  EXPECT_EQ(pcode.pm_sc, 2);
  EXPECT_EQ(pcode.pc(), 1u);
  EXPECT_EQ(pcode.pmrun, 0u);

  load_code({18, 0x08, 0, 0}, false, 0);  // no stack: every call faults
  pcode.set_pc(0);
  EXPECT_EQ(exec_pcode(1, 1), PCODE_STACK_FULL);
  EXPECT_EQ(pcode.pm_sc, 0);
}

TEST_F(Pcode, ReturnAtStartLevelAfterAJump) {
  // A handler started at depth 3 returns from code it reached by a jump.
  std::vector<uint8_t> code(CODE_PADDING, NOP);
  code[0] = 19;
  code[1] = 0x10;
  code[2] = code[3] = 0;
  code[0x11] = 31;
  load_code(code, false);
  pcode.pm_sc = 3;
  pcode.pm_sc_start_lev = 3;
  pcode.set_pc(0);
  const uint32_t sp = pcode.pm_sp;
  // The depth equals the start level, so the return ends the run without popping, and pm_sc and
  // pm_sp stay put.
  EXPECT_EQ(exec_pcode(1, 1), PCODE_DONE);
  EXPECT_EQ(pcode.pc(), 0x12u);
  EXPECT_EQ(pcode.pm_sc, 3);
  EXPECT_EQ(pcode.pm_sp, sp);
}

TEST_F(Pcode, InvalidOpcodeBytes) {
  // Built here from the instruction set, independently of the opcode table.
  std::set<int> invalid;
  for (int mode = 0; mode < 4; ++mode) {
    for (int base : {46, 47, 48}) invalid.insert(base + 64 * mode);
    for (int base = 54; base <= 63; ++base) invalid.insert(base + 64 * mode);
  }
  // In mode 2 the operand is an immediate, which a store cannot have: 144, 145 and 181 are 16, 17
  // and 53 plus 128. The field loads 41 to 44 have no immediate form either.
  for (int b : {144, 145, 169, 170, 171, 172, 181}) invalid.insert(b);
  // Loads and stores have no mode 3: 202 to 209 are 10 to 17 plus 192, and the two ranges below
  // are 41 to 44 and 49 to 53 plus 192.
  for (int b = 202; b <= 209; ++b) invalid.insert(b);
  for (int b = 233; b <= 236; ++b) invalid.insert(b);
  for (int b = 241; b <= 245; ++b) invalid.insert(b);

  for (int byte : invalid) {
    SCOPED_TRACE(testing::Message() << "opcode " << byte);
    pcode.pmrun = 1;
    EXPECT_EQ(step({static_cast<uint8_t>(byte), 0, 0, 0, 0, 0}, {1, 2, 3}), PCODE_INVALID);
    EXPECT_EQ(pcode.pc(), 1u);
    EXPECT_EQ(pcode.pmrun, 0u);
    EXPECT_EQ(pcode.pm_reg_a, 1u);
  }
  // Every other byte is an instruction: with zero operands none faults.
  for (int byte = 0; byte < 256; ++byte) {
    if (invalid.count(byte) != 0) continue;
    EXPECT_NE(step({static_cast<uint8_t>(byte), 0, 0, 0, 0, 0}, {}), PCODE_INVALID) << "opcode " << byte;
  }
}

}  // namespace
