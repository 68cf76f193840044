// ROM files and HTML pages in images, structure descriptors, and the disassembler's round trip.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tools/zasm/zasm.h"

namespace {

// Little-endian read: EF BE AD DE gives 0xDEADBEEF. The top byte is cast first because a byte of
// 0x80 or more, shifted by 24, does not fit a signed int. There is no bounds check.
uint32_t u32(const std::vector<uint8_t>& b, uint32_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Fixes the build time at 2026-12-18 15:04:30 UTC, so the date in the image does not change from
// run to run.
zasm::Options fixed_date() {
  zasm::Options opt;
  opt.build_time = 1797606270;
  return opt;
}

struct RomFile {
  std::string name, data;
};

// The files of the file table, read the way the romfile object reads them.
std::vector<RomFile> files_of(const std::vector<uint8_t>& b) {
  std::vector<RomFile> out;
  // Header words 88 and 92 give the table's offset and its length in bytes; 80 and 72 give the
  // bases for names and for file data. An entry is three words: name offset, data offset and data
  // size. Names end with a zero byte. Nothing is checked against the image's size, so pass only
  // images that assembled without errors.
  const uint32_t table = u32(b, 88), len = u32(b, 92), sym = u32(b, 80), html = u32(b, 72);
  for (uint32_t i = 0; i < len; i += 12) {
    const char* name = reinterpret_cast<const char*>(&b[sym + u32(b, table + i)]);
    const uint32_t at = html + u32(b, table + i + 4);
    out.push_back({name, std::string(b.begin() + at, b.begin() + at + u32(b, table + i + 8))});
  }
  return out;
}

TEST(Files, RomFilesAndHtmlPagesWithCodeMarkers) {
  zasm::Options opt = fixed_date();
  opt.files["www/index.html"] = "<p>Hits: <?\n  sys p2_sc_sock_setdata(hits)\n?></p>\n<? call page_end ?>";
  opt.files["www/logo.png"] = std::string("\x89PNG\0\x01", 6);
  const zasm::Result r = zasm::assemble(R"(
.string hits, 8
        ret
page_end: ret
.file "logo.png", "www/logo.png"
.html "index.html", "www/index.html"
.file "note.txt"
        .byte "a~b", 0
.endfile
)", opt);
  ASSERT_TRUE(r.ok()) << r.error_text();
  const std::vector<RomFile> files = files_of(r.image);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "logo.png");
  EXPECT_EQ(files[0].data, std::string("\x89PNG\0\x01", 6));
  // The page's code comes after the program's: 2 bytes of it, then the
  // first block (10 + 2 + 1 bytes) at 2 and the second at 15.
  EXPECT_EQ(files[1].name, "index.html");
  EXPECT_EQ(files[1].data, "<p>Hits: ~000002</p>\n~00000F");
  EXPECT_EQ(files[2].data, std::string("a~b\0", 4));  // plain files may hold '~'
  // Header word 48 is the offset of the code. The first block takes 13 bytes from address 2, so
  // its ret is at 14. The second starts at 15 with a call whose operand is 1, the address of
  // page_end after the one-byte ret at 0.
  const uint32_t code = u32(r.image, 48);
  EXPECT_EQ(r.image[code + 2 + 12], 0x1F);  // each block ends with ret
  EXPECT_EQ(r.image[code + 15], 0x12);      // call page_end
  EXPECT_EQ(r.image[code + 16], 1);
}

TEST(Files, PageMistakesAreReportedInThePage) {
  struct Case {
    const char* page;
    int line;
    const char* message;
  } cases[] = {
      {"<p>\n~ tilde</p>", 2, "'~' outside a code block would be taken for a code marker (write &#126;)"},
      {"<p>\n<? ret\n", 2, "code block '<?' without '?>'"},
      {"<p>\n\n<?\n  bogus 1\n?>", 4, "unknown instruction 'bogus'"},
  };
  for (const Case& c : cases) {
    zasm::Options opt;
    opt.files["p.html"] = c.page;
    const zasm::Result r = zasm::assemble("ret\n.html \"p.html\", \"p.html\"\n", opt);
    ASSERT_FALSE(r.ok()) << c.page;
    EXPECT_EQ(r.errors[0].file, "p.html");
    EXPECT_EQ(r.errors[0].line, c.line) << c.page;
    EXPECT_EQ(r.errors[0].message, c.message);
  }
  zasm::Options opt;
  opt.files["p.txt"] = "x";
  const zasm::Result r = zasm::assemble(".html \"p.txt\", \"p.txt\"\n", opt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errors[0].message,
            "'p.txt': pages with code blocks need an .htm or .html name (the server runs code only in those)");
}

TEST(Files, DirectoriesAddEveryFileSortedByName) {
  zasm::Options opt = fixed_date();
  opt.files["site/index.html"] = "<b><? nop ?></b>";
  opt.files["site/img/logo.png"] = "PNG";
  opt.files["site/a \"q\".txt"] = "text";
  opt.files["other/x.txt"] = "not this";
  const zasm::Result r = zasm::assemble("ret\n.files \"site\"\n", opt);
  ASSERT_TRUE(r.ok()) << r.error_text();
  const std::vector<RomFile> files = files_of(r.image);
  // Names are relative to the directory and sorted, so img/ comes before index.html because 'm' is
  // less than 'n'. The page among them is compiled as with .html: its block follows the one-byte
  // ret, at address 1.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "a \"q\".txt");
  EXPECT_EQ(files[1].name, "img/logo.png");
  EXPECT_EQ(files[1].data, "PNG");
  EXPECT_EQ(files[2].name, "index.html");
  EXPECT_EQ(files[2].data, "<b>~000001</b>");
  EXPECT_EQ(zasm::assemble(".files \"none\"\n", opt).errors.at(0).message, "no files in 'none'");
  // A plain HTML file with a stray '~' is kept but warned about: the server
  // would read it as a marker.
  opt.files["t.html"] = "a ~ b";
  const zasm::Result w = zasm::assemble("ret\n.file \"t.html\", \"t.html\"\n", opt);
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(w.warnings.size(), 1u);
  EXPECT_EQ(w.warnings[0].line, 2);
}

TEST(Files, MarkersCarryTheCodePageAbove64KiB) {
  zasm::Options opt = fixed_date();
  opt.files["i.html"] = "<? nop ?><? nop ?>";
  const zasm::Result r = zasm::assemble("ret\n.space 0x1234F\n.html \"i.html\", \"i.html\"\n", opt);
  ASSERT_TRUE(r.ok()) << r.error_text();
  // The ret and 0x1234F bytes of space put the first block at 0x12350. A nop and the added ret
  // take two bytes, so the second is at 0x12352. The first two of the six digits hold the part
  // above 64 KiB.
  EXPECT_EQ(files_of(r.image)[0].data, "~012350~012352");
}

TEST(Files, XmlDeclarationsAreNotCodeBlocks) {
  zasm::Options opt = fixed_date();
  opt.files["i.html"] = "<?xml version=\"1.0\"?><p><? nop ?></p>";
  const zasm::Result r = zasm::assemble("ret\n.html \"i.html\", \"i.html\"\n", opt);
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(files_of(r.image)[0].data, "<?xml version=\"1.0\"?><p>~000001</p>");
}

TEST(Files, HtmlCodeNeverStartsAtAddressZero) {
  // A marker of page 0 and address 0 is passed over by the server, and
  // address 0 is the start-up code: with no program code of its own, the
  // image starts with a ret.
  zasm::Options opt = fixed_date();
  opt.files["i.html"] = "<? nop ?>";
  const zasm::Result r = zasm::assemble(".html \"i.html\", \"i.html\"\n", opt);
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(files_of(r.image)[0].data, "~000001");
  EXPECT_EQ(r.image[u32(r.image, 48)], 0x1F);
}

TEST(Descriptors, LayoutOfStructuresArraysAndNesting) {
  const zasm::Result r = zasm::assemble(R"(
.struct rec
  u8
  string 5
  u16
.endstruct
.array vec, 10, u32
.struct both
  object rec
  object vec
.endstruct
.object v, both
        ret
)", fixed_date());
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r.symbols.at("rec").size, 12u);  // 2 + 1 + 7 + 2
  EXPECT_EQ(r.symbols.at("vec").size, 42u);  // 2 + 10 x 4
  EXPECT_EQ(r.symbols.at("both").size, 56u);
  EXPECT_EQ(r.symbols.at("v").size, 56u);
  const uint32_t rd = u32(r.image, 64);
  // A descriptor is a run of 5-byte entries: a type byte, a 16-bit value and a 16-bit size. The
  // value is the number of members for a structure, the number of elements for an array and the
  // capacity for a string. In an entry for a nested object it is the address of that object's own
  // descriptor, so both refers to rec at 0 and vec at 20.
  const std::vector<uint8_t> expected = {
      5, 3, 0, 12, 0,  0, 0, 0, 1, 0,  3, 5, 0, 7, 0,  1, 0, 0, 2, 0,  // rec at 0
      4, 10, 0, 42, 0, 2, 0, 0, 4, 0,                                 // vec at 20
      5, 2, 0, 56, 0,  5, 0, 0, 12, 0, 4, 20, 0, 42, 0,               // both at 30
  };
  EXPECT_EQ(std::vector<uint8_t>(r.image.begin() + rd, r.image.begin() + rd + expected.size()), expected);
  EXPECT_EQ(r["both"], 30);
}

// Assembling, disassembling and assembling again gives the same bytes.
TEST(Disassembler, RoundTripIsByteExact) {
  zasm::Options opt = fixed_date();
  opt.files["index.html"] = "<html>&#126; <? sys p2_sc_sock_setdata(s) ?> end</html>";
  opt.files["blob.bin"] = std::string("\0\xFF\x7E\x01\x02\x03\x04\x05\x06\x07\x08", 11);
  const std::string source = R"(
.project "round trip"
.project_id "00000000-1111-2222-3333-444444444444"
.debug
.stack 20
.locals 7
.string s, 30
.var n, 4
.var w, 2
.var pa, 4
.struct rec
  u8
  string 3
.endstruct
.object o, rec
.event on_sys_timer, timer
.event on_sock_event, timer, w
.event on_pppoe_disconnected, last
start:  init_strings
        strset s, "text with \"quotes\"\n"
        sys p2_sc_initobj(&o, u16 rec)
        sys p2_sc_sys_debugprint(s)
        sys p2_sc_memcpy(u32 pa, &n, 4)
        ret
timer:  lda.32 n
        ldb.32 #1
        add
        sta.32 n
        lda.fs 0x34, [w]
        bfins 0x21
        sys8 17
        sys16 100
        lda.u16 #3
        ldb.u16 #7      ; a load into B ends the set-up
        sta.16 8
        sys8 18
        cmp
        jlt timer
        call last
        ret
        .byte 0xC0, 0x2E, 0x90   ; bytes that are no instruction
last:   ret
.rdata
        .u32 0xDEADBEEF
        .vstr "abc", 6
.file "blob.bin", "blob.bin"
.html "index.html", "index.html"
)";
  const zasm::Result first = zasm::assemble(source, opt);
  ASSERT_TRUE(first.ok()) << first.error_text();
  const std::string text = zasm::disassemble(first.image);
  const zasm::Result second = zasm::assemble(text, {});
  ASSERT_TRUE(second.ok()) << second.error_text() << text;
  EXPECT_EQ(first.image, second.image) << text;
  EXPECT_NE(text.find("timer"), std::string::npos);  // the event table is summarised
  EXPECT_NE(text.find("sys16 p2_sc_sys_debugprint"), std::string::npos);

  // With the symbol table (as zelk-as prints it and zelk-dis reads it) the
  // source names labels, variables and constant data, and still assembles
  // to the same bytes.
  const auto symbols = zasm::parse_symbol_table(zasm::symbol_table_text(first.symbols));
  ASSERT_EQ(symbols.size(), first.symbols.size());
  zasm::DisassembleOptions named;
  named.symbols = &symbols;
  const std::string named_text = zasm::disassemble(first.image, named);
  const zasm::Result third = zasm::assemble(named_text, {});
  ASSERT_TRUE(third.ok()) << third.error_text() << named_text;
  EXPECT_EQ(first.image, third.image) << named_text;
  for (const char* part : {"\ntimer:\n", "lda.32 n ", "sta.32 n ", "lda.fs 0x34, [w]", "jlt timer", "call last",
                           ".event on_sock_event, timer, ", "\nrec:\n", "sta.32 s + 4",
                           // system calls show the arguments set up for them
                           "p2_sc_initobj(&o, 0)", "p2_sc_sys_debugprint(&s)", "p2_sc_memcpy(u32 pa, &n, 4)",
                           "p2_sc_memcpy(?, ?, ?)"})
    EXPECT_NE(named_text.find(part), std::string::npos) << part << "\n" << named_text;
}

// Header text fields keep bytes after a zero byte (images from elsewhere):
// the disassembly writes them out and assembles back to the same image.
TEST(Disassembler, HeaderFieldsWithZeroBytesRoundTrip) {
  const zasm::Result first = zasm::assemble(".project \"ab\\x00cd\"\n.project_id \"\\x00x\"\nret\n", fixed_date());
  ASSERT_TRUE(first.ok()) << first.error_text();
  ASSERT_EQ(first.warnings.size(), 2u);
  EXPECT_EQ(first.warnings[0].message, "the project name holds a zero byte: the runtime reads it up to there");
  const std::string text = zasm::disassemble(first.image);
  EXPECT_NE(text.find(".project \"ab\\x00cd\""), std::string::npos) << text;
  const zasm::Result second = zasm::assemble(text, {});
  ASSERT_TRUE(second.ok()) << second.error_text();
  EXPECT_EQ(first.image, second.image);
}

// Every opcode byte, valid or not, decodes to source that encodes it again.
TEST(Disassembler, EveryOpcodeByteRoundTrips) {
  std::string source = ".stack 0\n";
  // The five zeros after each byte give it operands to decode; zeros that an opcode does not use
  // are decoded in their turn.
  for (int b = 0; b < 256; ++b) source += ".byte " + std::to_string(b) + ", 0, 0, 0, 0, 0\n";
  const zasm::Result first = zasm::assemble(source, fixed_date());
  ASSERT_TRUE(first.ok()) << first.error_text();
  const std::string text = zasm::disassemble(first.image);
  const zasm::Result second = zasm::assemble(text, {});
  ASSERT_TRUE(second.ok()) << second.error_text();
  EXPECT_EQ(first.image, second.image);
  // Canonical forms are decoded as instructions, not left as bytes.
  for (const char* insn : {"lda.u8 [0x0]", "ldb.32 #0x0", "sta.16 [0x0]", "ldb.fs 0x00, [0x0]", "sys16 p2_sc_fd_copyfirmware",
                           "bfins 0x00", "jf2 L", "mods"})
    EXPECT_NE(text.find(insn), std::string::npos) << insn;
}

TEST(Disassembler, DamagedImagesGiveAReportNotACrash) {
  const zasm::Result r = zasm::assemble("ret\n", fixed_date());
  ASSERT_TRUE(r.ok());
  std::vector<uint8_t> bad = r.image;
  bad[200] ^= 1;
  EXPECT_NE(zasm::disassemble(bad).find("checksum BAD"), std::string::npos);
  // Offsets pointing far outside the image.
  for (uint32_t field : {48u, 64u, 72u, 80u, 88u, 92u, 96u, 112u}) {
    std::vector<uint8_t> b = r.image;
    // Byte 3 is the most significant, so the field becomes at least 0x7F000000, about 2 GiB, far
    // past the end of this small image.
    b[field + 3] = 0x7F;
    EXPECT_FALSE(zasm::disassemble(b).empty());
  }
  EXPECT_NE(zasm::disassemble(std::vector<uint8_t>(10, 0)).find("not a project image"), std::string::npos);
  // Random damage and truncation of an image with every table in use: the
  // disassembler reads only inside the image and its text always assembles
  // or gives errors.
  zasm::Options opt = fixed_date();
  opt.files["p.html"] = "<? nop ?>x";
  opt.files["f"] = "abc";
  const zasm::Result full = zasm::assemble(
      ".string s, 4\n.var v, 2\n.event on_sys_timer, t\nt: init_strings\nsys p2_sc_str(v, s)\njmp t\n"
      ".file \"f\", \"f\"\n.html \"p.html\", \"p.html\"\n.rdata\n.u32 1, 2, 3\n",
      opt);
  ASSERT_TRUE(full.ok()) << full.error_text();
  // The fixed seed repeats the same damage in every run, so a failure can be reproduced. Each
  // round overwrites one to eight bytes and cuts about one image in four to a random length, which
  // may be 0. Nothing is asserted about the text: the test fails by crashing, hanging or throwing.
  std::mt19937 rng(1);
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> b = full.image;
    for (int k = 1 + rng() % 8; k > 0; --k) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    if (rng() % 4 == 0) b.resize(rng() % b.size());
    (void)zasm::assemble(zasm::disassemble(b), {});
  }
}

}  // namespace
