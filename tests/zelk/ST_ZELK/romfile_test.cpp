// ROM files: a small ROM file table, symbol area and file data written into
// the application region of the flash mirror.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "tests/support/fresh_runtime.h"
#include "tests/support/syscall_fixture.h"
#include "tests/support/test_image.h"
#include "vm/loader.h"
#include "vm/object_defaults.h"
#include "zelk/OS_API/src/os_api_flash.h"
#include "zelk/ST_ZELK/syscalls_romfile.h"

using zelk::test::SyscallCall;

namespace {

// Addresses inside the application region. The table has 0x800 bytes before the names begin, and
// the names 0x1000 before the file data, so larger sets of files would overlap.
constexpr uint32_t SYM = 0x1000, HTML = 0x2000, TABLE = 0x800;

void put(uint32_t app_addr, const std::string& bytes) {
  std::memcpy(os_api_flash + FLASH_APP_BASE + app_addr, bytes.data(), bytes.size());
}

void put_u32(uint32_t app_addr, uint32_t v) {
  for (int i = 0; i < 4; ++i) os_api_flash[FLASH_APP_BASE + app_addr + i] = static_cast<uint8_t>(v >> (8 * i));
}

class Romfile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(os_api_flash + FLASH_APP_BASE, 0xFF, 0x10000);
    project.base_sym = SYM;
    project.base_html = HTML;
    project.romfile_table = TABLE;
    project.romfile_table_len = 0;
    zelk::test::fresh_runtime();
  }

  // Adds a file entry; returns the file's application address.
  uint32_t add(const std::string& name, const std::string& data, uint32_t declared_len = 0) {
    // An entry is three 32-bit numbers, 12 bytes in all: the name's offset from SYM, the data's
    // offset from HTML, and the length. romfile_table_len counts bytes, so it is also the offset
    // of the next entry.
    const uint32_t entry = TABLE + project.romfile_table_len;
    put(SYM + sym_used_, name + std::string(1, '\0'));
    put_u32(entry, sym_used_);
    put_u32(entry + 4, html_used_);
    put_u32(entry + 8, declared_len != 0 ? declared_len : static_cast<uint32_t>(data.size()));
    put(HTML + html_used_, data);
    project.romfile_table_len += 12;
    sym_used_ += static_cast<uint32_t>(name.size() + 1);
    const uint32_t addr = HTML + html_used_;
    html_used_ += static_cast<uint32_t>(data.size());
    return addr;
  }

  static void open(const std::string& name) {
    SyscallCall c;
    c.str(0, name);
    c.call("p2_sc_romfile_open");
  }
  static uint32_t get(const char* call) {
    SyscallCall c;
    const uint32_t v = c.var(0, 4, 0xAA);
    c.call(call);
    return SyscallCall::load(v, 4);
  }
  static std::string read(uint8_t want, uint8_t capacity = 255) {
    SyscallCall c;
    c.u8(0, want);
    const uint32_t s = c.str(1, "old", capacity);
    c.call("p2_sc_romfile_getdata");
    return SyscallCall::text(s);
  }
  static void set_pointer(const char* call, uint32_t v) {
    SyscallCall c;
    c.u32(0, v);
    c.call(call);
  }
  static uint32_t find(const char* call, uint32_t start, const std::string& what, uint16_t n) {
    SyscallCall c;
    c.u32(0, start);
    c.str(4, what);
    c.u16(8, n);
    // The result's address follows the start (4 bytes), the string (4) and the count (2), hence
    // offset 10.
    const uint32_t r = c.var(10, 4, 0xAA);
    c.call(call);
    // The plain find returns 16 bits. Loading four bytes would mix in the 0xAA filling above its
    // result.
    return SyscallCall::load(r, std::strcmp(call, "p2_sc_romfile_find") == 0 ? 2 : 4);
  }

  uint32_t sym_used_ = 0, html_used_ = 0;
};

TEST_F(Romfile, OpenMatchesWholeNamesIgnoringCase) {
  add("index", "short");
  const uint32_t addr = add("index.html", "<html>");
  add("INDEX.HTML", "second entry of that name");
  open("INDEX.HTML");
  // Length 6 is that of "<html>": the first of two entries with this name wins, and the shorter
  // "index" before it does not match.
  EXPECT_EQ(get("p2_sc_romfile_size_g"), 6u);
  EXPECT_EQ(get("p2_sc_romfile_offset_get"), addr);
  // The pointer counts from 1 in an open file; 0 means that no file is open.
  EXPECT_EQ(get("p2_sc_romfile_pointer32_g"), 1u);
  // A name that is one character short of an entry must not match it, so this open fails and
  // closes the file.
  open("index.htm");
  EXPECT_EQ(get("p2_sc_romfile_size_g"), 0u);
  EXPECT_EQ(get("p2_sc_romfile_pointer32_g"), 0u);
  EXPECT_EQ(get("p2_sc_romfile_offset_get"), addr) << "a failed open keeps the address";
  open("");
  EXPECT_EQ(get("p2_sc_romfile_size_g"), 0u);
  open("Index");
  EXPECT_EQ(get("p2_sc_romfile_size_g"), 5u);
  EXPECT_EQ(comp_case_ins('[', '{'), 1);  // not letters, though '[' + 32 is '{'
  EXPECT_EQ(comp_case_ins('q', 'Q'), 0);
}

TEST_F(Romfile, NothingOpenReadsZeroAndEmpty) {
  add("a", "data");
  EXPECT_EQ(get("p2_sc_romfile_size_g"), 0u);
  // The mask keeps the 16-bit result and drops the 0xAA filling above it.
  EXPECT_EQ(get("p2_sc_romfile_pointer_get") & 0xFFFF, 0u);
  EXPECT_EQ(read(10), "");
  set_pointer("p2_sc_romfile_pointer32_s", 5);
  EXPECT_EQ(get("p2_sc_romfile_pointer32_g"), 0u);
  EXPECT_EQ(find("p2_sc_romfile_find32", 0, "a", 1), 0u);
  project.romfile_table_len = 0;
  open("a");
  EXPECT_EQ(get("p2_sc_romfile_size_g"), 0u);
}

TEST_F(Romfile, SequentialReadAndPointer) {
  add("ten", "0123456789");
  open("ten");
  EXPECT_EQ(read(4), "0123");
  EXPECT_EQ(get("p2_sc_romfile_pointer32_g"), 5u);
  EXPECT_EQ(read(3, 2), "45") << "cut to the capacity";
  EXPECT_EQ(read(255), "6789");
  // After the last byte the pointer is the size plus one: 10 + 1 = 11. Setting it is limited to
  // the same range, so 0 becomes 1 and 1000 becomes 11.
  EXPECT_EQ(get("p2_sc_romfile_pointer32_g"), 11u);
  EXPECT_EQ(read(255), "");
  set_pointer("p2_sc_romfile_pointer_set", 0);
  EXPECT_EQ(get("p2_sc_romfile_pointer32_g"), 1u);
  set_pointer("p2_sc_romfile_pointer_set", 1000);
  EXPECT_EQ(get("p2_sc_romfile_pointer32_g"), 11u);
  set_pointer("p2_sc_romfile_pointer32_s", 10);
  EXPECT_EQ(read(5), "9");
}

TEST_F(Romfile, FindOccurrences) {
  add("f", "abcabc");
  open("f");
  // In "abcabc", "bc" is at 2 and 5, so starting at 3 the first one found is 5 and a third does
  // not exist. Start 0 means 1 and count 0 means the first occurrence. A start past the end, an
  // empty text and a text longer than what is left all give 0.
  struct Case {
    uint32_t start;
    const char* what;
    uint16_t n;
    uint32_t pos;
  } cases[] = {
      {0, "bc", 1, 2}, {0, "bc", 2, 5}, {3, "bc", 1, 5}, {0, "bc", 3, 0}, {6, "c", 1, 6},
      {0, "abcd", 1, 0}, {1, "abc", 0, 1}, {7, "c", 1, 0}, {0, "", 1, 0}, {2, "abcabc", 1, 0},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(find("p2_sc_romfile_find", tc.start, tc.what, tc.n), tc.pos) << tc.what << " from " << tc.start;
    EXPECT_EQ(find("p2_sc_romfile_find32", tc.start, tc.what, tc.n), tc.pos);
  }
  add("aaa", "aaa");
  open("aaa");
  // The next search position is one after the last match, so "aa" is found at 1 and 2 in "aaa".
  EXPECT_EQ(find("p2_sc_romfile_find32", 0, "aa", 2), 2u) << "occurrences overlap";
  EXPECT_EQ(get("p2_sc_romfile_pointer32_g"), 1u) << "searching leaves the pointer";
}

// Every start offset is examined once across the 256-byte windows, for
// string lengths from 1 to 255.
TEST_F(Romfile, FindAcrossWindowsMatchesNaiveSearch) {
  std::mt19937 rng(7);
  std::string data(3000, '\0');
  // Two letters give many repeated and partial matches for the short texts, which tests the
  // counting; the long ones test matches that cross a window's edge.
  for (auto& c : data) c = "ab"[rng() % 2];
  add("big", data);
  open("big");
  for (size_t k : {1u, 2u, 3u, 17u, 128u, 254u, 255u}) {
    const size_t at = rng() % (data.size() - k);
    // Taken from the data itself, so the text occurs in the file, though perhaps before start.
    const std::string what = data.substr(at, k);
    const uint32_t start = static_cast<uint32_t>(rng() % 300);
    for (uint16_t n : {1, 2, 7, 40}) {
      // Turns the position counted from 1 into an index; 0 and 1 both mean the first byte.
      size_t p = start == 0 ? 0 : start - 1;
      uint32_t expected = 0;
      // Stepping by one after each match makes the reference count overlapping occurrences too. If
      // there are fewer than n, expected stays 0.
      for (int seen = 0; (p = data.find(what, p)) != std::string::npos; ++p) {
        if (++seen == n) {
          expected = static_cast<uint32_t>(p + 1);
          break;
        }
      }
      EXPECT_EQ(find("p2_sc_romfile_find32", start, what, n), expected) << "k " << k << " n " << n;
    }
  }
}

TEST_F(Romfile, SixteenBitFindSaturates) {
  std::string data(70010, 'x');
  // Index 69999 is position 70000, which does not fit in 16 bits, so the plain find reports 65535.
  // Not found remains 0 in both calls.
  data.replace(69999, 3, "END");
  add("long", data);
  open("long");
  EXPECT_EQ(find("p2_sc_romfile_find", 0, "END", 1), 65535u);
  EXPECT_EQ(find("p2_sc_romfile_find32", 0, "END", 1), 70000u);
  EXPECT_EQ(find("p2_sc_romfile_find", 0, "END", 2), 0u);
}

// A table that declares a file running past the readable part of the image:
// reads give zero bytes there and a search stops at its end.
TEST_F(Romfile, FileBeyondTheImageIsReadSafely) {
  add("huge", "start", 0xFFFFFFF0u);
  open("huge");
  EXPECT_EQ(read(5), "start");
  EXPECT_EQ(find("p2_sc_romfile_find32", 0, "no such text", 1), 0u);
  // The value is below the declared length, so the pointer is accepted. In 32 bits, HTML plus this
  // offset wraps to about 0x1F00, where the mirror holds 0xFF; the expected zeros show that no
  // such wrapped address is read.
  set_pointer("p2_sc_romfile_pointer32_s", 0xFFFFFF00u);
  EXPECT_EQ(read(4), std::string(4, '\0'));
}

TEST_F(Romfile, VmStartClosesTheFile) {
  add("a", "data");
  open("a");
  romfile_proc2_defaults();
  EXPECT_EQ(get("p2_sc_romfile_size_g"), 0u);
  EXPECT_EQ(read(4), "");
}

// The table, names and data as the loader finds them in a real image.
TEST(RomfileImage, OpensFilesOfALoadedProject) {
  using namespace zelk::test;
  TestProject p;
  // The explicit lengths keep each name's terminating zero, which a plain literal would lose;
  // "logo.bmp" takes 9 bytes, so the second name starts there.
  const std::string names = std::string("logo.bmp\0", 9) + std::string("page.html\0", 10);
  p.symbols.assign(names.begin(), names.end());
  const std::string html = "BMdata<html>body</html>";
  p.html.assign(html.begin(), html.end());
  // Room for two entries is reserved before the first build, so filling them in later does not
  // move the other areas.
  p.romfiles.resize(24);
  ImageLayout layout;
  // This first build is made for its layout: the name offsets below depend on where the user
  // symbols end up. load_test_project() then gets the completed table.
  build_image(p, &layout);
  const uint32_t names_at = layout.user_symbols - layout.sym;
  const uint32_t entries[2][3] = {{names_at, 0, 6}, {names_at + 9, 6, 17}};
  for (int e = 0; e < 2; ++e) {
    for (int f = 0; f < 3; ++f) put_le(p.romfiles, 12 * e + 4 * f, entries[e][f], 4);
  }
  ASSERT_EQ(load_test_project(p, &layout), 0);
  SyscallCall c;
  c.str(0, "PAGE.HTML");
  c.call("p2_sc_romfile_open");
  EXPECT_EQ(romfile.r_fllen, 17u);
  // The second file starts after the six bytes of "BMdata".
  EXPECT_EQ(romfile.r_flofs, layout.html + 6);
  SyscallCall r;
  r.u8(0, 255);
  const uint32_t out = r.str(1, "", 255);
  r.call("p2_sc_romfile_getdata");
  EXPECT_EQ(SyscallCall::text(out), "<html>body</html>");
}

}  // namespace
