// The assembler: operand kinds and modes, symbols, expressions, the memory plan and bad sources.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tools/zasm/zasm.h"

namespace {

uint32_t u32(const std::vector<uint8_t>& b, uint32_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t u16(const std::vector<uint8_t>& b, uint32_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// A fixed build time is filled in when the caller gives none, so date fields and checksum do not
// vary with the clock.
zasm::Result must_assemble(const std::string& src, zasm::Options opt = {}) {
  if (!opt.build_time) opt.build_time = 1797606270;  // 2026-12-18 15:04:30 UTC
  zasm::Result r = zasm::assemble(src, opt);
  EXPECT_TRUE(r.ok()) << r.error_text();
  return r;
}

// The code bytes of a program (code starts at the header's code base).
std::vector<uint8_t> code_of(const zasm::Result& r) {
  // The header word at 48 holds the code base, 128 for the smallest program; the end comes from
  // the layout, because other sections follow the code in the image.
  const uint32_t base = u32(r.image, 48);
  return {r.image.begin() + base, r.image.begin() + base + r.layout.code_size};
}

struct Encoding {
  const char* source;
  std::vector<uint8_t> bytes;
};

TEST(Assembler, EncodesEveryOperandKindAndMode) {
  const Encoding cases[] = {
      {"cmp", {0x00}},
      {"neg", {0x01}},
      {"mods", {0x24}},
      {"shr", {0x28}},
      {"ret", {0x1F}},
      {"nop", {0x20}},
      {"ldi 0x12345678", {0x21, 0x78, 0x56, 0x34, 0x12}},
      {"ldi #-1", {0x21, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"bfins 0x34", {0x2D, 0x34}},
      {"bfins field(4, 4)", {0x2D, 0x34}},
      {"sys8 17", {0x1E, 0x11}},
      {"sys8 p2_sc_memcpy", {0x1E, 18}},
      {"sys16 p2_sc_strcpy", {0x25, 0x00, 0x02}},
      {"sys p2_sc_sock_send", {0x1E, 240}},
      {"sys p2_sc_lsock_send", {0x25, 0xA7, 0x02}},
      {"jmp 0x123456", {0x13, 0x56, 0x34, 0x12}},
      {"call 0x10", {0x12, 0x10, 0x00, 0x00}},
      {"jf2 0", {0x1D, 0x00, 0x00, 0x00}},
      {"lda.u8 0x104FF", {0x0A, 0xFF, 0x04, 0x01, 0x00}},
      {"lda.u8 [0x20]", {0x4A, 0x20, 0x00, 0x00, 0x00}},
      {"lda.u8 #200", {0x8A, 200}},
      {"lda.s8 #-1", {0x8B, 0xFF}},
      {"lda.u16 #0xBEEF", {0x8C, 0xEF, 0xBE}},
      {"lda.s16 #-2", {0xB1, 0xFE, 0xFF}},
      {"lda.32 #7", {0xB3, 7, 0, 0, 0}},
      {"ldb.u8 #1", {0x8D, 1}},
      {"ldb.s16 #-32768", {0xB2, 0x00, 0x80}},
      {"ldb.32 [0x104FC]", {0x74, 0xFC, 0x04, 0x01, 0x00}},
      {"sta.8 0x104FF", {0x10, 0xFF, 0x04, 0x01, 0x00}},
      {"sta.16 [4]", {0x51, 4, 0, 0, 0}},
      {"sta.32 0x104FC", {0x35, 0xFC, 0x04, 0x01, 0x00}},
      {"lda.fu 0x34, 0x100", {0x29, 0x34, 0x00, 0x01, 0x00, 0x00}},
      {"ldb.fs 0x0F, [8]", {0x6C, 0x0F, 8, 0, 0, 0}},
  };
  for (const Encoding& c : cases) {
    const zasm::Result r = must_assemble(c.source);
    EXPECT_EQ(code_of(r), c.bytes) << c.source;
  }
}

TEST(Assembler, LabelsConstantsAndExpressions) {
  // The jmp takes 4 bytes and the immediate load 2, so forward is 6, known only after the jmp that
  // uses it. NEXT is 32 + 8 - (-1) = 41. $ is the address of its own instruction: the ldi before
  // it fills 6 to 10, so it gives 11. 'A' | 0x100 is 0x141, stored as 0x41, 0x01.
  const zasm::Result r = must_assemble(R"(
.const BASE = 0x10
.const NEXT = BASE * 2 + (1 << 3) - ~0    ; 0x29
start:  jmp forward
        lda.u8 #NEXT
forward: ldi forward - start
        ldi $
        ldi 'A' | 0x100
)");
  EXPECT_EQ(code_of(r), (std::vector<uint8_t>{0x13, 6, 0, 0, 0x8A, 0x29, 0x21, 6, 0, 0, 0, 0x21, 11, 0, 0, 0,
                                              0x21, 0x41, 0x01, 0, 0}));
  EXPECT_EQ(r["forward"], 6);
  EXPECT_EQ(r["NEXT"], 0x29);
}

TEST(Assembler, ExpressionsWrapInsteadOfOverflowing) {
  // A is 2^40 - 1, so A * A needs 80 bits and has to wrap. The other two lines give 0 whatever the
  // wrapped value, through & 0 and % -1; division by -1 is tried because it overflows for the
  // smallest signed 64-bit value.
  const zasm::Result r = must_assemble(R"(
.const A = 0xFFFFFFFFFF
.const B = A * A                      ; 2^80 - 2^41 + 1: 1 modulo 2^32
        ldi B & 0xFFFFFFFF
        ldi -(A * A * A * A << 40) / -1 & 0
        ldi (0 - 0x7FFFFFFFFF * 0x7FFFFFFFFF * 0x7FFFFFFFFF) % -1
)");
  EXPECT_EQ(code_of(r), (std::vector<uint8_t>{0x21, 1, 0, 0, 0, 0x21, 0, 0, 0, 0, 0x21, 0, 0, 0, 0}));
}

// Any jumble of the language's words gives an image or errors, never a
// crash; what assembles survives the round trip.
TEST(Assembler, RandomSourcesNeverCrash) {
  const char* words[] = {".var", ".string", ".const", "=", ",", "(", ")", "[", "]", "#", "&", "x", "y", "1",
                         "0xFFFFFFFFFF", "-", "*", "/", "%", "<<", ">>", "sys", "p2_sc_str", "lda.u8", "sta.32",
                         "jmp", ".struct", ".endstruct", ".array", "u8", "string", "object", ".file", "\"f\"",
                         ".endfile", ".rdata", ".code", ".space", ".byte", ".u16", "strset", "init_strings",
                         ".event", "on_sys_timer", ".memory", ".stack", "$", ":", "\n", "\n", "\n", "sizeof",
                         "field", "cap", ".local", ".object", ".html", "\"p.html\"", ".include", "ldi", "bfins",
                         "lda.fu", "'a'", "\"s\"", ".locals", ".params", ".debug", "ret"};
  zasm::Options opt;
  opt.build_time = 0x70000000;
  opt.files["p.html"] = "<? nop\n jmp x ?>x<? ?>";
  opt.files["f"] = "abc";
  // The fixed seed makes mt19937 give the same sources on every run, so a failure can be repeated.
  std::mt19937 rng(2);
  int assembled = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string src;
    for (int k = rng() % 40; k > 0; --k) src += std::string(words[rng() % std::size(words)]) + " ";
    const zasm::Result r = zasm::assemble(src, opt);
    if (!r.ok()) continue;
    ++assembled;
    // Assembled with default options: no files and no build time are passed, so the disassembly
    // itself must carry the page, the file contents and the date for the images to match.
    const zasm::Result again = zasm::assemble(zasm::disassemble(r.image), {});
    ASSERT_TRUE(again.ok()) << src << "\n" << again.error_text();
    EXPECT_EQ(r.image, again.image) << src;
  }
  // Keeps the round trip from passing unexercised, which would happen if nearly every source were
  // rejected.
  EXPECT_GT(assembled, 100);
}

TEST(Assembler, VariablesAndParameterAreaFollowDeclarationOrder) {
  // sys lays out p2_sc_mid's parameters: string address at 0, u8 constant
  // at 4, u8 variable at 5, result string address at 6: the parameter area
  // takes 10 bytes, so the variables start at 10.
  const zasm::Result r = must_assemble(R"(
.var count, 1
.string name, 10
.string part, 4
.local scratch, 3
.local more, 1
.stack 5
        sys p2_sc_mid(name, 3, count, part)
        ret
)");
  // Locals follow the call stack (5 x 3 bytes after the variables).
  EXPECT_EQ(r["count"], 10);
  EXPECT_EQ(r["name"], 11);
  EXPECT_EQ(r["part"], 23);
  EXPECT_EQ(r.layout.var_base, 10u);
  EXPECT_EQ(r.layout.var_size, 1u + 12u + 6u);
  EXPECT_EQ(r["scratch"], 29 + 15);
  EXPECT_EQ(r["more"], 29 + 15 + 3);
  EXPECT_EQ(r.layout.local_size, 4u);
  EXPECT_EQ(r.layout.data_end, 29u + 15u + 4u);
  EXPECT_EQ(code_of(r), (std::vector<uint8_t>{
                            0x21, 11, 0, 0, 0, 0x35, 0, 0, 0, 0,    // ldi &name; sta.32 0
                            0x8A, 3, 0x10, 4, 0, 0, 0,              // lda.u8 #3; sta.8 4
                            0x0A, 10, 0, 0, 0, 0x10, 5, 0, 0, 0,    // lda.u8 count; sta.8 5
                            0x21, 23, 0, 0, 0, 0x35, 6, 0, 0, 0,    // ldi &part; sta.32 6
                            0x25, 0x0A, 0x02,                       // sys16 522
                            0x1F}));
}

TEST(Assembler, StringsAreInitialisedWithoutWritingPastThem) {
  const zasm::Result r = must_assemble(R"(
.string s, 5
.var after, 1
        init_strings
        strset s, "abc"
        ret
)");
  // init: lda.u16 #0x0500; sta.16 4. strset: length 3, capacity 5, "abc" =
  // 5 bytes: one 4-byte and one 1-byte store, nothing at 9 (`after`).
  EXPECT_EQ(r["after"], 11);
  // s starts at 4 with its length and capacity bytes, and its text area is 6 to 10. The word
  // 0x0500 sets length 0 and capacity 5 in one store. Later 3, 5, 'a', 'b' fill 4 to 7 and 'c'
  // goes to 8; a second 4-byte store would cover 8 to 11 and overwrite `after`.
  EXPECT_EQ(code_of(r), (std::vector<uint8_t>{0x8C, 0x00, 0x05, 0x11, 4, 0, 0, 0,
                                              0x21, 3, 5, 'a', 'b', 0x35, 4, 0, 0, 0,
                                              0x8A, 'c', 0x10, 8, 0, 0, 0, 0x1F}));
  EXPECT_TRUE(r.warnings.empty());
}

TEST(Assembler, HeaderAndChecksumOfTheSmallestProgram) {
  const zasm::Result r = must_assemble(".project \"tiny\"\n.stack 10\n.locals 5\n.debug\nret\n");
  const std::vector<uint8_t>& b = r.image;
  // 128-byte header, 1 byte of code, no constant data, 64 x 8 event table,
  // 12-byte extra table, no files, 108-byte symbol area: 761, padded to 762.
  ASSERT_EQ(b.size(), 762u);
  EXPECT_EQ(u32(b, 8), 762u);     // length
  EXPECT_EQ(u32(b, 12), 4u);      // variable base: the parameter area
  EXPECT_EQ(u32(b, 16), 0u);      // variable size
  EXPECT_EQ(u32(b, 20), 30u);     // call stack: 10 x 3 bytes
  EXPECT_EQ(u32(b, 24), 5u);      // locals
  EXPECT_EQ(b[28], 1);            // debug
  // Sections lie end to end: 128 + 1 = 129, 129 + 64 x 8 = 641, 641 + 12 = 653, 653 + 108 = 761.
  // An empty section takes no room, so the constant data shares its offset with the event table,
  // and the file table with the symbol area.
  EXPECT_EQ(u32(b, 48), 128u);    // code base
  EXPECT_EQ(u32(b, 64), 129u);    // constant data
  EXPECT_EQ(u32(b, 96), 129u);    // event table
  EXPECT_EQ(u16(b, 100), 512);
  EXPECT_EQ(u32(b, 112), 641u);   // extra table
  EXPECT_EQ(u32(b, 88), 653u);    // file table
  EXPECT_EQ(u32(b, 92), 0u);
  EXPECT_EQ(u32(b, 80), 653u);    // symbol area
  EXPECT_EQ(u32(b, 72), 761u);    // file data
  EXPECT_EQ(u16(b, 44), 9848);    // days 2000-01-01 .. 2026-12-18
  EXPECT_EQ(u16(b, 46), 15 * 60 + 4);
  EXPECT_EQ(b[128], 0x1F);
  // Every event entry says "no handler".
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(u32(b, 129 + 8 * i) & 0xFFFFFF, 0xFFFFFFu) << i;
  // Extra table: date field at symbol offset 68, flash-disk marker at 104.
  EXPECT_EQ(u16(b, 641), 68);
  // Both offsets count from the symbol area at 653. The date text is 36 characters, so it ends at
  // 68 + 36 = 104, where the marker starts.
  EXPECT_EQ(u32(b, 641 + 8), 104u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[653]), 5), std::string("tiny\0", 5));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[653 + 68]), 36), "Fri, 18-Dec-26 15:04:30 261218150430");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[653 + 104]), 4), "<FD>");
  // The little-endian 16-bit words of the whole image must add up to 0 modulo 65536. The padding
  // to an even length gives the last word its second byte.
  uint32_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 2) sum += b[i] | b[i + 1] << 8;
  EXPECT_EQ(sum % 65536, 0u);
  EXPECT_EQ(r.layout.data_end, 4u + 0u + 30u + 5u);
  zasm::Options epoch;
  epoch.build_time = 0;
  EXPECT_EQ(zasm::assemble("ret\n", epoch).error_text(), "<source>: the build date lies outside the years 2000-2099\n");
}

TEST(Assembler, EventTableByName) {
  const zasm::Result r = must_assemble(R"(
.var state, 2
        ret
tick:   ret
.event on_sys_timer, tick
.event on_sock_event, tick + 0, state
)");
  // Entries are 8 bytes, indexed by event code: a 24-bit code address, then at offset 4 the
  // address of the variable, 0 when none is given. tick is 1 because the first ret fills address
  // 0; entry 1 has no handler and reads 0xFFFF.
  const uint32_t table = u32(r.image, 96);
  EXPECT_EQ(u16(r.image, table + 2 * 8), 1);  // code 2
  EXPECT_EQ(r.image[table + 2 * 8 + 2], 0);
  EXPECT_EQ(u32(r.image, table + 2 * 8 + 4), 0u);
  EXPECT_EQ(u16(r.image, table + 5 * 8), 1);
  EXPECT_EQ(u32(r.image, table + 5 * 8 + 4), static_cast<uint32_t>(r["state"]));
  EXPECT_EQ(u16(r.image, table + 1 * 8), 0xFFFF);
}

struct BadInput {
  const char* source;
  int line;
  const char* message;
};

TEST(Assembler, ReportsEachMistakeWithItsLine) {
  const BadInput cases[] = {
      {"ret\nfrobnicate 3\n", 2, "unknown instruction 'frobnicate'"},
      {"sys p2_sc_no_such_call\n", 1, "unknown system call 'p2_sc_no_such_call'"},
      {"sys p2_sc_sock_setdat(x)\n", 1, "unknown system call 'p2_sc_sock_setdat' (did you mean 'p2_sc_sock_setdata'?)"},
      {"lda.u32 4\n", 1, "unknown instruction 'lda.u32' (did you mean 'lda.32'?)"},
      {".event on_sys_timr, x\n", 1, "unknown event 'on_sys_timr' (did you mean 'on_sys_timer'?)"},
      {"sys8 p2_sc_strcpy\n", 1, "system call 512 does not fit sys8 (use sys16 or sys)"},
      {"sys16 828\n", 1, "system call number 828 out of range (0-827)"},
      {"jmp nowhere\n", 1, "undefined symbol 'nowhere'"},
      {"ret\non_timer: jmp on_tmer\n", 2, "undefined symbol 'on_tmer' (did you mean 'on_timer'?)"},
      {"lda.u8 #256\n", 1, "immediate value 256 out of range for 8 bits"},
      {"lda.s16 #-32769\n", 1, "immediate value -32769 out of range for 16 bits"},
      {"sta.8 0x10500\n", 1, "data address 0x10500 out of range (the data memory ends at 0x10500)"},
      {"sta.32 0x104FD\n", 1, "data address 0x104FD out of range (the data memory ends at 0x10500)"},
      {"sta.8 #1\n", 1, "'sta.8' has no immediate form"},
      {"jmp 0x1000000\n", 1, "code address 0x1000000 out of range (24 bits)"},
      {"bfins 256\n", 1, "field byte 256 out of range (0-255)"},
      {"\n.var x, 4\nsys p2_sc_strcpy(x, 3)\n", 3, "argument 1 (out str r): 'x' is not a string variable"},
      {".var big, 8\nsys p2_sc_sock_num_set(big)\n", 2, "argument 1 (u8 value): 'big' has 8 bytes; give a width"},
      // Arguments are checked against the call's signature.
      {".var x, 2\n.string s, 8\nsys p2_sc_str(x)\n", 3,
       "missing argument 2 (out str r): p2_sc_str takes 2 arguments (u16 v, out str r)"},
      {".var x, 2\n.string s, 8\nsys p2_sc_str(x, s, s)\n", 3,
       "too many arguments: p2_sc_str takes 2 arguments (u16 v, out str r)"},
      {"sys p2_sc_sock_send(1)\n", 1, "too many arguments: p2_sc_sock_send takes no arguments"},
      {".var ticks, 2\n.string s, 8\nsys p2_sc_str(tiks, s)\n", 3, "undefined symbol 'tiks' (did you mean 'ticks'?)"},
      {".var x, 2\n.string line, 8\nsys p2_sc_str(x, lin)\n", 3, "undefined symbol 'lin' (did you mean 'line'?)"},
      {".var n, 1\nsys p2_sc_romfile_size_g(&n)\n", 2,
       "argument 1 (out u32 value): 'n' has 1 byte but the result takes 4"},
      {".var n, 4\nsys p2_sc_romfile_size_g(n)\n", 2, "argument 1 (out u32 value): takes an address: pass &n (or u32 n for the address it holds)"},
      {"sys p2_sc_romfile_size_g(4)\n", 1, "argument 1 (out u32 value): takes an address: &name"},
      {".var x, 4\nsys p2_sc_sock_num_set(&x)\n", 2, "argument 1 (u8 value): takes a 1-byte value, not an address"},
      {"sys p2_sc_sock_num_set(u16 1)\n", 1, "argument 1 (u8 value): takes u8, not u16"},
      {"sys p2_sc_sock_num_set(256)\n", 1, "argument 1 (u8 value) value 256 out of range for 8 bits"},
      {".var w, 2\nsys p2_sc_sock_num_set(w)\n", 2,
       "argument 1 (u8 value): 'w' has 2 bytes; write u8 w to pass its low bytes"},
      {".string s, 8\nsys p2_sc_sock_num_set(s)\n", 2, "argument 1 (u8 value): 's' is a string variable"},
      {"a: ret\na: ret\n", 2, "'a' is already defined at <source>:1"},
      {".event on_nothing, x\n", 1, "unknown event 'on_nothing'"},
      {".event doevents_end, x\n", 1, "'doevents_end' is internal to the VM and takes no handler"},
      {"x: ret\n.event on_sys_timer, x\n.event on_sys_timer, x\n", 3,
       "a handler for 'on_sys_timer' is already set at <source>:2"},
      {".string s, 2\nstrset s, \"abc\"\n", 2, "text of 3 characters does not fit capacity 2"},
      {".var v, 70000\n", 1, "variable size 70000 out of range"},
      {".const A = B\n.const B = A\nldi A\n", 3, "constant 'A' is defined in terms of itself"},
      {"ldi \"x\n", 1, "unterminated string"},
      {".frob\n", 1, "unknown directive '.frob'"},
      {"lda.u8 [4\n", 1, "expected ']' at end of line"},
      {".include \"missing.zs\"\n", 1, "cannot read include file 'missing.zs'"},
      {".space 10000000\n", 1, ".space size out of range"},
      {"ret\n.struct s\n  u8\n", 2, "'.struct' without '.endstruct'"},
      {"ret\n\n.file \"a\"\n.byte 1\n", 3, "'.file' without '.endfile'"},
  };
  for (const BadInput& c : cases) {
    const zasm::Result r = zasm::assemble(c.source);
    ASSERT_FALSE(r.ok()) << c.source;
    EXPECT_TRUE(r.image.empty());
    EXPECT_EQ(r.errors[0].line, c.line) << c.source;
    EXPECT_EQ(r.errors[0].message, c.message) << c.source;
  }
}

TEST(Assembler, ListingShowsAddressesBytesAndSizes) {
  const zasm::Result r = must_assemble(".var n, 1\n\nstart:  sys p2_sc_sock_num_set(n)\n        ret\n.rdata\n.u16 7\n");
  const std::string text = zasm::listing_text(r);
  for (const char* part : {"\n<source>:2\n",
                           "\n<source>:3              code 000000  0A 04 00 00 00 10 00 00  start:  sys p2_sc_sock_num_set(n)\n"
                           "                        code 000008  00 00 1E CC\n",
                           "\n<source>:4              code 00000C  1F                               ret\n",
                           "\n<source>:6              data 000000  07 00                    .u16 7\n",
                           "\n; code 13 bytes, constant data 2 bytes, 0 files; image ",
                           "\n; data memory: parameters 0-3, variables 1 bytes from 4, call stack 96 bytes, locals 0 bytes; "
                           "ends at 101 of 66816\n"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

TEST(Assembler, RefusesAnImageTooLargeOrAMemoryPlanThatDoesNotFit) {
  // 786000 bytes alone are below the limit; the 128-byte header, 512-byte event table, 12-byte
  // extra table and 108-byte symbol area add 760, giving 786760.
  zasm::Result r = zasm::assemble(".rdata\n.space 786000\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errors[0].message, "image too large: 786760 bytes (at most 786431)");
  // 4 + 66556 = 66560 bytes of variables and 0 stack fit; with the debug
  // scratch area (257 bytes) they do not.
  EXPECT_TRUE(zasm::assemble(".stack 0\n.var v, 66556\nret\n").ok());
  // 66560 + 257 = 66817 is one byte more than the memory has.
  r = zasm::assemble(".debug\n.stack 0\n.var v, 66556\nret\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errors[0].message,
            "the data memory plan does not fit: variables, call stack and locals end at 66560 (+257 for "
            "debugging), the data memory has 66816 bytes");
}

TEST(Assembler, IncludesFromMemoryWithTheirOwnLineNumbers) {
  zasm::Options opt;
  // more.zs is found as lib/more.zs: a nested include resolves against the directory of the file
  // that names it.
  opt.files["lib/defs.zs"] = ".const ANSWER = 42\n.include \"more.zs\"\n";
  opt.files["lib/more.zs"] = "\n\nbogus\n";
  zasm::Result r = zasm::assemble(".include \"lib/defs.zs\"\nldi ANSWER\n", opt);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].file, "lib/more.zs");
  EXPECT_EQ(r.errors[0].line, 3);
  opt.files["lib/more.zs"] = "";
  r = must_assemble(".include \"lib/defs.zs\"\nldi ANSWER\n", opt);
  EXPECT_EQ(code_of(r), (std::vector<uint8_t>{0x21, 42, 0, 0, 0}));
  // Windows line ends and a byte order mark are read as plain lines.
  opt.files["crlf.zs"] = "\xEF\xBB\xBF.const B = 1\r\n.const C = 2\r\n";
  r = must_assemble(".include \"crlf.zs\"\nldi B + C\n", opt);
  EXPECT_EQ(code_of(r), (std::vector<uint8_t>{0x21, 3, 0, 0, 0}));
  opt.files["loop.zs"] = ".include \"loop.zs\"\n";
  r = zasm::assemble(".include \"loop.zs\"\n", opt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errors[0].message, "'loop.zs' includes itself");
}

TEST(Assembler, FlashImageIsErasedWithTheProjectAt0x40000) {
  const zasm::Result r = must_assemble("ret\n");
  const std::vector<uint8_t> flash = zasm::flash_image(r.image);
  ASSERT_EQ(flash.size(), 0x800000u);
  EXPECT_EQ(flash[0], 0xFF);
  // The last byte before the project and the first one after it are checked, so a copy that spills
  // over either end shows.
  EXPECT_EQ(flash[0x3FFFF], 0xFF);
  EXPECT_TRUE(std::equal(r.image.begin(), r.image.end(), flash.begin() + 0x40000));
  EXPECT_EQ(flash[0x40000 + r.image.size()], 0xFF);
}

}  // namespace
