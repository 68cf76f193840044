// The lfd object through its system calls, on files of a temporary working
// directory (the lfd root).
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "src/lfd.h"
#include "src/restart.h"
#include "tests/support/fresh_runtime.h"
#include "tests/support/syscall_fixture.h"
#include "tests/support/temp_dir.h"
#include "zelk/OS_API/src/os_api_flash.h"
#include "zelk/ST_ZELK/syscalls_lfd.h"

namespace {

using zelk::test::read_file;
using zelk::test::SyscallCall;
using zelk::test::TempCwd;
using zelk::test::write_file;
namespace fs = std::filesystem;

class LfdTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    for (int i = 0; i < LFD_MAX_FILES; ++i) zelk_api_lfd_close_file(static_cast<uint8_t>(i));
    reset();
  }
  static void reset() {
    zelk::test::fresh_runtime();
    initialize_linux_flash_disk();
  }

  // A call with string parameters at 0, 4, ... and a status result after them.
  static uint8_t status_call(const char* name, std::vector<std::string> texts = {}) {
    SyscallCall c;
    // With no texts the status sits at offset 0; each string parameter takes four bytes and pushes
    // it further, so a rename has it at 8.
    uint32_t k = 0;
    for (const std::string& t : texts) {
      c.str(k, t);
      k += 4;
    }
    const uint32_t r = c.var(k, 1, 0xEE);
    c.call(name);
    // The status handed to the application and the one kept in lfd_laststatus must agree, so every
    // use of this helper checks both.
    EXPECT_EQ(user_buffer[r], lfd_state.lfd_laststatus) << name;
    return user_buffer[r];
  }
  static uint8_t u32_status_call(const char* name, uint32_t v) {
    SyscallCall c;
    c.u32(0, v);
    const uint32_t r = c.var(4, 1, 0xEE);
    c.call(name);
    return user_buffer[r];
  }
  // Four bytes are loaded whatever the width of the property. For a one-byte property the caller
  // masks the value with 0xFF.
  static uint32_t get(const char* name) {
    SyscallCall c;
    const uint32_t v = c.var(0, 4);
    c.call(name);
    return SyscallCall::load(v, 4);
  }
  static std::string text(const char* name, uint32_t k = 0, uint8_t capacity = 255) {
    SyscallCall c;
    const uint32_t s = c.str(k, "", capacity);
    c.call(name);
    return SyscallCall::text(s);
  }
  static void filenum(uint8_t n) {
    SyscallCall c;
    c.u8(0, n);
    c.call("p2_sc_lfd_filenum_s");
  }
  static std::string getdata(uint16_t count, uint8_t capacity = 255) {
    SyscallCall c;
    c.u16(0, count);
    // The count takes two bytes, so the result string follows at offset 2. This call has no status
    // parameter; tests look at lfd_laststatus instead.
    const uint32_t s = c.str(2, "", capacity);
    c.call("p2_sc_lfd_getdata");
    return SyscallCall::text(s);
  }
  static uint8_t setdata(const std::string& data) { return status_call("p2_sc_lfd_setdata", {data}); }
  // Parameters are packed without alignment: after the one-byte direction at 12 the increment
  // starts at 13, and after the mode at 17 the result starts at 18. A negative from travels as its
  // 32-bit pattern.
  static uint32_t find(int32_t from, const std::string& needle, uint32_t occurrence, uint8_t direction,
                       uint32_t increment, uint8_t mode) {
    SyscallCall c;
    c.u32(0, static_cast<uint32_t>(from));
    c.str(4, needle);
    c.u32(8, occurrence);
    c.u8(12, direction);
    c.u32(13, increment);
    c.u8(17, mode);
    const uint32_t r = c.var(18, 4, 0xEE);
    c.call("p2_sc_lfd_find");
    return SyscallCall::load(r, 4);
  }
  // Opens on whichever file number is selected at the time. A failed ASSERT leaves only this
  // helper, so the calling test would carry on without an open file.
  void open_with(const std::string& name, const std::string& content) {
    ASSERT_TRUE(write_file(cwd_ / name, content));
    ASSERT_EQ(status_call("p2_sc_lfd_open", {name}), LFD_OK);
  }

  // As a member it exists before SetUp() initialises the disk and outlives TearDown(), so files
  // are closed before it is destroyed.
  TempCwd cwd_;
};

// Positions count from 1. Position 0 appears only while the file is empty, and size + 1 is the
// place where the next write appends.
TEST_F(LfdTest, CreateOpenWriteReadAndThePointer) {
  EXPECT_EQ(text("p2_sc_lfd_currentdir_g"), fs::current_path().string());
  EXPECT_EQ(status_call("p2_sc_lfd_create", {"a.txt"}), LFD_OK);
  EXPECT_EQ(status_call("p2_sc_lfd_create", {"a.txt"}), LFD_EXISTS);
  EXPECT_EQ(status_call("p2_sc_lfd_open", {"missing"}), LFD_NOT_FOUND);
  EXPECT_EQ(status_call("p2_sc_lfd_delete", {"missing"}), LFD_NOT_FOUND);

  // Later calls name no file: they act on the number selected here.
  filenum(7);
  ASSERT_EQ(status_call("p2_sc_lfd_open", {"a.txt"}), LFD_OK);
  EXPECT_EQ(get("p2_sc_lfd_pointer_g"), 0u);  // empty
  // Moving the pointer in an empty file reports success, yet there is no position to move to and
  // it stays 0.
  EXPECT_EQ(u32_status_call("p2_sc_lfd_setpointer", 5), LFD_OK);
  EXPECT_EQ(get("p2_sc_lfd_pointer_g"), 0u);
  EXPECT_EQ(setdata("0123456789"), LFD_OK);
  EXPECT_EQ(get("p2_sc_lfd_filesize_g"), 10u);
  // Ten characters were written from the start, so the pointer stands one past the last of them.
  EXPECT_EQ(get("p2_sc_lfd_pointer_g"), 11u);
  struct Case {
    uint32_t set;
    uint32_t pointer;
  };
  // Requests are clamped to 1 through size + 1: with ten bytes, 0 becomes 1 and 20 becomes 11,
  // while 5 and 10 are taken as they are.
  for (const Case c : {Case{0, 1}, Case{20, 11}, Case{5, 5}, Case{10, 10}}) {
    EXPECT_EQ(u32_status_call("p2_sc_lfd_setpointer", c.set), LFD_OK);
    EXPECT_EQ(get("p2_sc_lfd_pointer_g"), c.pointer) << c.set;
  }
  u32_status_call("p2_sc_lfd_setpointer", 5);
  // Position 5 holds the character '4', because the text begins with '0' at position 1. Reading
  // three characters leaves the pointer at 8.
  EXPECT_EQ(getdata(3), "456");
  EXPECT_EQ(getdata(200, 2), "78");  // cut to the result's capacity
  // Only the two characters that fitted were consumed, not the 200 asked for: 5 + 3 + 2 = 10.
  EXPECT_EQ(get("p2_sc_lfd_pointer_g"), 10u);
  EXPECT_EQ(status_call("p2_cs_lfd_flush"), LFD_OK);
  EXPECT_EQ(read_file(cwd_ / "a.txt"), "0123456789");

  SyscallCall().call("p2_sc_lfd_close");
  EXPECT_EQ(get("p2_sc_lfd_fileopened_g") & 0xFF, 0u);
  // With the file closed the size reads as 0, and writing, moving and flushing report LFD_NOT_OPEN
  // rather than a general failure.
  EXPECT_EQ(get("p2_sc_lfd_filesize_g"), 0u);
  EXPECT_EQ(setdata("x"), LFD_NOT_OPEN);
  EXPECT_EQ(u32_status_call("p2_sc_lfd_setpointer", 1), LFD_NOT_OPEN);
  EXPECT_EQ(status_call("p2_cs_lfd_flush"), LFD_NOT_OPEN);
  EXPECT_EQ(getdata(5), "");
  // An empty string alone could also mean the end of the file; the stored status tells the two
  // apart.
  EXPECT_EQ(lfd_state.lfd_laststatus, LFD_NOT_OPEN);

  EXPECT_EQ(status_call("p2_sc_lfd_rename", {"a.txt", "b.txt"}), LFD_OK);
  EXPECT_EQ(status_call("p2_sc_lfd_create", {"c.txt"}), LFD_OK);
  // A rename never replaces an existing target. The next line uses the name a.txt, which the first
  // rename has already taken away.
  EXPECT_EQ(status_call("p2_sc_lfd_rename", {"b.txt", "c.txt"}), LFD_EXISTS);
  EXPECT_EQ(status_call("p2_sc_lfd_rename", {"a.txt", "d.txt"}), LFD_NOT_FOUND);
  EXPECT_EQ(status_call("p2_sc_lfd_delete", {"b.txt"}), LFD_OK);
  EXPECT_FALSE(fs::exists(cwd_ / "b.txt"));
}

TEST_F(LfdTest, SetFileSizeTruncatesOnlyAndCutFromTopKeepsTheTail) {
  open_with("f", "0123456789");
  // Asking for more than the present size succeeds but does not extend the file, so the ten bytes
  // stay as they are.
  EXPECT_EQ(u32_status_call("p2_sc_lfd_setfilesize", 50), LFD_OK);
  EXPECT_EQ(get("p2_sc_lfd_filesize_g"), 10u);
  // Cutting more than the file holds is refused without touching it: the cut of 4 that follows
  // still finds all ten bytes.
  EXPECT_EQ(u32_status_call("p2_cs_lfd_cutfromtop", 11), LFD_FAILED);
  EXPECT_EQ(u32_status_call("p2_cs_lfd_cutfromtop", 4), LFD_OK);
  EXPECT_EQ(get("p2_sc_lfd_filesize_g"), 6u);
  // Six bytes remain and the pointer goes to the end, 6 + 1 = 7.
  EXPECT_EQ(get("p2_sc_lfd_pointer_g"), 7u);
  EXPECT_EQ(read_file(cwd_ / "f"), "456789");
  // No working copy named after the file may be left beside it once the cut is done.
  EXPECT_FALSE(fs::exists(cwd_ / "f.cut"));
  EXPECT_EQ(u32_status_call("p2_sc_lfd_setfilesize", 2), LFD_OK);
  EXPECT_EQ(read_file(cwd_ / "f"), "45");
  // The pointer was at 7, beyond the shortened file, so it is pulled back to 2 + 1 = 3.
  EXPECT_EQ(get("p2_sc_lfd_pointer_g"), 3u);
}

// In this table from counts from 0 while the result counts from 1, with 0 for no match. From 0
// with increment 3 the offsets 0, 3 and 6 are tried, and "XYZ" at offset 6 gives 7. Increment 4
// tries 0, 4 and 8 and misses it.
TEST_F(LfdTest, FindByModeDirectionAndOccurrence) {
  open_with("f", "abcabcXYZ");
  // A known position, so that the last check can tell whether a search moved it.
  u32_status_call("p2_sc_lfd_setpointer", 4);
  // Direction 0 searches forwards and 1 backwards. Mode 0 looks for equal text, 1 for different
  // text, 2 for text greater than the needle and 4 for text less than it. The occurrence counts
  // matching candidates, starting at 1.
  struct Case {
    int32_t from;
    const char* needle;
    uint32_t occurrence;
    uint8_t direction, mode;
    uint32_t increment, expected;
  };
  const Case cases[] = {
      {0, "abc", 1, 0, 0, 1, 1},    // at the very start
      {0, "abc", 2, 0, 0, 1, 4},
      {0, "abc", 3, 0, 0, 1, 0},    // runs out
      {8, "abc", 1, 1, 0, 1, 4},    // backwards
      {8, "abc", 2, 1, 0, 1, 1},
      {0, "abc", 1, 0, 1, 1, 2},    // not equal
      {0, "XYZ", 1, 0, 0, 3, 7},    // increment 3
      {0, "XYZ", 1, 0, 0, 4, 0},    // stepping over it
      {0, "b", 1, 0, 2, 1, 3},      // "c" > "b"
      {0, "c", 1, 0, 4, 1, 1},      // "a" < "c"
      {-1, "abc", 1, 1, 0, 1, 0},   // negative from
      {12, "abc", 1, 1, 0, 1, 0},   // size + length <= from
      {3, "abc", 1, 0, 0, 0, 4},    // increment 0: one candidate, no endless loop
      {3, "abc", 2, 0, 0, 0, 0},
  };
  // All cases run on the same open file without a reset between them, which works because a search
  // leaves no state behind that the next one uses.
  for (const Case& c : cases)
    EXPECT_EQ(find(c.from, c.needle, c.occurrence, c.direction, c.increment, c.mode), c.expected)
        << c.from << " " << c.needle << " occ " << c.occurrence << " dir " << int(c.direction) << " mode "
        << int(c.mode);
  EXPECT_EQ(get("p2_sc_lfd_pointer_g"), 4u);  // the pointer does not move
}

TEST_F(LfdTest, DirectoryListingCountingAndRecursiveDelete) {
  EXPECT_EQ(status_call("p2_sc_lfd_createdir", {"d"}), LFD_OK);
  EXPECT_EQ(status_call("p2_sc_lfd_createdir", {"d"}), LFD_OK);  // already there
  fs::create_directories(cwd_ / "d/sub/deeper");
  for (const char* f : {"d/one", "d/two", "d/sub/inner", "d/sub/deeper/x"}) ASSERT_TRUE(write_file(cwd_ / f, f));
  // The link target is relative to d, so it leads to a real file. It must still be absent from the
  // listing and the count, as must the directory sub.
  fs::create_symlink("one", cwd_ / "d/link");
  EXPECT_EQ(status_call("p2_sc_lfd_setcurrentdir", {"missing"}), LFD_FAILED);
  ASSERT_EQ(status_call("p2_sc_lfd_setcurrentdir", {"d"}), LFD_OK);
  // The directory comes back as the text it was set with, not as an absolute path.
  EXPECT_EQ(text("p2_sc_lfd_currentdir_g"), "d");

  // Collects the remaining members from wherever the directory pointer stands; it does not rewind.
  // An empty name with LFD_FAILED marks the end, and the bound of 10 stops a listing that never
  // ends. Names are sorted because a directory has no defined order.
  const auto listing = [] {
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) {
      const std::string name = text("p2_sc_lfd_getnextdirmember");
      if (name.empty()) {
        EXPECT_EQ(lfd_state.lfd_laststatus, LFD_FAILED);
        break;
      }
      EXPECT_EQ(lfd_state.lfd_laststatus, LFD_OK);
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(listing(), (std::vector<std::string>{"one", "two"}));
  // A finished listing stays at its end until the pointer is reset.
  EXPECT_EQ(text("p2_sc_lfd_getnextdirmember"), "");
  // Counting in the middle of a listing does not disturb it.
  EXPECT_EQ(status_call("p2_sc_lfd_resetdirpointer"), LFD_OK);
  // One name is taken before the count and the rest after it. Together they must give both files
  // exactly once, which fails if counting rewinds or advances the listing.
  std::vector<std::string> names{text("p2_sc_lfd_getnextdirmember")};
  EXPECT_EQ(get("p2_sc_lfd_getnumfiles"), 2u);
  for (const std::string& n : listing()) names.push_back(n);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));

  // Names are relative to the current directory; createdir/deletedir are not.
  EXPECT_EQ(status_call("p2_sc_lfd_create", {"three"}), LFD_OK);
  EXPECT_TRUE(fs::exists(cwd_ / "d/three"));
  // A dot returns to the root. That has to come before the deletion, which removes the directory
  // that was current.
  EXPECT_EQ(status_call("p2_sc_lfd_setcurrentdir", {"."}), LFD_OK);
  // The whole tree goes, including the nested directories and the link.
  EXPECT_EQ(status_call("p2_cs_lfd_deletedir", {"d"}), LFD_OK);
  EXPECT_FALSE(fs::exists(cwd_ / "d"));
  EXPECT_EQ(status_call("p2_cs_lfd_deletedir", {"d"}), LFD_NOT_FOUND);
}

TEST_F(LfdTest, TransactionWritesGoToShadowsUntilCommit) {
  filenum(1);
  open_with("data", "old contents");
  // Position 5 is the 'c' of "contents", so the three characters written below replace "con" and
  // give "old NEWtents".
  u32_status_call("p2_sc_lfd_setpointer", 5);
  ASSERT_EQ(status_call("p2_sc_lfd_transactionstart"), LFD_OK);
  // Transactions do not nest; the refused second start leaves the first one running.
  EXPECT_EQ(status_call("p2_sc_lfd_transactionstart"), LFD_FAILED);
  EXPECT_EQ(get("p2_sc_lfd_transactionstarted") & 0xFF, 1u);
  // Starting the transaction keeps the pointer where it was.
  EXPECT_EQ(get("p2_sc_lfd_pointer_g"), 5u);
  EXPECT_EQ(setdata("NEW"), LFD_OK);
  EXPECT_EQ(read_file(cwd_ / "data"), "old contents");
  // The shadow is a complete copy with the write applied, not a list of changes.
  EXPECT_EQ(read_file(cwd_ / "data.shd"), "old NEWtents");

  // This file really exists, so the failures below come from the running transaction and not from
  // a missing name.
  ASSERT_TRUE(write_file(cwd_ / "other", "o"));
  EXPECT_EQ(status_call("p2_sc_lfd_open", {"other"}), LFD_FAILED);
  EXPECT_EQ(status_call("p2_sc_lfd_create", {"new"}), LFD_FAILED);
  EXPECT_EQ(status_call("p2_sc_lfd_delete", {"other"}), LFD_FAILED);
  EXPECT_EQ(status_call("p2_sc_lfd_rename", {"other", "x"}), LFD_FAILED);
  EXPECT_EQ(status_call("p2_sc_lfd_copyfile", {"other", "y"}), LFD_FAILED);
  // Close returns no status, so its effect can only be seen through the opened flag.
  SyscallCall().call("p2_sc_lfd_close");
  EXPECT_EQ(get("p2_sc_lfd_fileopened_g") & 0xFF, 1u);  // close is ignored

  ASSERT_EQ(status_call("p2_sc_lfd_transactioncommit"), LFD_OK);
  // The first commit ended the transaction, so there is nothing left to commit.
  EXPECT_EQ(status_call("p2_sc_lfd_transactioncommit"), LFD_FAILED);
  EXPECT_EQ(read_file(cwd_ / "data"), "old NEWtents");
  EXPECT_FALSE(fs::exists(cwd_ / "data.shd"));
  // The pointer carries over from the shadow: 5 + 3 = 8. The file also remains open, and the next
  // write lands on the 't' at position 8.
  EXPECT_EQ(get("p2_sc_lfd_pointer_g"), 8u);
  EXPECT_EQ(setdata("!"), LFD_OK);
  EXPECT_EQ(status_call("p2_cs_lfd_flush"), LFD_OK);
  EXPECT_EQ(read_file(cwd_ / "data"), "old NEW!ents");
}

TEST_F(LfdTest, CopyFileKeepsContentAndPermissions) {
  // The 10003 bytes end in a distinct tail, which the copy from offset 10000 further down picks
  // out.
  ASSERT_TRUE(write_file(cwd_ / "src", std::string(10000, 'z') + "end"));
  // chmod sets the bits regardless of the umask, so the comparison below works on a known mode.
  chmod((cwd_ / "src").c_str(), 0640);
  EXPECT_EQ(status_call("p2_sc_lfd_copyfile", {"nothing", "dst"}), LFD_NOT_FOUND);
  EXPECT_EQ(status_call("p2_sc_lfd_copyfile", {"src", "dst"}), LFD_OK);
  EXPECT_EQ(read_file(cwd_ / "dst"), read_file(cwd_ / "src"));
  EXPECT_EQ(fs::status(cwd_ / "dst").permissions(), fs::status(cwd_ / "src").permissions());
  // An existing destination is refused, not overwritten.
  EXPECT_EQ(status_call("p2_sc_lfd_copyfile", {"src", "dst"}), LFD_EXISTS);
  // From an offset, as the flash disk's backing store uses it.
  EXPECT_EQ(zelk_api_lfd_copyfile((cwd_ / "src").c_str(), (cwd_ / "tail").c_str(), 10000), 0);
  EXPECT_EQ(read_file(cwd_ / "tail"), "end");
  EXPECT_EQ(zelk_api_lfd_copyfile((cwd_ / "src").c_str(), (cwd_ / "tail").c_str(), 0), -1);
}

TEST_F(LfdTest, AttributesAreExtendedAttributesOfTheOpenFile) {
  open_with("f", "x");
  EXPECT_EQ(status_call("p2_cs_lfd_setattribute", {"colour", "blue"}), LFD_OK);
  char value[16] = {};
  // The attribute name gains the prefix "user.", the namespace Linux gives ordinary files.
  // getxattr returns the length 4 without a terminator, so the zeroed array is what ends the
  // string. The file system must support user attributes.
  EXPECT_EQ(getxattr((cwd_ / "f").c_str(), "user.colour", value, sizeof value), 4);
  EXPECT_STREQ(value, "blue");
  // Built by hand because the second string is an output, which status_call() cannot hand back.
  SyscallCall c;
  c.str(0, "colour");
  const uint32_t s = c.str(4, "", 255);
  c.call("p2_cs_lfd_getattribute");
  EXPECT_EQ(SyscallCall::text(s), "blue");
  EXPECT_EQ(lfd_state.lfd_laststatus, LFD_OK);
  SyscallCall d;
  d.str(0, "missing");
  // The old text must be cleared when the attribute is missing, or the application would take it
  // for a value.
  const uint32_t t = d.str(4, "stale", 255);
  d.call("p2_cs_lfd_getattribute");
  EXPECT_EQ(SyscallCall::text(t), "");
  EXPECT_EQ(lfd_state.lfd_laststatus, LFD_FAILED);
}

TEST_F(LfdTest, FreeSpaceOfTheCurrentDirectory) {
  const uint32_t free = get("p2_sc_lfd_getfreespace");
  // All ones would also pass the greater-than-zero check, so it is ruled out separately.
  EXPECT_NE(free, 0xFFFFFFFFu);
  EXPECT_GT(free, 0u);
}

// Paths from the application are used as given; with ZELK_FILES_ROOT set
// they must stay inside that directory.
TEST_F(LfdTest, PathsAsGivenOrConfinedToTheFilesRoot) {
  const fs::path outside = fs::path(cwd_.path()).parent_path() / ("lfd-outside-" + std::to_string(getpid()));
  const std::string up = "../" + outside.filename().string();
  struct Case {
    const char* call;
    std::vector<std::string> args;
    uint8_t as_given;
    uint8_t confined;
    const char* made;  // what the call makes outside when it may
  };
  const std::vector<Case> cases = {
      {"p2_sc_lfd_open", {up + "/secret"}, LFD_OK, LFD_FAILED, nullptr},
      {"p2_sc_lfd_open", {"link/secret"}, LFD_OK, LFD_FAILED, nullptr},
      {"p2_sc_lfd_create", {"link/new"}, LFD_OK, LFD_FAILED, "new"},
      {"p2_sc_lfd_rename", {"link/old", "link/renamed"}, LFD_OK, LFD_FAILED, "renamed"},
      {"p2_sc_lfd_delete", {"sub/../" + up + "/doomed"}, LFD_OK, LFD_FAILED, nullptr},
      {"p2_sc_lfd_copyfile", {(outside / "secret").string(), "copied"}, LFD_OK, LFD_FAILED, nullptr},
      {"p2_sc_lfd_copyfile", {"link/secret", up + "/copy"}, LFD_OK, LFD_FAILED, "copy"},
      {"p2_sc_lfd_createdir", {up + "/made"}, LFD_OK, LFD_FAILED, "made"},
      {"p2_cs_lfd_deletedir", {up + "/gone"}, LFD_OK, LFD_FAILED, nullptr},
      {"p2_sc_lfd_setcurrentdir", {"/tmp"}, LFD_OK, LFD_FAILED, nullptr},
      {"p2_sc_lfd_setcurrentdir", {"link"}, LFD_OK, LFD_FAILED, nullptr},
      // Inside the root, absolute and dotted names are fine either way.
      {"p2_sc_lfd_createdir", {(fs::path(cwd_.path()) / "in").string()}, LFD_OK, LFD_OK, nullptr},
      {"p2_sc_lfd_create", {"in/../in/./file"}, LFD_OK, LFD_OK, nullptr},
  };
  for (const bool confined : {false, true}) {
    SCOPED_TRACE(confined ? "confined" : "as given");
    fs::remove_all(outside);
    fs::remove_all(cwd_ / "in");
    fs::remove(cwd_ / "copied");
    fs::create_directories(outside / "gone");
    fs::create_directory(cwd_ / "sub");
    for (const char* f : {"secret", "old", "doomed"}) ASSERT_TRUE(write_file(outside / f, f));
    if (!fs::is_symlink(cwd_ / "link")) fs::create_directory_symlink(outside, cwd_ / "link");
    if (confined) setenv("ZELK_FILES_ROOT", cwd_.path().c_str(), 1);
    reset();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.call + (" " + c.args[0]));
      lfd_state.lfd_current_dir.clear();
      const uint8_t want = confined ? c.confined : c.as_given;
      EXPECT_EQ(status_call(c.call, c.args), want);
      if (c.made != nullptr) {
        EXPECT_EQ(fs::exists(outside / c.made), want == LFD_OK);
      }
    }
    EXPECT_EQ(fs::exists(outside / "secret"), true);
    EXPECT_EQ(fs::exists(outside / "doomed"), confined);
    EXPECT_EQ(fs::exists(outside / "gone"), confined);
    EXPECT_EQ(fs::exists(cwd_ / "copied"), !confined);
    EXPECT_TRUE(fs::exists(cwd_ / "in/file"));
    unsetenv("ZELK_FILES_ROOT");
  }
  reset();
  fs::remove_all(outside);
}

// A files root that does not resolve refuses every path rather than none.
TEST_F(LfdTest, AFilesRootThatDoesNotExistRefusesEverything) {
  setenv("ZELK_FILES_ROOT", (cwd_ / "missing").c_str(), 1);
  reset();
  EXPECT_EQ(status_call("p2_sc_lfd_create", {"file"}), LFD_FAILED);
  unsetenv("ZELK_FILES_ROOT");
  reset();
}

// Delete, rename and deletedir never take the runtime's own files, however
// they are named and whether or not paths are confined.
TEST_F(LfdTest, TheRuntimesOwnFilesAreNeitherDeletedNorRenamed) {
  const std::string work = cwd_.path();
  fs::create_directory(cwd_ / "d");
  fs::create_directory_symlink(work, cwd_ / "d/here");
  for (const bool confined : {false, true}) {
    SCOPED_TRACE(confined ? "confined" : "as given");
    if (confined) setenv("ZELK_FILES_ROOT", work.c_str(), 1);
    reset();
    for (const char* own : {"flash", "fd", "fd.shd", "update", "eeprom"}) {
      SCOPED_TRACE(own);
      ASSERT_TRUE(write_file(cwd_ / own, own));
      for (const std::string& name : {std::string(own), "d/../" + std::string(own), "./" + std::string(own),
                                      "d/here/" + std::string(own)}) {
        EXPECT_EQ(status_call("p2_sc_lfd_delete", {name}), LFD_FAILED) << name;
      }
      EXPECT_EQ(status_call("p2_sc_lfd_rename", {own, "taken"}), LFD_FAILED);
      ASSERT_TRUE(write_file(cwd_ / "other", "other"));
      EXPECT_EQ(status_call("p2_sc_lfd_rename", {"other", "d/here/" + std::string(own)}), LFD_FAILED);
      EXPECT_EQ(read_file(cwd_ / own), own);
      fs::remove(cwd_ / own);
      // Missing, it cannot be made by a rename either.
      EXPECT_EQ(status_call("p2_sc_lfd_rename", {"other", own}), LFD_FAILED);
    }
    EXPECT_EQ(status_call("p2_cs_lfd_deletedir", {work}), LFD_FAILED);
    EXPECT_EQ(status_call("p2_cs_lfd_deletedir", {"d/here"}), LFD_FAILED);
    EXPECT_TRUE(fs::exists(cwd_ / "other"));
    // Files of the same names elsewhere are the application's.
    ASSERT_TRUE(write_file(cwd_ / "d/flash", "x"));
    EXPECT_EQ(status_call("p2_sc_lfd_delete", {"d/flash"}), LFD_OK);
    unsetenv("ZELK_FILES_ROOT");
  }
  reset();
}

// Installing an image restarts the process: that runs in a child, whose
// "restart" is a shell that exits with a known status.
class LfdFirmwareTest : public LfdTest {
 protected:
  // The exit status of a child that selects `file` and runs `call` with
  // target `target`; 42 means it restarted.
  int run_install(const char* call, const std::string& file, uint8_t target) {
    // The child works on a copy of memory, so its changes to process_state and lfd_state vanish
    // with it. Files it writes remain and are what the tests inspect.
    const pid_t pid = fork();
    if (pid == 0) {
      static char sh[] = "sh", dash_c[] = "-c", script[] = "exit 42";
      static char* argv[] = {sh, dash_c, script, nullptr};
      // A restart runs process_state.executable with these arguments, so a shell there ends with
      // 42. Other codes tell the failures apart: 3 if the file did not open, 7 if the call came
      // back.
      process_state.g_argv = argv;
      if (process_state.executable.empty() || process_state.executable == "/bin/sh")
        process_state.executable = "/bin/sh";
      process_state.start_dir.clear();
      if (status_call("p2_sc_lfd_open", {file}) != LFD_OK) _exit(3);
      SyscallCall c;
      c.u8(0, target);
      c.call(call);
      // The child must end here. Returning would let it continue through the test body and repeat
      // the parent's checks.
      _exit(7);  // returned without restarting
    }
    int status = 0;
    // Waiting first guarantees that the child has finished writing before a test reads its files.
    // A child killed by a signal yields -1.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void SetUp() override {
    LfdTest::SetUp();
    // Children inherit this value. Installing with target 0 overwrites the file it names, so a
    // test using that target must first point it at a copy of its own.
    process_state.executable = "/bin/sh";
  }
};

TEST_F(LfdFirmwareTest, FlashImageFromAFileIsWrittenInBlocksThenRestarts) {
  std::string image(300, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(write_file(cwd_ / "image.bin", image));
  // The short last block keeps what the flash held after the image's end.
  const std::string tail(84, 'T');
  const std::string before(reinterpret_cast<const char*>(os_api_flash) + 300, tail.size());
  std::memcpy(os_api_flash + 300, tail.data(), tail.size());
  EXPECT_EQ(run_install("p2_sc_lfd_copyfirmwarefromfile", "image.bin", 1), 42);
  std::memcpy(os_api_flash + 300, before.data(), before.size());
  const std::string flash = read_file(cwd_ / "flash");
  ASSERT_GE(flash.size(), 384u);
  EXPECT_EQ(flash.substr(0, 300), image);
  EXPECT_EQ(flash.substr(300, 84), tail);
  EXPECT_EQ(run_install("p2_sc_lfd_copyfirmwarefromfile", "image.bin", 2), 7);  // no such target
}

TEST_F(LfdFirmwareTest, RuntimeExecutableFromAFileIsInstalledThenRestarts) {
  const fs::path exe = cwd_ / "runtime";
  // The old executable would exit with 0 and the new one is a shell, so the status 42 can only
  // come from the newly installed file.
  fs::copy_file("/bin/true", exe);
  // Set before the fork, and not "/bin/sh", so run_install() leaves it alone and the child
  // replaces this copy.
  process_state.executable = exe.string();
  fs::copy_file("/bin/sh", cwd_ / "new-runtime");
  EXPECT_EQ(run_install("p2_sc_lfd_copyfirmwarefromfile", "new-runtime", 0), 42);
  EXPECT_EQ(read_file(exe), read_file("/bin/sh"));
}

TEST_F(LfdFirmwareTest, Bzip2ArchiveIsUnpackedBelowTmpAndItsFileInstalled) {
  const zelk::test::TempDir root;
  fs::create_directories(root.path() + "/tmp");
  fs::create_directories(root.path() + "/usr/bin");
  // Under the redirected root the unpacking finds its tar here, a link to the real tool.
  fs::create_symlink("/usr/bin/tar", root.path() + "/usr/bin/tar");
  // The environment is inherited through fork, so this has to precede run_install().
  setenv("ZELK_ROOT", root.path().c_str(), 1);
  const std::string image(1000, 'F');
  ASSERT_TRUE(write_file(cwd_ / "fw.img", image));
  // The image is deleted once packed, so the flash content checked below can only come from the
  // archive.
  ASSERT_EQ(std::system("tar -cjf fw.tar.bz2 fw.img && rm fw.img"), 0);
  EXPECT_EQ(run_install("p2_sc_lfd_copyfirmwarebz2", "fw.tar.bz2", 1), 42);
  EXPECT_EQ(read_file(cwd_ / "flash").substr(0, 1000), image);

  // A member that leads out of the unpack directory is not installed.
  fs::create_symlink("/etc/hostname", cwd_ / "evil");
  // tar stores the link itself and not the file behind it, so unpacking recreates a link leading
  // elsewhere. The call then returns without a restart, which gives 7.
  ASSERT_EQ(std::system("tar -cjf evil.tar.bz2 evil"), 0);
  EXPECT_EQ(run_install("p2_sc_lfd_copyfirmwarebz2", "evil.tar.bz2", 1), 7);
  unsetenv("ZELK_ROOT");
}

}  // namespace
