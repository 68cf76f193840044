// Float arithmetic, conversions and texts. The formatter and the parser are
// checked against float_reference.py (exact decimal and rational arithmetic)
// over generated values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/syscall_fixture.h"
#include "vm/pcode.h"
#include "zelk/ST_ZELK/float_text.h"

using zelk::test::SyscallCall;

namespace {

// Results are compared as bit patterns, which tells -0 from 0 and makes NaNs comparable.
uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

constexpr uint32_t POS_INF = 0x7F800000u;
constexpr uint32_t NEG_INF = 0xFF800000u;

// The status matters beside the text: special values give a text and report an error as well.
struct TextResult {
  std::string text;
  uint8_t pm_stat;
};

// The value is passed by reference at offset 0, mode and digits by value at 4 and 5, and the
// resulting string at 6.
TextResult ftostr(uint32_t bits, uint8_t mode, uint8_t digits, uint8_t capacity = 255) {
  SyscallCall sc;
  const uint32_t a = sc.var(0, 4);
  user_buffer_store(a, 4, bits);
  sc.u8(4, mode);
  sc.u8(5, digits);
  const uint32_t r = sc.str(6, "", capacity);
  const uint8_t stat = sc.call("p2_sc_ftostr");
  return {SyscallCall::text(r), stat};
}

// The call without mode and digits; the examples expect from it the same texts as from ftostr with
// mode 0 and 160 digits.
std::string fstr(uint32_t bits) {
  SyscallCall sc;
  const uint32_t a = sc.var(0, 4);
  user_buffer_store(a, 4, bits);
  const uint32_t r = sc.str(4, "", 255);
  sc.call("p2_sc_fstr");
  return SyscallCall::text(r);
}

uint32_t strtof(const std::string& text) {
  SyscallCall sc;
  sc.str(0, text);
  // The fill differs from every expected result, so a call that stores nothing fails the
  // comparison.
  const uint32_t r = sc.var(4, 4, 0xEE);
  sc.call("p2_sc_strtof");
  return SyscallCall::load(r, 4);
}

// Runs the reference over `requests`, one answer line per request.
std::vector<std::string> reference(const std::vector<std::string>& requests) {
  // Test programs run in parallel: one pair of files per process.
  const std::string base = testing::TempDir() + "/float_reference_" + std::to_string(getpid());
  const std::string in = base + ".in";
  const std::string out = base + ".out";
  {
    // The inner block closes the stream, which writes out the last requests before the script
    // reads them.
    std::ofstream f(in);
    for (const std::string& r : requests) f << r << "\n";
  }
  const std::string cmd = "python3 " ZELK_SOURCE_DIR "/tests/zelk/ST_ZELK/float_reference.py <" + in + " >" + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<std::string> answers;
  std::ifstream f(out);
  for (std::string line; std::getline(f, line);) answers.push_back(line);
  // Does not stop the caller, so the callers check the size again with ASSERT before they index
  // the answers.
  EXPECT_EQ(answers.size(), requests.size());
  std::remove(in.c_str());
  std::remove(out.c_str());
  return answers;
}

std::string hex8(uint32_t v) {
  // Eight digits and the terminating zero.
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

TEST(FloatText, FormatterExamples) {
  // Digits are significant digits, and trailing zeros of the fraction are dropped. Mode 1 forces
  // the exponent form and mode 2 the plain one, while mode 0 chooses by the value: 1234.5 with 2
  // digits in mode 2 is "1200". 0.45f is really 0.44999998..., which cut directly to one digit
  // would be 0.4; rounding digit by digit from the far end carries up to 0.5.
  struct Case {
    float value;
    uint8_t mode, digits;
    const char* expected;
  } cases[] = {
      {1.5f, 0, 160, "1.5"},
      {100.0f, 0, 160, "100"},
      {0.1f, 0, 160, "0.100000001490116119384765625"},
      {1e10f, 0, 160, "1e+010"},
      {0.1f, 0, 6, "0.1"},
      {0.1f, 1, 6, "1e-001"},
      {1234.5f, 2, 2, "1200"},
      {0.0f, 0, 5, "0"},
      {0.0f, 1, 5, "0e+000"},
      {9.99f, 1, 1, "1e+001"},
      {9.99f, 2, 1, "10"},
      {999999.0f, 0, 1, "1e+006"},
      {0.45f, 0, 1, "0.5"},  // the cascade carries through the 9s
      {-1234567.0f, 0, 0, "-1e+006"},  // 0 digits count as 1
      {1.0f / 3, 0, 255, "0.3333333432674407958984375"},  // above 160 counts as 160
      {0.00012f, 0, 3, "0.00012"},
      {0.00012f, 1, 3, "1.2e-004"},
      {123.25f, 1, 160, "1.2325e+002"},
      {-0.0f, 0, 6, "-0"},
  };
  for (const Case& c : cases) {
    const TextResult r = ftostr(bits_of(c.value), c.mode, c.digits);
    EXPECT_EQ(r.text, c.expected) << c.value << " mode " << +c.mode << " digits " << +c.digits;
    // Cutting digits is no error: the status stays 0.
    EXPECT_EQ(r.pm_stat, 0);
  }
  EXPECT_EQ(fstr(bits_of(0.1f)), "0.100000001490116119384765625");
  EXPECT_EQ(fstr(bits_of(1e10f)), "1e+010");
  EXPECT_EQ(ftostr(bits_of(0.1f), 0, 160, 5).text, "0.100");  // cut to the capacity
}

// The text is written even though the call reports the error, in each of the modes. Unlike lround,
// the formatter also reports the NaN pattern 0x7FC00000.
TEST(FloatText, SpecialValuesReportNotANumber) {
  struct Case {
    uint32_t bits;
    const char* expected;
  } cases[] = {
      {0xFFFFFFFFu, "#NaN"}, {POS_INF, "#INF"}, {NEG_INF, "#-INF"}, {0x7FC00000u, "#NaN"}, {0x7F800001u, "#NaN"},
  };
  for (const Case& c : cases) {
    for (uint8_t mode : {0, 1, 2}) {
      const TextResult r = ftostr(c.bits, mode, 6);
      EXPECT_EQ(r.text, c.expected) << hex8(c.bits);
      EXPECT_EQ(r.pm_stat, PM_STAT_NAN);
    }
  }
}

// Values of every kind: random patterns, subnormals, the extreme exponents,
// few-bit mantissas (whose expansions end in 5: halfway cuts), values near
// powers of ten; each with several modes and digit counts.
std::vector<uint32_t> formatter_values() {
  // The seed is fixed and the raw generator output is used, which the C++ standard defines
  // exactly, so each run tests the same values.
  std::mt19937 rng(20261218);
  std::vector<uint32_t> v = {0x00000001u, 0x007FFFFFu, 0x00800000u, 0x7F7FFFFFu, 0x80000001u, 0x00400000u,
                             0x3F800000u, 0x3F000000u, 0x3E800000u, 0x40200000u, 0x3DCCCCCDu, 0x3EE66666u,
                             0x411FD70Au, 0x497423F0u, 0x4E6E6B28u, 0x0DA24260u, 0x1E3CE508u, 0x5F800000u};
  for (int i = 0; i < 3000; ++i) v.push_back(static_cast<uint32_t>(rng()));
  for (int i = 0; i < 300; ++i) v.push_back(static_cast<uint32_t>(rng()) & 0x807FFFFFu);  // subnormal
  // The two lowest and the two highest exponents of normal floats; the mask keeps a random sign
  // and mantissa.
  for (uint32_t e : {1u, 2u, 253u, 254u}) {
    for (int i = 0; i < 50; ++i) v.push_back(e << 23 | (static_cast<uint32_t>(rng()) & 0x807FFFFFu));
  }
  for (int i = 0; i < 1500; ++i) {
    // 1 to 64 times a power of two from 2^-30 to 2^29.
    const float few_bits = std::ldexp(static_cast<float>(rng() % 64 + 1), static_cast<int>(rng() % 60) - 30);
    v.push_back(bits_of(few_bits));
  }
  for (int p = -45; p <= 38; ++p) {
    const float ten = std::pow(10.0f, static_cast<float>(p));
    // Steps of one in the bit pattern give the neighbouring floats. At the smallest power, whose
    // pattern is 1, a step of -2 wraps round to 0xFFFFFFFF, which the user of the list skips.
    for (int d = -2; d <= 2; ++d) v.push_back(bits_of(ten) + static_cast<uint32_t>(d));
  }
  return v;
}

TEST(FloatText, FormatterAgreesWithExactReference) {
  std::mt19937 rng(7);
  struct Request {
    uint32_t bits;
    uint8_t mode, digits;
  };
  std::vector<Request> cases;
  for (uint32_t bits : formatter_values()) {
    // An exponent of all ones means infinity or NaN; those have a test of their own.
    if ((bits & POS_INF) == POS_INF) continue;
    // Three of four draws stay within 0 to 11, where rounding happens; the rest cover the whole
    // byte, including counts above 160.
    const uint8_t digits = rng() % 4 == 0 ? static_cast<uint8_t>(rng() % 256) : static_cast<uint8_t>(rng() % 12);
    // The draw gives modes 0 to 3, so a mode beyond the three of the examples is compared too.
    cases.push_back({bits, static_cast<uint8_t>(rng() % 4), digits});
    // 160 digits are enough for the exact expansion of any float, which needs at most 112.
    cases.push_back({bits, 0, 160});
  }
  std::vector<std::string> requests;
  for (const Request& c : cases) {
    requests.push_back("F " + hex8(c.bits) + " " + std::to_string(c.mode) + " " + std::to_string(c.digits));
  }
  const std::vector<std::string> answers = reference(requests);
  ASSERT_EQ(answers.size(), cases.size());
  int failures = 0;
  // Stops after 20 failures, as one wrong rule would otherwise report thousands of lines.
  for (size_t i = 0; i < cases.size() && failures < 20; ++i) {
    const TextResult r = ftostr(cases[i].bits, cases[i].mode, cases[i].digits);
    // Built in the form of an answer line: the text, a blank, the status.
    const std::string got = r.text + " " + std::to_string(r.pm_stat);
    if (got != answers[i]) {
      ++failures;
      ADD_FAILURE() << requests[i] << ": got '" << got << "', reference '" << answers[i] << "'";
    }
  }
}

TEST(FloatText, ParserExamples) {
  // The parser cuts and does not round: 0.1 gives 0x3DCCCCCC, one below the nearest float. Values
  // are cut after 127 binary places: 2e-38 is 3.4 units of 2^-127, so 3 remain, which is
  // 0x00C00000; 1e-38 is 1.7 units, and the single one left is below the normal range and becomes
  // 0. Blanks are skipped before the digits but a tab is not, parsing ends at the first character
  // that does not fit, and an exponent without digits is ignored.
  struct Case {
    const char* text;
    uint32_t expected;
  } cases[] = {
      {"  -2.5e1", bits_of(-25.0f)},
      {"1e39", POS_INF},
      {"-1e39", NEG_INF},
      {"0.1e39", POS_INF},
      {"3.5e38", POS_INF},
      {"3.4e38", 0x7F7FC99Eu},
      {"16777217", bits_of(16777216.0f)},
      {"0.1", 0x3DCCCCCCu},
      {"- 5", bits_of(-5.0f)},
      {"\t42", 0},
      {"-0", 0},
      {"1e-38", 0},
      {"2e-38", 0x00C00000u},
      {"1.2.3", 0x3F999999u},
      {"1e", bits_of(1.0f)},
      {"1e+", bits_of(1.0f)},
      {"", 0},
      {"    ", 0},
      {"+000.5", bits_of(0.5f)},
      {"0 0 7", bits_of(7.0f)},  // blanks and zeros before the digits are skipped
      {"12 3", bits_of(12.0f)},
      {"1234567890123456789012345678901234567890", POS_INF},  // 40 integer digits
      {"100000e-40", 0x0554A000u},  // 1e-35 cut after 127 binary places
      {"1e-99999999", 0},
      {"0e50", 0},
      {".5E1", bits_of(5.0f)},
  };
  for (const Case& c : cases) EXPECT_EQ(hex8(strtof(c.text)), hex8(c.expected)) << "'" << c.text << "'";
}

// Texts are sent as hex so that their blanks survive in a request line. The unsigned char keeps
// bytes from 0x80 up from being sign-extended to more than two digits.
std::string hex_bytes(const std::string& s) {
  std::string out;
  char buf[3];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

TEST(FloatText, ParserAgreesWithExactReference) {
  std::mt19937 rng(99);
  auto digits = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
    return s;
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    std::string t = std::string(rng() % 3, ' ');
    if (rng() % 3 == 0) t += rng() % 2 ? "-" : "+";
    // Mostly short numbers, with one in four of up to 44 integer digits. The count can be 0, so
    // texts without an integer part, or without any digit, occur as well.
    t += digits(rng() % 4 == 0 ? rng() % 45 : rng() % 8);
    if (rng() % 2) t += "." + digits(rng() % 4 == 0 ? rng() % 100 : rng() % 10);
    if (rng() % 2) {
      t += rng() % 2 ? "e" : "E";
      if (rng() % 2) t += rng() % 2 ? "-" : "+";
      t += std::to_string(rng() % 50);
    }
    // Trailing characters that are not part of a number, which must not change the value.
    if (rng() % 8 == 0) t += "x1";
    texts.push_back(t.substr(0, 255));
  }
  std::vector<std::string> requests;
  for (const std::string& t : texts) requests.push_back("P " + hex_bytes(t));
  const std::vector<std::string> answers = reference(requests);
  ASSERT_EQ(answers.size(), texts.size());
  int failures = 0;
  for (size_t i = 0; i < texts.size() && failures < 20; ++i) {
    if (hex8(strtof(texts[i])) != answers[i]) {
      ++failures;
      ADD_FAILURE() << "'" << texts[i] << "': got " << hex8(strtof(texts[i])) << ", reference " << answers[i];
    }
  }
}

// The formatter's full text of a float whose bits lie within the parser's
// window (2^-67 to 2^128) reads back as the same float, in either form.
TEST(FloatText, ExactTextsReadBack) {
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    // Exponent fields 60 to 254. At 60 the lowest mantissa bit is worth 2^(60-127-23) = 2^-90,
    // well above the parser's cut at 2^-127, so no bit is lost.
    const uint32_t exponent = 60 + rng() % (254 - 60 + 1);
    const uint32_t bits = (rng() & 0x807FFFFFu) | exponent << 23;
    ASSERT_EQ(hex8(strtof(fstr(bits))), hex8(bits)) << fstr(bits);
    // As the parser cuts, a text even slightly too small would read back as the float below; only
    // the exact expansion passes.
    ASSERT_EQ(hex8(strtof(ftostr(bits, 1, 160).text)), hex8(bits)) << ftostr(bits, 1, 160).text;
  }
}

// --- Arithmetic

struct Operands {
  SyscallCall sc;
  uint32_t a, b, r;
  // Lays out the two operands at offsets 0 and 4 and the result at 8. The result is filled with
  // 0xEE, so 0xEEEEEEEE later means that the call stored nothing.
  Operands(uint32_t va, uint32_t vb, uint32_t result_offset = 8) {
    a = sc.var(0, 4);
    b = sc.var(4, 4);
    user_buffer_store(a, 4, va);
    user_buffer_store(b, 4, vb);
    r = sc.var(result_offset, 4, 0xEE);
  }
  uint32_t result() const { return SyscallCall::load(r, 4); }
};

TEST(FloatCalls, ArithmeticIsSinglePrecision) {
  // 2^24 is where floats begin to be 2 apart: 16777216 + 1 lies halfway and goes to the even
  // neighbour 16777216, and 16777216 + 3 goes up to 16777220. The product 1e-40 must stay
  // subnormal and not become 0.
  struct Case {
    const char* call;
    float a, b, expected;
  } cases[] = {
      {"p2_sc_fadd", 1.5f, 2.25f, 3.75f},       {"p2_sc_fadd", 16777216.0f, 1.0f, 16777216.0f},
      {"p2_sc_fsub", 1.0f, 0.25f, 0.75f},       {"p2_sc_fmul", 3.0f, -0.5f, -1.5f},
      {"p2_sc_fdiv", 1.0f, 3.0f, 1.0f / 3.0f},  {"p2_sc_fmul", 1e-30f, 1e-10f, 1e-40f},  // subnormal result
      {"p2_sc_fadd", 16777216.0f, 3.0f, 16777220.0f},  // nearest, ties to even
  };
  for (const Case& c : cases) {
    Operands op(bits_of(c.a), bits_of(c.b));
    EXPECT_EQ(op.sc.call(c.call), 0) << c.call;
    EXPECT_EQ(op.result(), bits_of(c.expected)) << c.call << " " << c.a << " " << c.b;
  }
}

// The status is the same in both cases, so only the result variable tells whether the operand or
// the result was invalid.
TEST(FloatCalls, InvalidOperandStoresNothingInvalidResultIsKept) {
  for (const char* call : {"p2_sc_fadd", "p2_sc_fsub", "p2_sc_fmul", "p2_sc_fdiv"}) {
    // Each pattern is tried on either side, since both operands are tested before anything is
    // stored.
    for (uint32_t bad : {0xFFFFFFFFu, POS_INF, NEG_INF, 0x7F80FFFFu}) {
      Operands left(bad, bits_of(1.0f));
      EXPECT_EQ(left.sc.call(call), PM_STAT_NAN) << call;
      EXPECT_EQ(left.result(), 0xEEEEEEEEu);
      Operands right(bits_of(1.0f), bad);
      EXPECT_EQ(right.sc.call(call), PM_STAT_NAN) << call;
      EXPECT_EQ(right.result(), 0xEEEEEEEEu);
    }
  }
  Operands div(bits_of(1.0f), bits_of(0.0f));
  EXPECT_EQ(div.sc.call("p2_sc_fdiv"), PM_STAT_NAN);
  EXPECT_EQ(div.result(), POS_INF);
  // 3e38 - (-3e38) = 6e38 is beyond the largest float, about 3.4e38, and becomes infinity.
  Operands overflow(bits_of(3e38f), bits_of(-3e38f));
  EXPECT_EQ(overflow.sc.call("p2_sc_fsub"), PM_STAT_NAN);
  EXPECT_EQ(overflow.result(), POS_INF);
  // 0/0 is stored as the all-ones pattern, which the invalid test catches.
  Operands nan(bits_of(0.0f), bits_of(0.0f));
  EXPECT_EQ(nan.sc.call("p2_sc_fdiv"), PM_STAT_NAN);
  EXPECT_EQ(nan.result(), 0xFFFFFFFFu);
}

TEST(FloatCalls, CompareSetsFlagsOnly) {
  struct Case {
    float a, b;
    uint8_t flags;
  } cases[] = {{-1.0f, 2.0f, PM_FLAG_C | PM_FLAG_O}, {2.0f, -1.0f, 0}, {1.5f, 1.5f, PM_FLAG_Z}, {0.0f, -0.0f, PM_FLAG_Z}};
  for (const Case& c : cases) {
    SyscallCall sc;
    const uint32_t a = sc.var(0, 4);
    const uint32_t b = sc.var(4, 4);
    user_buffer_store(a, 4, bits_of(c.a));
    user_buffer_store(b, 4, bits_of(c.b));
    // Starts with the three low flag bits set, so the expected values also show that a compare
    // clears the flags that do not apply.
    pcode.pm_flags = 7;
    EXPECT_EQ(sc.call("p2_sc_fcmp"), 0);
    EXPECT_EQ(pcode.pm_flags, c.flags) << c.a << " " << c.b;
  }
  SyscallCall sc;
  const uint32_t a = sc.var(0, 4);
  sc.var(4, 4);
  user_buffer_store(a, 4, POS_INF);
  pcode.pm_flags = 7;
  EXPECT_EQ(sc.call("p2_sc_fcmp"), PM_STAT_NAN);
  // An invalid operand leaves the flags of the previous compare as they were.
  EXPECT_EQ(pcode.pm_flags, 7);
}

TEST(FloatCalls, UnaryAndConversions) {
  // lround drops the fraction (2.7 gives 2, -2.7 gives -2) and stops at the limits of a signed
  // 32-bit value. round keeps the low 16 bits: 70000 - 65536 = 4464, and -1.5 gives -1, stored as
  // 0xFFFF. cfloat answers 1 for an invalid pattern and returns status 0 even then.
  struct Case {
    const char* call;
    uint32_t a, expected;
    uint32_t width;
  } cases[] = {
      {"p2_sc_fneg", bits_of(2.5f), bits_of(-2.5f), 4},
      {"p2_sc_fneg", bits_of(0.0f), 0x80000000u, 4},
      {"p2_sc_ltof", 0xFFFFFFFFu, bits_of(-1.0f), 4},
      {"p2_sc_ltof", 16777217u, bits_of(16777216.0f), 4},
      {"p2_sc_ltof", 16777219u, bits_of(16777220.0f), 4},  // to nearest
      {"p2_sc_ultof", 0xFFFFFFFFu, bits_of(4294967296.0f), 4},
      {"p2_sc_lround", bits_of(2.7f), 2, 4},
      {"p2_sc_lround", bits_of(-2.7f), static_cast<uint32_t>(-2), 4},
      {"p2_sc_lround", bits_of(3e9f), 0x7FFFFFFFu, 4},
      {"p2_sc_lround", bits_of(-3e9f), 0x80000000u, 4},
      {"p2_sc_lround", 0x7FC00000u, 0, 4},  // a NaN the invalid test lets through
      {"p2_sc_round", bits_of(70000.0f), 4464, 2},
      {"p2_sc_round", bits_of(-1.5f), 0xFFFF, 2},
      {"p2_sc_cfloat", 0xFFFFFFFFu, 1, 1},
      {"p2_sc_cfloat", 0x7F801234u, 1, 1},
      {"p2_sc_cfloat", 0xFF800000u, 1, 1},
      {"p2_sc_cfloat", 0x7FC00000u, 0, 1},
      {"p2_sc_cfloat", 0x7F7FFFFFu, 0, 1},
  };
  for (const Case& c : cases) {
    SyscallCall sc;
    const uint32_t a = sc.var(0, 4);
    user_buffer_store(a, 4, c.a);
    const uint32_t r = sc.var(4, 4, 0xEE);
    EXPECT_EQ(sc.call(c.call), 0) << c.call;
    EXPECT_EQ(SyscallCall::load(r, c.width), c.expected) << c.call << " " << hex8(c.a);
    if (c.width < 4) {
      // A result of one or two bytes must not touch the byte behind it, which still holds the
      // fill.
      EXPECT_EQ(user_buffer[r + c.width], 0xEE) << c.call;
    }
  }
  // cfloat is left out here: it takes an invalid operand as its normal input and stores an answer.
  for (const char* call : {"p2_sc_fneg", "p2_sc_lround", "p2_sc_round"}) {
    SyscallCall sc;
    const uint32_t a = sc.var(0, 4);
    user_buffer_store(a, 4, NEG_INF);
    const uint32_t r = sc.var(4, 4, 0xEE);
    EXPECT_EQ(sc.call(call), PM_STAT_NAN) << call;
    EXPECT_EQ(SyscallCall::load(r, 4), 0xEEEEEEEEu) << call;
  }
}

TEST(FloatCalls, RegisterBToFloat) {
  SyscallCall sc;
  const uint32_t r = sc.var(0, 4);
  // The same register is read in two ways: unsigned it is 4294967294, which as a float rounds to
  // 2^32, and signed it is -2.
  pcode.pm_reg_b = 0xFFFFFFFEu;
  sc.call("p2_sc_stof");
  EXPECT_EQ(SyscallCall::load(r, 4), bits_of(4294967294.0f));
  sc.call("p2_sc_stofi");
  EXPECT_EQ(SyscallCall::load(r, 4), bits_of(-2.0f));
  // pcode is shared by the tests of this program, so the register is set back.
  pcode.pm_reg_b = 0;
}

}  // namespace
