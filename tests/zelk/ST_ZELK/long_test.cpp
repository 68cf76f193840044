// 32-bit integer calls through their dispatch slots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/syscall_fixture.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "zelk/OS_API/src/os_api_flash.h"

using zelk::test::SyscallCall;

namespace {

// Operands are kept as unsigned bit patterns, so expressions such as MINUS_ONE - 6 for -7 wrap in
// a defined way. The same pattern serves as -1 in signed calls and as 4294967295 in unsigned ones.
constexpr uint32_t INT_MIN_BITS = 0x80000000u;
constexpr uint32_t MINUS_ONE = 0xFFFFFFFFu;

// Both operands are passed as variables, stored in user_buffer at the addresses var() returns; the
// result variable follows at offset 8. The call itself must also return 0.
uint32_t binary(const char* call, uint32_t va, uint32_t vb) {
  SyscallCall sc;
  const uint32_t a = sc.var(0, 4);
  const uint32_t b = sc.var(4, 4);
  user_buffer_store(a, 4, va);
  user_buffer_store(b, 4, vb);
  const uint32_t r = sc.var(8, 4, 0xEE);
  EXPECT_EQ(sc.call(call), 0);
  return SyscallCall::load(r, 4);
}

// Results keep the low 32 bits: 0x10000 times 0x10001 is 0x100010000, which leaves 0x10000. Signed
// division truncates towards zero and the remainder takes the sign of the dividend. Dividing by
// zero gives quotient 0 and the dividend as remainder.
TEST(LongCalls, BinaryOperations) {
  struct Case {
    const char* call;
    uint32_t a, b, expected;
  } cases[] = {
      {"p2_sc_ladd", MINUS_ONE, 2, 1},
      {"p2_sc_lsub", 1, 2, MINUS_ONE},
      {"p2_sc_lmul", 0x10000u, 0x10001u, 0x10000u},
      {"p2_sc_ldiv", MINUS_ONE, 2, 0x7FFFFFFFu},
      {"p2_sc_ldivi", MINUS_ONE - 6, 2, MINUS_ONE - 2},  // -7 / 2 = -3
      {"p2_sc_lmod", MINUS_ONE, 10, 5},
      {"p2_sc_lmodi", MINUS_ONE - 6, 2, MINUS_ONE},      // -7 mod 2 = -1
      {"p2_sc_lmodi", 7, MINUS_ONE - 1, 1},               // 7 mod -2 = 1
      {"p2_sc_land", 0xF0F0u, 0xFF00u, 0xF000u},
      {"p2_sc_lor", 0xF0F0u, 0xFF00u, 0xFFF0u},
      {"p2_sc_lxor", 0xF0F0u, 0xFF00u, 0x0FF0u},
      // Division by zero and the signed overflow neither trap nor wrap oddly.
      {"p2_sc_ldiv", 5, 0, 0},
      {"p2_sc_ldivi", 5, 0, 0},
      {"p2_sc_lmod", 5, 0, 5},
      {"p2_sc_lmodi", 5, 0, 5},
      {"p2_sc_ldivi", INT_MIN_BITS, MINUS_ONE, INT_MIN_BITS},
      {"p2_sc_lmodi", INT_MIN_BITS, MINUS_ONE, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(binary(c.call, c.a, c.b), c.expected) << c.call << " " << c.a << " " << c.b;
}

// PM_FLAG_C means less when unsigned, PM_FLAG_O less when signed, PM_FLAG_Z equal. Thus 0xFFFFFFFF
// against 1 sets only O, as -1 is less than 1 but 4294967295 is not. The value 0x80 is positive in
// 32 bits and sets nothing.
TEST(LongCalls, CompareSetsFlags) {
  struct Case {
    uint32_t a, b;
    uint8_t flags;
  } cases[] = {
      {0x80, 1, 0}, {MINUS_ONE, 1, PM_FLAG_O}, {1, MINUS_ONE, PM_FLAG_C}, {5, 5, PM_FLAG_Z}, {1, 2, PM_FLAG_C | PM_FLAG_O},
  };
  for (const Case& c : cases) {
    SyscallCall sc;
    const uint32_t a = sc.var(0, 4);
    const uint32_t b = sc.var(4, 4);
    user_buffer_store(a, 4, c.a);
    user_buffer_store(b, 4, c.b);
    // Bits are set beforehand so that a flag the comparison fails to clear is noticed.
    pcode.pm_flags = 7;
    sc.call("p2_sc_lcmp");
    EXPECT_EQ(pcode.pm_flags, c.flags) << c.a << " " << c.b;
  }
}

TEST(LongCalls, UnaryShiftsAndCopies) {
  struct Case {
    const char* call;
    // Negating the most negative value gives the same pattern again, because its positive
    // counterpart does not fit in 32 bits.
    uint32_t a, expected;
  } cases[] = {{"p2_sc_lneg", 1, MINUS_ONE}, {"p2_sc_lneg", INT_MIN_BITS, INT_MIN_BITS}, {"p2_sc_lnot", 0x0F0F0F0Fu, 0xF0F0F0F0u}};
  for (const Case& c : cases) {
    SyscallCall sc;
    const uint32_t a = sc.var(0, 4);
    user_buffer_store(a, 4, c.a);
    const uint32_t r = sc.var(4, 4);
    sc.call(c.call);
    EXPECT_EQ(SyscallCall::load(r, 4), c.expected) << c.call;
  }

  struct Shift {
    const char* call;
    uint32_t a;
    uint8_t n;
    // Counts of 32 and more must give 0. In C++ a 32-bit shift by that much is undefined, so the
    // calls need to treat it separately.
    uint32_t expected;
  } shifts[] = {
      {"p2_sc_lshr", INT_MIN_BITS, 31, 1}, {"p2_sc_lshr", MINUS_ONE, 32, 0}, {"p2_sc_lshr", MINUS_ONE, 255, 0},
      {"p2_sc_lshl", 1, 31, INT_MIN_BITS}, {"p2_sc_lshl", 1, 32, 0},         {"p2_sc_lshl", 3, 0, 3},
  };
  for (const Shift& s : shifts) {
    SyscallCall sc;
    const uint32_t a = sc.var(0, 4);
    user_buffer_store(a, 4, s.a);
    // The count is a single byte, which puts the result at offset 5.
    sc.u8(4, s.n);
    const uint32_t r = sc.var(5, 4, 0xEE);
    sc.call(s.call);
    // The plus sign promotes the byte to int, so the message shows a number instead of a
    // character.
    EXPECT_EQ(SyscallCall::load(r, 4), s.expected) << s.call << " " << +s.n;
  }

  SyscallCall sc;
  // The destination comes first here and the source second. The store calls below reuse the same
  // destination but take their value from pm_reg_b, with a new value each time so that a leftover
  // one is noticed.
  const uint32_t r = sc.var(0, 4);
  const uint32_t a = sc.var(4, 4);
  user_buffer_store(a, 4, 0xCAFEF00Du);
  sc.call("p2_sc_cpy32");
  EXPECT_EQ(SyscallCall::load(r, 4), 0xCAFEF00Du);
  pcode.pm_reg_b = 0x12345678u;
  sc.call("p2_sc_sto32");
  EXPECT_EQ(SyscallCall::load(r, 4), 0x12345678u);
  pcode.pm_reg_b = 0x87654321u;
  sc.call("p2_sc_sto32i");
  EXPECT_EQ(SyscallCall::load(r, 4), 0x87654321u);
  // pcode is global and outlives the test.
  pcode.pm_reg_b = 0;
}

TEST(LongCalls, Loa32ReadsConstantData) {
  project.base_rdata = 0x1000;
  const uint8_t word[] = {0x78, 0x56, 0x34, 0x12};
  // The address is the application base plus base_rdata plus the 16-bit offset. At the largest
  // offset the word runs beyond 0xFFFF, so the sum must not wrap at 16 bits. The bytes are
  // little-endian.
  std::memcpy(os_api_flash + FLASH_APP_BASE + 0x1000 + 0xFFFF, word, 4);
  SyscallCall sc;
  const uint32_t r = sc.var(0, 4);
  sc.u16(4, 0xFFFF);
  sc.call("p2_sc_loa32");
  EXPECT_EQ(SyscallCall::load(r, 4), 0x12345678u);
  project.base_rdata = 0;
}

// Cutting keeps the front of the text: 6 is "&b110", and capacity 3 leaves "&b1". No leading zeros
// are written, and the longest binary text takes 2 + 32 = 34 characters.
TEST(LongCalls, TextsCutToCapacity) {
  struct Case {
    const char* call;
    uint32_t v;
    uint8_t capacity;
    const char* expected;
  } cases[] = {
      {"p2_sc_lstr", 0, 20, "0"},
      {"p2_sc_lstr", MINUS_ONE, 20, "4294967295"},
      {"p2_sc_lstr", MINUS_ONE, 4, "4294"},
      {"p2_sc_lstri", MINUS_ONE, 20, "-1"},
      {"p2_sc_lstri", INT_MIN_BITS, 20, "-2147483648"},
      {"p2_sc_lstri", 0x7FFFFFFFu, 20, "2147483647"},
      {"p2_sc_lhex", 0, 20, "&h0"},
      {"p2_sc_lhex", 0x1234ABCDu, 20, "&h1234ABCD"},
      {"p2_sc_lbin", 0, 20, "&b0"},
      {"p2_sc_lbin", INT_MIN_BITS, 40, "&b10000000000000000000000000000000"},
      {"p2_sc_lbin", 6, 3, "&b1"},
  };
  for (const Case& c : cases) {
    SyscallCall sc;
    const uint32_t a = sc.var(0, 4);
    user_buffer_store(a, 4, c.v);
    const uint32_t r = sc.str(4, "", c.capacity);
    sc.call(c.call);
    EXPECT_EQ(SyscallCall::text(r), c.expected) << c.call << " " << c.v;
  }
}

// The decimal texts at every change in their digit count and around it,
// signed and unsigned, against the standard library's.
TEST(LongCalls, DecimalTextsOfEveryLength) {
  std::vector<uint32_t> values = {MINUS_ONE, MINUS_ONE - 1, INT_MIN_BITS, INT_MIN_BITS - 1};
  for (uint64_t p = 1; p <= 1000000000; p *= 10) {
    for (uint64_t v : {p - 1, p, p + 1, 2 * p - 1, 5 * p, 10 * p - 1}) values.push_back(static_cast<uint32_t>(v));
  }
  for (uint32_t v : values) {
    SyscallCall sc;
    const uint32_t a = sc.var(0, 4);
    user_buffer_store(a, 4, v);
    const uint32_t r = sc.str(4, "", 20);
    sc.call("p2_sc_lstr");
    EXPECT_EQ(SyscallCall::text(r), std::to_string(v));
    sc.call("p2_sc_lstri");
    EXPECT_EQ(SyscallCall::text(r), std::to_string(static_cast<int32_t>(v)));
  }
}

// "&h1" has three characters and yields 0, while "&h10" has four and yields 16. Decimal text may
// have blanks around the sign and ends at the first other character, so " - 12x" is -12.
// 4294967296 wraps to 0.
TEST(LongCalls, LvalNeedsFourCharactersFromTheAmpersand) {
  struct Case {
    const char* text;
    uint32_t expected;
  } cases[] = {
      {"&hFF", 255},           {"&h1", 0},          {"&h10", 16},       {"4294967295", MINUS_ONE}, {"4294967296", 0},
      {"-1", MINUS_ONE},       {" - 12x", 0u - 12}, {"&b1010", 10},     {"&hFFFFFFFF", MINUS_ONE}, {"&q12", 0},
      {"70000", 70000},        {"", 0},
  };
  for (const Case& c : cases) {
    SyscallCall sc;
    sc.str(0, c.text);
    const uint32_t r = sc.var(4, 4, 0xEE);
    sc.call("p2_sc_lval");
    EXPECT_EQ(SyscallCall::load(r, 4), c.expected) << "'" << c.text << "'";
  }
}

// Operand addresses outside data memory read as 0 and results there are
// dropped.
TEST(LongCalls, OutOfRangeAddressesAreSafe) {
  for (const char* call : {"p2_sc_ladd", "p2_sc_ldiv", "p2_sc_lcmp", "p2_sc_lneg", "p2_sc_lshl", "p2_sc_cpy32",
                           "p2_sc_sto32", "p2_sc_loa32", "p2_sc_lstr", "p2_sc_lval", "p2_sc_fadd", "p2_sc_fcmp",
                           "p2_sc_ftostr", "p2_sc_fstr", "p2_sc_strtof", "p2_sc_lround", "p2_sc_cfloat"}) {
    // The first address lets a four-byte access straddle the end, the second starts just past it,
    // and the third makes address + 4 wrap round to 2, which would slip through a plain
    // upper-bound comparison.
    for (uint32_t addr : {USER_BUFF_SIZE - 3, USER_BUFF_SIZE, 0xFFFFFFFEu}) {
      SyscallCall sc;
      for (uint32_t k = 0; k < 12; k += 4) sc.u32(k, addr);
      sc.call(call);
      // A partial store at USER_BUFF_SIZE - 3 would reach this last byte.
      EXPECT_EQ(user_buffer[USER_BUFF_SIZE - 1], 0) << call << " " << addr;
    }
  }
}

}  // namespace
