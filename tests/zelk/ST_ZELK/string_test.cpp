// String operations, 16-bit number texts, dates and times, through their
// dispatch slots with the parameter area laid out as compiled code does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/syscall_fixture.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "zelk/OS_API/src/os_api_flash.h"

using zelk::test::SyscallCall;

namespace {

// Checks string, number and date calls by building the parameter area byte by byte, calling by
// name and reading the result variable from user_buffer. Offsets follow parameter sizes, four
// bytes for a variable's address, two for a word and one for a byte, so a wrong offset in a test
// passes garbage to the call. Result variables are often prefilled with old text or 0xEE to expose
// a call that writes nothing. Besides user_buffer the calls read or change pcode flags, the
// project record and the flash image, which are shared between tests.
struct CutCase {
  const char* call;
  const char* s;
  uint8_t a, b;  // the call's u8 parameters (b only for mid)
  uint8_t capacity;
  const char* expected;
};

TEST(StringCalls, LeftRightMidCutToCountEndAndCapacity) {
  // Right picks its characters first and cuts to the capacity afterwards: the last four of ABCDE
  // are BCDE, and a capacity of 2 keeps BC, not DE. Mid counts from 1, treats position 0 as 1 and
  // gives nothing past the end.
  const CutCase cases[] = {
      {"p2_sc_left", "ABCDE", 3, 0, 10, "ABC"},
      {"p2_sc_left", "ABCDE", 3, 0, 2, "AB"},
      {"p2_sc_left", "ABCDE", 9, 0, 10, "ABCDE"},
      {"p2_sc_left", "", 3, 0, 10, ""},
      {"p2_sc_right", "ABCDE", 2, 0, 10, "DE"},
      {"p2_sc_right", "ABCDE", 9, 0, 10, "ABCDE"},
      {"p2_sc_right", "ABCDE", 4, 0, 2, "BC"},
      {"p2_sc_mid", "ABCDE", 4, 5, 10, "DE"},
      {"p2_sc_mid", "ABCDE", 6, 1, 10, ""},
      {"p2_sc_mid", "ABCDE", 5, 1, 10, "E"},
      {"p2_sc_mid", "ABCDE", 0, 2, 10, "AB"},
      {"p2_sc_mid", "ABCDE", 2, 3, 2, "BC"},
  };
  for (const CutCase& c : cases) {
    SyscallCall sc;
    sc.str(0, c.s);
    uint32_t r = 0;
    sc.u8(4, c.a);
    // Mid has a second byte parameter, which moves the result pointer from offset 5 to 6.
    if (std::string(c.call) == "p2_sc_mid") {
      sc.u8(5, c.b);
      r = sc.str(6, "old", c.capacity);
    } else {
      r = sc.str(5, "old", c.capacity);
    }
    EXPECT_EQ(sc.call(c.call), 0);
    EXPECT_EQ(SyscallCall::text(r), c.expected) << c.call << " '" << c.s << "' " << +c.a << "," << +c.b;
    // The call may change the length and the text of R but never its capacity byte.
    EXPECT_EQ(SyscallCall::capacity(r), c.capacity);
  }
}

TEST(StringCalls, LenAscChr) {
  SyscallCall sc;
  sc.str(0, "hello");
  const uint32_t r = sc.var(4, 1, 0xEE);
  sc.call("p2_sc_len");
  EXPECT_EQ(user_buffer[r], 5);
  // The parameters are left from the previous call, as both calls take a string and a one-byte
  // result.
  sc.call("p2_sc_asc");
  EXPECT_EQ(user_buffer[r], 'h');
  sc.str(0, "");
  sc.call("p2_sc_asc");
  EXPECT_EQ(user_buffer[r], 0);

  sc.u8(0, 'Z');
  const uint32_t one = sc.str(1, "abc", 5);
  sc.call("p2_sc_chr");
  EXPECT_EQ(SyscallCall::text(one), "Z");
  const uint32_t none = sc.str(1, "", 0);
  // This is the first text position of a variable with no room for text, so any character written
  // would replace the marker.
  user_buffer[none + 2] = 0x55;
  sc.call("p2_sc_chr");
  EXPECT_EQ(user_buffer[none], 0);
  EXPECT_EQ(user_buffer[none + 2], 0x55);  // capacity 0: nothing written
}

TEST(StringCalls, InstrFindsKthOverlappingOccurrence) {
  struct Case {
    uint8_t start;
    const char* s;
    const char* f;
    uint8_t k;
    uint8_t expected;
  } cases[] = {
      {1, "abab", "ab", 2, 3}, {1, "aaa", "aa", 2, 2}, {0, "abab", "ab", 0, 1}, {2, "abab", "ab", 1, 3},
      {1, "abab", "ab", 3, 0}, {1, "", "a", 1, 0},     {1, "abc", "", 1, 0},    {3, "abc", "bc", 1, 0},
      {2, "abc", "bc", 1, 2},  {9, "abc", "c", 1, 0},  {1, "abc", "abcd", 1, 0},
  };
  // Positions count from 1 in the whole string, so a search of abab from 2 still answers 3. A
  // start or k of 0 acts as 1. Matches may overlap, so the second aa in aaa is at 2. The answer 0
  // covers both no match and an empty search text.
  for (const Case& c : cases) {
    SyscallCall sc;
    sc.u8(0, c.start);
    sc.str(1, c.s);
    sc.str(5, c.f);
    sc.u8(9, c.k);
    const uint32_t r = sc.var(10, 1, 0xEE);
    sc.call("p2_sc_instr");
    EXPECT_EQ(user_buffer[r], c.expected) << c.start << " '" << c.s << "' '" << c.f << "' " << +c.k;
  }
}

TEST(StringCalls, StrcmpResultAndFlags) {
  struct Case {
    const char* a;
    const char* b;
    uint8_t result, flags;
  } cases[] = {
      {"ab", "abc", 255, PM_FLAG_C}, {"abc", "ab", 1, 0}, {"abc", "abc", 0, PM_FLAG_Z},
      {"", "", 0, PM_FLAG_Z},        {"b", "abc", 1, 0},  {"a\x80", "a\x7f", 1, 0},  // bytes compare unsigned
  };
  for (const Case& c : cases) {
    SyscallCall sc;
    sc.str(0, c.a);
    sc.str(4, c.b);
    const uint32_t r = sc.var(8, 1, 0xEE);
    // Flags are set beforehand so that the comparison has to clear the ones that do not apply. A
    // smaller first string gives 255 and the carry flag, equality gives 0 and the zero flag.
    pcode.pm_flags = 7;
    sc.call("p2_sc_strcmp");
    EXPECT_EQ(user_buffer[r], c.result) << c.a << " " << c.b;
    EXPECT_EQ(pcode.pm_flags, c.flags) << c.a << " " << c.b;
  }
}

TEST(StringCalls, StrcpyAndStrcatKeepCapacity) {
  SyscallCall sc;
  uint32_t r = sc.str(0, "abc", 5);
  // R has room for five characters and holds three, so only xy fits. One byte more would overwrite
  // the length of this neighbour.
  const uint32_t s = sc.str(4, "xyz");  // placed right after R's capacity
  sc.call("p2_sc_strcat");
  EXPECT_EQ(SyscallCall::text(r), "abcxy");
  EXPECT_EQ(SyscallCall::text(s), "xyz");
  sc.call("p2_sc_strcpy");
  EXPECT_EQ(SyscallCall::text(r), "xyz");
  EXPECT_EQ(SyscallCall::capacity(r), 5);

  // The same variable as both operands.
  r = sc.str(0, "ab", 8);
  // Source and target now share one length byte. The call has to work from the length before it
  // grew, or it would go on copying its own output up to the capacity.
  sc.u32(4, r);
  sc.call("p2_sc_strcat");
  EXPECT_EQ(SyscallCall::text(r), "abab");
}

TEST(StringCalls, InsertOverwritesAndGrows) {
  struct Case {
    const char* r;
    uint8_t capacity, pos;
    const char* s;
    const char* expected;
  } cases[] = {
      {"abcde", 10, 3, "xy", "abxye"}, {"abc", 10, 9, "xy", "abcxy"}, {"abc", 10, 0, "xy", "xyc"},
      {"abc", 4, 3, "xyz", "abxy"},    {"abc", 3, 4, "xyz", "abc"},   {"", 5, 1, "hello!", "hello"},
  };
  // Insert overwrites from pos and does not shift the tail: xy at 3 turns abcde into abxye. A pos
  // past the end appends directly after the text, 0 counts as 1, and the result variable receives
  // the new length.
  for (const Case& c : cases) {
    SyscallCall sc;
    const uint32_t r = sc.str(0, c.r, c.capacity);
    sc.u8(4, c.pos);
    sc.str(5, c.s);
    const uint32_t len = sc.var(9, 1, 0xEE);
    sc.call("p2_sc_insert");
    EXPECT_EQ(SyscallCall::text(r), c.expected) << c.r << " " << +c.pos << " " << c.s;
    EXPECT_EQ(user_buffer[len], std::strlen(c.expected));
  }
}

TEST(StringCalls, StrgenStrsumStrxor) {
  SyscallCall sc;
  // The number is the length of the result, not a repeat count, so 5 cuts the third ab in half.
  sc.u8(0, 5);
  sc.str(1, "ab");
  uint32_t r = sc.str(5, "", 10);
  sc.call("p2_sc_strgen");
  EXPECT_EQ(SyscallCall::text(r), "ababa");
  sc.u8(0, 200);
  sc.call("p2_sc_strgen");
  EXPECT_EQ(SyscallCall::text(r), "ababababab");  // cut to the capacity
  sc.str(1, "");
  sc.call("p2_sc_strgen");
  EXPECT_EQ(SyscallCall::text(r), "");

  // The longest string of the largest byte sums to 255 * 255 = 65025, which still fits in 16 bits.
  sc.str(0, std::string(255, '\xff'));
  r = sc.var(4, 2);
  sc.call("p2_sc_strsum");
  EXPECT_EQ(SyscallCall::load(r, 2), (255u * 255u) % 65536u);

  // Bytes past the end of the shorter second string are left as they are: 0x01 becomes 0x11, while
  // 0x02 and 0x03 do not change.
  sc.str(0, "\x01\x02\x03");
  sc.str(4, "\x10");
  r = sc.str(8, "", 10);
  sc.call("p2_sc_strxor");
  EXPECT_EQ(SyscallCall::text(r), std::string("\x11\x02\x03"));
  r = sc.str(8, "", 2);
  sc.call("p2_sc_strxor");
  EXPECT_EQ(SyscallCall::text(r), std::string("\x11\x02"));
}

TEST(StringCalls, StrloadReadsConstantDataOfTheProject) {
  project.base_rdata = 0x2000;
  const uint8_t constant[] = {5, 0, 'h', 'e', 'l', 'l', 'o'};
  // The constant is found at the application base plus base_rdata plus the offset parameter. It
  // has the layout of a string variable, with its text after two leading bytes.
  std::memcpy(os_api_flash + FLASH_APP_BASE + 0x2000 + 0x30, constant, sizeof constant);
  SyscallCall sc;
  uint32_t r = sc.str(0, "", 10);
  sc.u32(4, 0x30);
  sc.call("p2_sc_strload");
  EXPECT_EQ(SyscallCall::text(r), "hello");
  r = sc.str(0, "", 3);
  sc.call("p2_sc_strload");
  EXPECT_EQ(SyscallCall::text(r), "hel");
  // An offset that leaves the application region loads nothing.
  sc.u32(4, 0xFFFFFFF0u);
  // In 32 bits 0x2000 + 0xFFFFFFF0 wraps round to 0x1FF0, which looks like a valid place, so the
  // check has to hold against overflow.
  sc.call("p2_sc_strload");
  EXPECT_EQ(SyscallCall::text(r), "");
  // The project record is global, so the base is put back for the tests that follow.
  project.base_rdata = 0;
}

TEST(StringCalls, StrtobinChecksTheWholeRange) {
  SyscallCall sc;
  sc.u32(0, 100);
  sc.str(4, "ab");
  sc.u8(8, 4);
  // Five marker bytes for a count of 4: a short text is padded with zeros up to the count, and the
  // fifth byte must survive.
  std::memset(user_buffer + 100, 0xEE, 5);
  EXPECT_EQ(sc.call("p2_sc_strtobin"), 0);
  EXPECT_EQ(SyscallCall::bytes(100, 5), std::string("ab\0\0\xee", 5));

  sc.str(4, "abcdef");
  sc.call("p2_sc_strtobin");
  EXPECT_EQ(SyscallCall::bytes(100, 5), std::string("abcd\xee", 5));

  sc.u32(0, USER_BUFF_SIZE - 6);  // D + n + 2 = 66816: accepted
  EXPECT_EQ(sc.call("p2_sc_strtobin"), 0);
  EXPECT_EQ(SyscallCall::bytes(USER_BUFF_SIZE - 6, 4), "abcd");
  // At USER_BUFF_SIZE - 5 the four bytes would still fit, but the check includes the extra 2 and
  // 66817 is over the limit. For 0xFFFFFFFE the sum wraps to a small number in 32 bits and must be
  // refused all the same.
  for (uint32_t addr : {USER_BUFF_SIZE - 5, USER_BUFF_SIZE, 0xFFFFFFFEu}) {
    sc.u32(0, addr);
    EXPECT_EQ(sc.call("p2_sc_strtobin"), PM_STAT_RANGE) << addr;
  }
}

TEST(StringCalls, BintostrClipsAtTheEndOfMemory) {
  SyscallCall sc;
  const uint32_t r = sc.str(0, "", 8);
  std::memcpy(user_buffer + 200, "\x01\x02\x03\x04\x05", 5);
  sc.u32(4, 200);
  sc.u8(8, 3);
  sc.call("p2_sc_bintostr");
  EXPECT_EQ(SyscallCall::text(r), "\x01\x02\x03");
  // The count of 50 is cut by the capacity of 8 here, and further down by the single byte left
  // before the end of memory.
  sc.u8(8, 50);
  sc.call("p2_sc_bintostr");
  EXPECT_EQ(SyscallCall::text(r).size(), 8u);
  user_buffer[USER_BUFF_SIZE - 1] = 'z';
  sc.u32(4, USER_BUFF_SIZE - 1);
  sc.call("p2_sc_bintostr");
  EXPECT_EQ(SyscallCall::text(r), "z");
  // An address wholly outside gives an empty string, not an error status as strtobin does.
  sc.u32(4, 0xFFFFFFFFu);
  sc.call("p2_sc_bintostr");
  EXPECT_EQ(SyscallCall::text(r), "");
}

// Variables at addresses that leave data memory are neither read past its
// end nor written (the sanitizer build watches user_buffer's bounds).
TEST(StringCalls, OutOfRangeVariablesAreSafe) {
  const char* calls[] = {"p2_sc_len",    "p2_sc_asc",    "p2_sc_chr",     "p2_sc_left",   "p2_sc_right",
                         "p2_sc_mid",    "p2_sc_instr",  "p2_sc_strcmp",  "p2_sc_strcpy", "p2_sc_strcat",
                         "p2_sc_insert", "p2_sc_strgen", "p2_sc_strsum",  "p2_sc_strxor", "p2_sc_strload",
                         "p2_sc_str",    "p2_sc_stri",   "p2_sc_hex",     "p2_sc_bin",    "p2_sc_val",
                         "p2_sc_bintostr"};
  for (uint32_t addr : {USER_BUFF_SIZE - 1, USER_BUFF_SIZE - 2, USER_BUFF_SIZE, 0xFFFFFFFFu}) {
    for (const char* call : calls) {
      SyscallCall sc;
      // Pointers at offsets 0, 4 and 8 receive exactly this address. Those at other offsets, such
      // as the result of left at 5, are made of bytes from two neighbouring copies.
      for (uint32_t k = 0; k < 12; k += 4) sc.u32(k, addr);
      user_buffer[USER_BUFF_SIZE - 2] = 200;  // a length running past the end
      user_buffer[USER_BUFF_SIZE - 1] = 255;  // and a capacity
      // Bad variables are tolerated silently: the status stays 0 for each call in the list.
      EXPECT_EQ(sc.call(call), 0) << call << " " << addr;
    }
  }
}

TEST(NumberTexts, SixteenBitFormatsCutFromTheRight) {
  struct Case {
    const char* call;
    uint16_t v;
    uint8_t capacity;
    const char* expected;
  } cases[] = {
      {"p2_sc_str", 0, 10, "0"},           {"p2_sc_str", 65535, 10, "65535"},   {"p2_sc_str", 12345, 3, "123"},
      {"p2_sc_stri", 0xFFFF, 10, "-1"},    {"p2_sc_stri", 0x8000, 10, "-32768"}, {"p2_sc_stri", 0x7FFF, 10, "32767"},
      {"p2_sc_stri", 0x8000, 3, "-32"},    {"p2_sc_hex", 0x00FF, 10, "&hFF"},    {"p2_sc_hex", 0, 10, "&h0"},
      {"p2_sc_hex", 0xABCD, 4, "&hAB"},    {"p2_sc_bin", 5, 10, "&b101"},        {"p2_sc_bin", 0, 10, "&b0"},
      {"p2_sc_bin", 0xFFFF, 30, "&b1111111111111111"},
  };
  // The cut keeps the front of the text, sign and prefix included: -32768 in three characters is
  // -32, and &hABCD in four is &hAB. Hexadecimal and binary texts carry no leading zeros.
  for (const auto& c : cases) {
    SyscallCall sc;
    sc.u16(0, c.v);
    const uint32_t r = sc.str(2, "", c.capacity);
    sc.call(c.call);
    EXPECT_EQ(SyscallCall::text(r), c.expected) << c.call << " " << c.v;
  }
}

TEST(NumberTexts, ValParsesDecimalHexBinaryAndSign) {
  struct Case {
    const char* text;
    uint16_t expected;
  } cases[] = {
      {"  -&hFF", 0xFF01}, {"12ab", 12},  {"&x1", 0},    {"70000", 4464}, {"&h1", 1},     {"&HfF", 255},
      {"&b101", 5},        {"&B12", 1},   {"&h", 0},     {"&", 0},        {"", 0},        {"   ", 0},
      {"-", 0},            {"- 5", 0xFFFB}, {"+5", 0},   {"007", 7},      {" 1 2", 1},    {"&hG", 0},
  };
  // Parsing stops at the first character that does not fit, so 12ab is 12 and &B12 is 1. Results
  // are kept in 16 bits: 70000 - 65536 = 4464, and -&hFF is 65536 - 255 = 0xFF01. Spaces are
  // skipped before the number and after a minus, but a plus sign is not accepted.
  for (const Case& c : cases) {
    SyscallCall sc;
    sc.str(0, c.text);
    const uint32_t r = sc.var(4, 2, 0xEE);
    sc.call("p2_sc_val");
    EXPECT_EQ(SyscallCall::load(r, 2), c.expected) << "'" << c.text << "'";
  }
}

// Packs the byte arguments from offset 0 and puts the result pointer directly behind them, so its
// offset equals the number of arguments.
uint16_t run_u16(const char* call, std::initializer_list<uint8_t> args) {
  SyscallCall sc;
  uint32_t k = 0;
  for (uint8_t a : args) sc.u8(k++, a);
  const uint32_t r = sc.var(k, 2, 0xEE);
  sc.call(call);
  return static_cast<uint16_t>(SyscallCall::load(r, 2));
}

// For calls that take a 16-bit value and return one byte; the pointer follows at offset 2.
uint8_t run_day(const char* call, uint16_t v) {
  SyscallCall sc;
  sc.u16(0, v);
  const uint32_t r = sc.var(2, 1, 0xEE);
  sc.call(call);
  return user_buffer[r];
}

TEST(DateCalls, DaycountOfDatesAndInvalidDates) {
  struct Case {
    uint8_t year, month, date;
    uint16_t expected;
  } cases[] = {
      {0, 1, 1, 0},      {0, 3, 1, 60},      {1, 1, 1, 366},      {1, 2, 29, 65535}, {0, 2, 29, 59},
      {99, 12, 31, 36524}, {100, 1, 1, 65535}, {5, 0, 1, 65535},  {5, 13, 1, 65535}, {5, 4, 31, 65535},
      {5, 4, 0, 65535},  {4, 2, 29, 1520},
  };
  // Day 0 is 1 January of year 0, which is a leap year: 29 February is 31 + 28 = 59 and the next
  // year starts at 366. Year 4 gives 1461 + 59 = 1520. Dates that do not exist and years past 99
  // give 65535.
  for (const Case& c : cases) {
    EXPECT_EQ(run_u16("p2_sc_daycount", {c.year, c.month, c.date}), c.expected)
        << +c.year << "-" << +c.month << "-" << +c.date;
  }
}

// Every day of the century maps to a date whose day number is that day.
TEST(DateCalls, DayNumbersRoundTripThroughDates) {
  // 36524 is the last day of year 99: 100 * 365 + 25 leap days - 1.
  for (uint32_t day = 0; day <= 36524; ++day) {
    const uint8_t year = run_day("p2_sc_year", static_cast<uint16_t>(day));
    const uint8_t month = run_day("p2_sc_month", static_cast<uint16_t>(day));
    const uint8_t date = run_day("p2_sc_date", static_cast<uint16_t>(day));
    // A fatal assertion ends the loop at the first wrong day, so one error does not produce
    // thousands of messages.
    ASSERT_EQ(run_u16("p2_sc_daycount", {year, month, date}), day) << +year << "-" << +month << "-" << +date;
  }
  // The year call does not treat 65535 as the invalid mark of daycount; it converts it like any
  // other day number.
  EXPECT_EQ(run_day("p2_sc_year", 65535), 179);
  EXPECT_EQ(run_day("p2_sc_month", 59), 2);
  EXPECT_EQ(run_day("p2_sc_date", 59), 29);
}

TEST(DateCalls, WeekdayAndTimes) {
  EXPECT_EQ(run_day("p2_sc_weekday", 0), 6);
  EXPECT_EQ(run_day("p2_sc_weekday", 1), 7);
  EXPECT_EQ(run_day("p2_sc_weekday", 2), 1);
  // Day 0 has weekday 6, hence the shift by 5. 65535 % 7 is 1, so the result is 7, the same as for
  // day 1.
  EXPECT_EQ(run_day("p2_sc_weekday", 65535), ((65535 % 7) + 5) % 7 + 1);

  // 23 * 60 + 59 = 1439 is the last minute of a day. Hour 24 and minute 60 are refused with 65535,
  // not carried over.
  EXPECT_EQ(run_u16("p2_mincnt", {23, 59}), 1439);
  EXPECT_EQ(run_u16("p2_mincnt", {0, 0}), 0);
  EXPECT_EQ(run_u16("p2_mincnt", {24, 0}), 65535);
  EXPECT_EQ(run_u16("p2_mincnt", {5, 60}), 65535);

  EXPECT_EQ(run_day("p2_sc_hours", 1439), 23);
  EXPECT_EQ(run_day("p2_sc_minutes", 1439), 59);
  // 1440 is the first count past a day, and both calls answer 255 instead of starting again at 0.
  EXPECT_EQ(run_day("p2_sc_hours", 1440), 255);
  EXPECT_EQ(run_day("p2_sc_minutes", 1440), 255);
}

}  // namespace
