// The fd object through its system calls, laid out as the application's
// code lays them out, on an in-memory backing file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/fd_mem_disk.h"
#include "tests/support/syscall_fixture.h"
#include "vm/loader.h"
#include "zelk/OS_API/src/os_api_fd.h"

namespace {

using zelk::test::MemDisk;
using zelk::test::SyscallCall;

// Each helper builds one system call: parameters go to fixed byte offsets without padding, the
// call runs by name, and the result variable is read back. A u8 takes one byte, a u16 two, and a
// u32, a text or a result variable four. Statuses the tests meet: 0 done, 4 bad name or sector
// number, 5 name taken, 8 not mounted, 9 no such file, 10 no file open, 11 open on another number,
// 15 transaction refused, 16 no flash space.
class FdSyscallsTest : public ::testing::Test {
 protected:
  // Formatting leaves the disk unmounted, so the mount has to follow. The tests start with 200
  // sectors, room for 16 files and no journal.
  void SetUp() override {
    ASSERT_EQ(format(200, 16), 0);
    ASSERT_EQ(status0("p2_sc_fd_mount"), 0);
  }

  // A property getter's value, `size` bytes wide.
  static uint32_t prop(const char* name, uint32_t size = 1) {
    SyscallCall c;
    // The variable is four bytes filled with 0xAA, and only `size` of them are read. A size above
    // the property's width would bring the fill into the value; a smaller one would cut it.
    const uint32_t v = c.var(0, 4, 0xAA);
    c.call(name);
    return SyscallCall::load(v, size);
  }
  static void set(const char* name, uint32_t v) {
    SyscallCall c;
    c.u32(0, v);
    c.call(name);
  }
  // A method whose only parameter is its u8 result at offset 0.
  static uint8_t status0(const char* name) {
    SyscallCall c;
    // The fill makes a call that stores no result return 0xAA, which no test takes for a status.
    const uint32_t r = c.var(0, 1, 0xAA);
    c.call(name);
    return static_cast<uint8_t>(SyscallCall::load(r, 1));
  }
  static uint8_t format(uint16_t total, uint8_t files) {
    SyscallCall c;
    c.u16(0, total);
    c.u8(2, files);
    const uint32_t r = c.var(3, 1, 0xAA);
    c.call("p2_sc_fd_format");
    return static_cast<uint8_t>(SyscallCall::load(r, 1));
  }
  // The journal size sits at offset 3 and moves the result to 4, which is why format() cannot be
  // reused.
  static uint8_t formatj(uint16_t total, uint8_t files, uint8_t journal) {
    SyscallCall c;
    c.u16(0, total);
    c.u8(2, files);
    c.u8(3, journal);
    const uint32_t r = c.var(4, 1, 0xAA);
    c.call("p2_sc_fd_formatj");
    return static_cast<uint8_t>(SyscallCall::load(r, 1));
  }
  // (text) -> u8 result at 4: create, open, delete, setdata.
  static uint8_t with_text(const char* name, const std::string& text) {
    SyscallCall c;
    c.str(0, text);
    const uint32_t r = c.var(4, 1, 0xAA);
    c.call(name);
    return static_cast<uint8_t>(SyscallCall::load(r, 1));
  }
  static uint8_t two_texts(const char* name, const std::string& a, const std::string& b) {
    SyscallCall c;
    c.str(0, a);
    c.str(4, b);
    const uint32_t r = c.var(8, 1, 0xAA);
    c.call(name);
    return static_cast<uint8_t>(SyscallCall::load(r, 1));
  }
  // (u32) -> u8 result at 4: setpointer, setfilesize, cutfromtop.
  static uint8_t with_u32(const char* name, uint32_t v) {
    SyscallCall c;
    c.u32(0, v);
    const uint32_t r = c.var(4, 1, 0xAA);
    c.call(name);
    return static_cast<uint8_t>(SyscallCall::load(r, 1));
  }
  // The capacity is that of the receiving string; a small one shows how a call cuts its text.
  static std::string getdata(uint8_t count, uint8_t capacity = 255) {
    SyscallCall c;
    c.u8(0, count);
    const uint32_t s = c.str(1, "", capacity);
    c.call("p2_sc_fd_getdata");
    return SyscallCall::text(s);
  }
  static std::string text_result(const char* name, const std::string& arg, uint8_t capacity = 255) {
    SyscallCall c;
    c.str(0, arg);
    const uint32_t s = c.str(4, "", capacity);
    c.call(name);
    return SyscallCall::text(s);
  }
  static std::string next_dir_member(uint8_t capacity = 255) {
    SyscallCall c;
    const uint32_t s = c.str(0, "", capacity);
    c.call("p2_sc_fd_getnextdirmember");
    return SyscallCall::text(s);
  }
  // Positions count from 1, and the result 0 means not found. Direction 0 goes forwards and 1
  // backwards, increment is the distance between compared positions, and occurrence picks the n-th
  // hit. Modes 0 to 5 are equal, not equal, greater, greater or equal, less, less or equal.
  static uint32_t find(uint32_t from, const std::string& text, uint16_t occurrence, uint8_t direction,
                       uint16_t increment, uint8_t mode) {
    SyscallCall c;
    c.u32(0, from);
    c.str(4, text);
    c.u16(8, occurrence);
    c.u8(10, direction);
    c.u16(11, increment);
    c.u8(13, mode);
    const uint32_t r = c.var(14, 4, 0xAA);
    c.call("p2_sc_fd_findinfile");
    return SyscallCall::load(r, 4);
  }
  static uint8_t sector_call(const char* name, uint16_t s) {
    SyscallCall c;
    c.u16(0, s);
    const uint32_t r = c.var(2, 1, 0xAA);
    c.call(name);
    return static_cast<uint8_t>(SyscallCall::load(r, 1));
  }
  // Offsets into the buffer count from 0, unlike file positions.
  static std::string getbuffer(uint16_t offset, uint16_t length, uint8_t capacity = 255) {
    SyscallCall c;
    c.u16(0, offset);
    c.u16(2, length);
    const uint32_t s = c.str(4, "", capacity);
    c.call("p2_sc_fd_getbuffer");
    return SyscallCall::text(s);
  }
  // Returns the number of bytes stored, which is less than the text's length when the buffer ends
  // first.
  static uint16_t setbuffer(uint16_t offset, const std::string& text) {
    SyscallCall c;
    c.u16(0, offset);
    c.str(2, text);
    const uint32_t r = c.var(6, 2, 0xAA);
    c.call("p2_sc_fd_setbuffer");
    return static_cast<uint16_t>(SyscallCall::load(r, 2));
  }
  // A new file holding `content`, open on the selected number.
  static void make(const std::string& name, const std::string& content) {
    ASSERT_EQ(with_text("p2_sc_fd_create", name), 0);
    ASSERT_EQ(with_text("p2_sc_fd_open", name), 0);
    // Written in pieces of up to 255 bytes, the largest string capacity used here. Empty content
    // makes no setdata call at all. A failing ASSERT leaves only this helper, and the calling test
    // goes on.
    for (size_t at = 0; at < content.size(); at += 255)
      ASSERT_EQ(with_text("p2_sc_fd_setdata", content.substr(at, 255)), 0);
  }

  // Built before SetUp() runs, so the first format already finds its backing file.
  MemDisk disk_;
};

TEST_F(FdSyscallsTest, DiskProperties) {
  EXPECT_EQ(prop("p2_sc_fd_ready_g"), 1u);
  EXPECT_EQ(prop("p2_sc_fd_capacity_g", 2), 174u);
  EXPECT_EQ(prop("p2_sc_fd_totalsize_g", 2), 200u);
  EXPECT_EQ(prop("p2_sc_fd_numservicesectors_g"), 26u);
  EXPECT_EQ(prop("p2_sc_fd_availableflashspace_g", 2), 4096u);
  EXPECT_EQ(prop("p2_sc_fd_maxstoredfiles_g"), 16u);
  EXPECT_EQ(prop("p2_sc_fd_maxopenedfiles_g"), 8u);
  EXPECT_EQ(prop("p2_sc_fd_freespace_g", 2), 174u);
  EXPECT_EQ(prop("p2_sc_fd_transactioncaprem_g"), 0u);
  EXPECT_EQ(status0("p2_sc_fd_transactionstart"), 15);
  EXPECT_EQ(prop("p2_sc_fd_laststatus_g"), 15u);
  EXPECT_EQ(status0("p2_sc_fd_checksum"), 0);

  set("p2_sc_fd_leveling_s", 9);
  EXPECT_EQ(prop("p2_sc_fd_leveling_g"), 1u);
  set("p2_sc_fd_leveling_s", 0);
  EXPECT_EQ(prop("p2_sc_fd_leveling_g"), 0u);

  ASSERT_EQ(formatj(300, 16, 20), 0);
  EXPECT_EQ(prop("p2_sc_fd_ready_g"), 0u) << "a format leaves the disk unmounted";
  EXPECT_EQ(prop("p2_sc_fd_capacity_g", 2), 0u);
  EXPECT_EQ(prop("p2_sc_fd_freespace_g", 2), 0u);
  EXPECT_EQ(prop("p2_sc_fd_laststatus_g"), 8u);
  ASSERT_EQ(status0("p2_sc_fd_mount"), 0);
  EXPECT_EQ(prop("p2_sc_fd_transactioncaprem_g"), 16u);
  ASSERT_EQ(status0("p2_sc_fd_transactionstart"), 0);
  EXPECT_EQ(prop("p2_sc_fd_transactionstarted_g"), 1u);
  make("t", "abc");
  EXPECT_LT(prop("p2_sc_fd_transactioncaprem_g"), 16u);
  // A raw write goes around the open transaction: to the sector itself (in
  // the host's shadow), taking no journal slot.
  const uint32_t left = prop("p2_sc_fd_transactioncaprem_g");
  ASSERT_EQ(setbuffer(0, "raw"), 3u);
  EXPECT_EQ(sector_call("p2_sc_fd_setsector", 3000), 0);
  ASSERT_TRUE(disk_.shadow.has_value());
  EXPECT_EQ((*disk_.shadow)[(4095 - 3000) * FD_SECT_SIZE], 'r');
  EXPECT_EQ(prop("p2_sc_fd_transactioncaprem_g"), left);
  ASSERT_EQ(status0("p2_sc_fd_transactioncommit"), 0);
  EXPECT_EQ(prop("p2_sc_fd_transactionstarted_g"), 0u);
  ASSERT_EQ(status0("p2_sc_fd_mount"), 0);
  ASSERT_EQ(with_text("p2_sc_fd_open", "t"), 0);
  EXPECT_EQ(getdata(10), "abc");
}

TEST_F(FdSyscallsTest, NamesAttributesAndDirectory) {
  // Leading blanks are skipped, the name ends at the next blank, and the rest, here "ro", is the
  // attribute text.
  EXPECT_EQ(with_text("p2_sc_fd_create", "  Log.txt ro"), 0);
  EXPECT_EQ(with_text("p2_sc_fd_create", "log.TXT"), 5) << "names ignore letter case";
  EXPECT_EQ(with_text("p2_sc_fd_create", "   "), 4);
  // A bad name is a parameter error and leaves the disk error at 0.
  EXPECT_EQ(prop("p2_sc_fd_errordata_g"), 0u);
  EXPECT_EQ(with_text("p2_sc_fd_create", "second"), 0);
  EXPECT_EQ(text_result("p2_sc_fd_getattributes", "LOG.TXT"), "ro");
  EXPECT_EQ(text_result("p2_sc_fd_getattributes", "log.txt", 1), "r") << "cut to the capacity";
  EXPECT_EQ(two_texts("p2_sc_fd_setattributes", "log.txt", "rw hidden"), 0);
  EXPECT_EQ(text_result("p2_sc_fd_getattributes", "log.txt"), "rw hidden");
  EXPECT_EQ(two_texts("p2_sc_fd_setattributes", "nope", "x"), 9);

  // The new name also ends at its first blank; what follows does not become the attributes.
  EXPECT_EQ(two_texts("p2_sc_fd_rename", "log.txt", "b.txt ignored"), 0);
  EXPECT_EQ(text_result("p2_sc_fd_getattributes", "b.txt"), "rw hidden") << "attributes move along";
  // Letter case is ignored here too, so SECOND collides with the file "second".
  EXPECT_EQ(two_texts("p2_sc_fd_rename", "b.txt", "SECOND"), 5);
  EXPECT_EQ(two_texts("p2_sc_fd_rename", "b.txt", " "), 4);
  EXPECT_EQ(two_texts("p2_sc_fd_rename", "gone", "c"), 9);

  const std::string long_name(70, 'n');
  EXPECT_EQ(with_text("p2_sc_fd_create", long_name), 0);
  // The 70 characters were cut when the file was created, so the first 56 find it. The calls below
  // pass all 70 and reach the same file, as their argument is cut alike.
  EXPECT_EQ(with_text("p2_sc_fd_open", long_name.substr(0, 56)), 0) << "names are cut to 56";
  // Returns 0 although nothing is kept: a name of 56 characters leaves no space for the text.
  EXPECT_EQ(two_texts("p2_sc_fd_setattributes", long_name, "x"), 0);
  EXPECT_EQ(text_result("p2_sc_fd_getattributes", long_name), "") << "no room for attributes";

  EXPECT_EQ(status0("p2_sc_fd_getnumfiles"), 3);
  SyscallCall().call("p2_sc_fd_resetdirpointer");
  std::vector<std::string> names;
  // An empty name marks the end of the directory, so it can end the loop.
  for (std::string n; !(n = next_dir_member()).empty();) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "second", long_name.substr(0, 56)}));
  EXPECT_EQ(next_dir_member(), "") << "stays at the end";
  SyscallCall().call("p2_sc_fd_resetdirpointer");
  EXPECT_EQ(next_dir_member(3), "b.t");
}

TEST_F(FdSyscallsTest, ReadWriteAndPointer) {
  make("f", "hello world");
  EXPECT_EQ(prop("p2_sc_fd_filesize_g", 4), 11u);
  // The pointer is the position of the next byte, counted from 1. After the last of 11 bytes it is
  // 12, and in an empty file it is 0.
  EXPECT_EQ(prop("p2_sc_fd_pointer_g", 4), 12u);
  EXPECT_EQ(getdata(5), "") << "at the end: nothing, status 0";
  EXPECT_EQ(prop("p2_sc_fd_laststatus_g"), 0u);
  EXPECT_EQ(with_u32("p2_sc_fd_setpointer", 0), 0);
  EXPECT_EQ(prop("p2_sc_fd_pointer_g", 4), 1u);
  EXPECT_EQ(getdata(5), "hello");
  // The pointer moves only by what was delivered: three bytes fit, and the next read goes on with
  // "rld".
  EXPECT_EQ(getdata(200, 3), " wo") << "cut to the capacity";
  EXPECT_EQ(getdata(200), "rld");
  // Out-of-range positions are clamped and still return 0: 0 becomes 1, and 1000 becomes size + 1
  // = 12.
  EXPECT_EQ(with_u32("p2_sc_fd_setpointer", 1000), 0);
  EXPECT_EQ(prop("p2_sc_fd_pointer_g", 4), 12u);
  // Position 7 is the 'w'. Writing inside the file replaces bytes and leaves the length at 11.
  ASSERT_EQ(with_u32("p2_sc_fd_setpointer", 7), 0);
  EXPECT_EQ(with_text("p2_sc_fd_setdata", "W"), 0);
  ASSERT_EQ(with_u32("p2_sc_fd_setpointer", 1), 0);
  EXPECT_EQ(getdata(255), "hello World");

  // Sector boundaries: 256 bytes fill one sector, the 257th takes another.
  const uint32_t free_before = prop("p2_sc_fd_freespace_g", 2);
  make("g", std::string(256, 'a'));
  EXPECT_EQ(prop("p2_sc_fd_freespace_g", 2), free_before - 1);
  EXPECT_EQ(prop("p2_sc_fd_filesize_g", 4), 256u);
  EXPECT_EQ(prop("p2_sc_fd_sector_g", 4), prop("p2_sc_fd_sector_g", 4));
  ASSERT_EQ(with_text("p2_sc_fd_setdata", "b"), 0);
  EXPECT_EQ(prop("p2_sc_fd_freespace_g", 2), free_before - 2);
  ASSERT_EQ(with_u32("p2_sc_fd_setpointer", 250), 0);
  // Positions 250 to 256 are the last seven 'a' of the first sector, and 257 is the 'b' in the
  // second: one read crosses the boundary.
  EXPECT_EQ(getdata(255), "aaaaaaab");
  ASSERT_EQ(with_u32("p2_sc_fd_setpointer", 257), 0);
  EXPECT_EQ(getdata(1), "b");

  make("empty", "");
  EXPECT_EQ(prop("p2_sc_fd_pointer_g", 4), 0u);
  EXPECT_EQ(getdata(10), "");
  // An empty file has no position to move to: the call succeeds and the pointer stays 0.
  EXPECT_EQ(with_u32("p2_sc_fd_setpointer", 5), 0);
  EXPECT_EQ(prop("p2_sc_fd_pointer_g", 4), 0u);

  // What the data cache held reaches the disk on close.
  set("p2_sc_fd_filenum_s", 1);
  ASSERT_EQ(with_text("p2_sc_fd_open", "f"), 0);
  // A newly opened file that has data starts at position 1, so the 'J' replaces the 'h'.
  ASSERT_EQ(with_text("p2_sc_fd_setdata", "J"), 0);
  ASSERT_EQ(status0("p2_sc_fd_close"), 0);
  ASSERT_EQ(status0("p2_sc_fd_mount"), 0);
  ASSERT_EQ(with_text("p2_sc_fd_open", "f"), 0);
  EXPECT_EQ(getdata(255), "Jello World");
}

TEST_F(FdSyscallsTest, ShorteningAtEitherEnd) {
  std::string content;
  for (int i = 0; i < 600; ++i) content += static_cast<char>('A' + i % 26);
  make("f", content);
  const uint32_t free_with_file = prop("p2_sc_fd_freespace_g", 2);
  EXPECT_EQ(with_u32("p2_sc_fd_setfilesize", 10000), 0);
  EXPECT_EQ(prop("p2_sc_fd_filesize_g", 4), 600u) << "a file never grows this way";
  // Cuts whole sectors from the start: 600 - 256 = 344 bytes remain and one sector is freed.
  EXPECT_EQ(with_u32("p2_sc_fd_cutfromtop", 1), 0);
  EXPECT_EQ(prop("p2_sc_fd_filesize_g", 4), 344u);
  EXPECT_EQ(prop("p2_sc_fd_pointer_g", 4), 1u);
  EXPECT_EQ(prop("p2_sc_fd_freespace_g", 2), free_with_file + 1);
  // Read in a statement of its own, because the order of two calls within one expression is not
  // fixed.
  const std::string head = getdata(255);
  EXPECT_EQ(head + getdata(255), content.substr(256));

  EXPECT_EQ(with_u32("p2_sc_fd_setfilesize", 300), 0);
  // Reading all 344 bytes had left the pointer at 345; the shorter file pulls it back to its new
  // end, 301.
  EXPECT_EQ(prop("p2_sc_fd_pointer_g", 4), 301u);
  EXPECT_EQ(with_u32("p2_sc_fd_setfilesize", 0), 0);
  EXPECT_EQ(prop("p2_sc_fd_filesize_g", 4), 0u);
  EXPECT_EQ(prop("p2_sc_fd_pointer_g", 4), 0u);
  // The file took three sectors (256 + 256 + 88 bytes). The cut freed one and the truncation
  // another.
  EXPECT_EQ(prop("p2_sc_fd_freespace_g", 2), free_with_file + 2) << "one sector stays with the file";

  make("g", content);
  // Asking for more sectors than the file has empties it, and it stays open for writing.
  EXPECT_EQ(with_u32("p2_sc_fd_cutfromtop", 99), 0);
  EXPECT_EQ(prop("p2_sc_fd_filesize_g", 4), 0u);
  EXPECT_EQ(with_text("p2_sc_fd_setdata", "new"), 0);
  ASSERT_EQ(with_u32("p2_sc_fd_setpointer", 1), 0);
  EXPECT_EQ(getdata(255), "new");
}

TEST_F(FdSyscallsTest, FindInFile) {
  make("f", std::string(300, '.') + "abcabc" + std::string(300, '.'));
  // The file is 606 bytes: dots at 1 to 300, "abc" at 301 and 304, dots from 307. With "abc", mode
  // 1 and increment 3 from 301, the positions 301 and 304 are equal and so no hits, and 307 is the
  // first. From 5000 backwards the start becomes 607, where nothing can match, and one step of 100
  // leads to 507.
  struct Case {
    uint32_t from;
    const char* text;
    uint16_t occurrence;
    uint8_t direction;
    uint16_t increment;
    uint8_t mode;
    uint32_t expected;
  } cases[] = {
      {1, "abc", 1, 0, 1, 0, 301},
      {1, "abc", 2, 0, 1, 0, 304},
      {1, "abc", 3, 0, 1, 0, 0},
      {606, "abc", 1, 1, 1, 0, 304},  // backwards
      {606, "abc", 2, 1, 1, 0, 301},
      {301, "abc", 1, 0, 3, 1, 307},  // not equal: the exact matches do not count
      {301, "abc", 1, 0, 1, 1, 302},
      {1, ".", 1, 0, 1, 2, 301},      // greater
      {301, "b", 1, 0, 1, 4, 301},    // less
      {301, "b", 2, 0, 1, 3, 303},    // greater or equal: 'b', then 'c'
      {302, "b", 1, 0, 1, 5, 302},    // less or equal
      {1, "abc", 1, 0, 1, 9, 0},      // no such mode
      {1, "", 1, 0, 1, 0, 0},
      {255, "..ab", 1, 0, 1, 0, 299},  // across the sector boundary
      {5000, ".", 1, 1, 100, 0, 507},  // from is cut to size + 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " '" << c.text << "' mode " << int(c.mode));
    EXPECT_EQ(find(c.from, c.text, c.occurrence, c.direction, c.increment, c.mode), c.expected);
  }
  EXPECT_EQ(prop("p2_sc_fd_pointer_g", 4), 607u) << "the search leaves the pointer";
}

TEST_F(FdSyscallsTest, FileNumbersAndOpenFiles) {
  make("a", "1");
  EXPECT_EQ(with_text("p2_sc_fd_open", "a"), 0) << "reopening on the same number";
  set("p2_sc_fd_filenum_s", 200);
  // Numbers run from 0 to 7, and a larger one selects the last.
  EXPECT_EQ(prop("p2_sc_fd_filenum_g"), 7u);
  EXPECT_EQ(with_text("p2_sc_fd_open", "a"), 11);
  EXPECT_EQ(prop("p2_sc_fd_fileopened_g"), 0u);
  EXPECT_EQ(with_text("p2_sc_fd_setdata", "x"), 10);
  EXPECT_EQ(getdata(1), "");
  // getdata returns only a text, so an empty result is told apart from the end of the file by the
  // last status.
  EXPECT_EQ(prop("p2_sc_fd_laststatus_g"), 10u);
  EXPECT_EQ(with_text("p2_sc_fd_open", "missing"), 9);

  set("p2_sc_fd_filenum_s", 3);
  ASSERT_EQ(with_text("p2_sc_fd_create", "b"), 0);
  ASSERT_EQ(with_text("p2_sc_fd_open", "b"), 0);
  // The file is open on number 0 while number 3 is selected.
  EXPECT_EQ(with_text("p2_sc_fd_delete", "a"), 0);
  set("p2_sc_fd_filenum_s", 0);
  EXPECT_EQ(prop("p2_sc_fd_fileopened_g"), 0u) << "delete closes the file on every number";
  set("p2_sc_fd_filenum_s", 3);
  // The other file, open on number 3, is not touched by the deletion.
  EXPECT_EQ(prop("p2_sc_fd_fileopened_g"), 1u);
  EXPECT_EQ(with_text("p2_sc_fd_delete", "a"), 9);
  EXPECT_EQ(status0("p2_sc_fd_getnumfiles"), 1);
}

TEST_F(FdSyscallsTest, RawSectorsAndBuffers) {
  set("p2_sc_fd_buffernum_s", 5);
  EXPECT_EQ(prop("p2_sc_fd_buffernum_g"), 1u);
  set("p2_sc_fd_buffernum_s", 0);
  EXPECT_EQ(setbuffer(0, "raw"), 3u);
  // Only bytes 262 and 263 are left in the 264-byte buffer, so "ta" is stored and 2 returned.
  EXPECT_EQ(setbuffer(262, "tail"), 2u) << "cut at byte 264";
  EXPECT_EQ(getbuffer(262, 10), "ta");
  EXPECT_EQ(getbuffer(300, 10), "");
  EXPECT_EQ(getbuffer(0, 300, 2), "ra");

  // Outside the disk's area the disk stays mounted; inside it is unmounted.
  EXPECT_EQ(sector_call("p2_sc_fd_setsector", 3000), 0);
  EXPECT_EQ(disk_.logical(3000)[0], 'r');
  EXPECT_EQ(prop("p2_sc_fd_ready_g"), 1u);
  // Overwrites the buffer first, so that the "raw" below can only have come from the sector.
  EXPECT_EQ(setbuffer(0, "xxx"), 3u);
  EXPECT_EQ(sector_call("p2_sc_fd_getsector", 3000), 0);
  EXPECT_EQ(getbuffer(0, 3), "raw");
  // The flash space has 4096 sectors, so 4095 is the last valid number.
  EXPECT_EQ(sector_call("p2_sc_fd_setsector", 4096), 4) << "beyond the flash space";
  // Sector 100 lies within the disk's 200 sectors.
  EXPECT_EQ(sector_call("p2_sc_fd_setsector", 100), 0);
  EXPECT_EQ(prop("p2_sc_fd_ready_g"), 0u);

  // Buffer 1 holding unsaved file data: raw access unmounts.
  ASSERT_EQ(status0("p2_sc_fd_mount"), 0);
  make("f", "pending");
  set("p2_sc_fd_buffernum_s", 1);
  // Sector 3000 is outside the disk and is only read; the disk is unmounted because the buffer is
  // needed for it.
  EXPECT_EQ(sector_call("p2_sc_fd_getsector", 3000), 0);
  EXPECT_EQ(prop("p2_sc_fd_ready_g"), 0u);
}

TEST_F(FdSyscallsTest, NotMountedAndNoDisk) {
  ASSERT_EQ(format(200, 16), 0);
  for (const char* call : {"p2_sc_fd_create", "p2_sc_fd_open", "p2_sc_fd_delete", "p2_sc_fd_setdata"})
    EXPECT_EQ(with_text(call, "a"), 8) << call;
  // The result is a plain count with no room for an error, so only the last status tells "not
  // mounted" from "no files".
  EXPECT_EQ(status0("p2_sc_fd_getnumfiles"), 0);
  EXPECT_EQ(prop("p2_sc_fd_laststatus_g"), 8u);
  EXPECT_EQ(status0("p2_sc_fd_transactioncommit"), 8);

  // A disk that does not mount: every byte erased.
  std::fill(disk_.image.begin(), disk_.image.end(), 0xFF);
  EXPECT_EQ(status0("p2_sc_fd_mount"), 3);
  EXPECT_EQ(prop("p2_sc_fd_errordata_g"), 3u);

  // Without flash space the mount, the format and the raw sector access give the same status.
  project.fl_size = 0;
  EXPECT_EQ(status0("p2_sc_fd_mount"), 16);
  EXPECT_EQ(format(200, 16), 16);
  EXPECT_EQ(sector_call("p2_sc_fd_getsector", 0), 16);
  // project is shared with the other tests. The checks above are EXPECTs, so this line is reached
  // even when one fails.
  project.fl_size = 4096;
}

}  // namespace
