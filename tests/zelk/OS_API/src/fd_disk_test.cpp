// The flash disk below the system calls: format geometry, mount checks and
// recovery, table levelling, the journal, and stops of the process at every
// persistent step of an operation.
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fd_mem_disk.h"
#include "zelk/OS_API/src/os_api_fd.h"

namespace zelk::test {
namespace {

using Files = std::map<std::string, std::string>;

// The pointer is valid only while the string lives; a temporary passed in a call lasts until that
// call returns.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
// Sizes above 255 would be cut to eight bits, so this is for names, not for file contents.
uint8_t len(const std::string& s) { return static_cast<uint8_t>(s.size()); }

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  // The offsets run 0, 7, 14, 21, 5 and so on, repeating only after 23 bytes, so shifted or
  // misplaced pieces show up in a comparison.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 23);
  return s;
}

// Each test gets its own disk_, but fd_state is global; a test therefore formats and mounts before
// it relies on runtime state.
class FdDiskTest : public ::testing::Test {
 protected:
  static uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

  void format(uint16_t total = 200, uint8_t files = 16, uint8_t journal = 17) {
    // Formatting leaves the disk unmounted, so the mount has to follow before files can be used.
    ASSERT_EQ(os_api_fd_format(total, files, journal), FD_STATUS_OK);
    ASSERT_EQ(os_api_fd_mount(), FD_STATUS_OK);
  }

  // Writes a file whole (created when missing) and closes it.
  static uint8_t put(const std::string& name, const std::string& content) {
    uint8_t s = os_api_fd_create(bytes(name), len(name));
    // An existing file is accepted and overwritten from its start. Nothing here shortens it, so
    // content shorter than the old file would leave the old tail in place.
    if (s != FD_STATUS_OK && s != FD_STATUS_EXISTS) return s;
    if ((s = os_api_fd_open(bytes(name), len(name)))) return s;
    // The length argument has eight bits, so content goes in pieces of up to 200 bytes: 700 bytes
    // take 200, 200, 200 and 100. A failing piece returns at once and leaves the file open.
    for (size_t at = 0; at < content.size(); at += 200)
      if ((s = os_api_fd_setdata(bytes(content) + at, static_cast<uint8_t>(std::min<size_t>(200, content.size() - at)))))
        return s;
    return os_api_fd_close();
  }

  static std::string get(const std::string& name) {
    // The marker text makes a file that cannot be opened differ from an empty one when contents
    // are compared.
    if (os_api_fd_open(bytes(name), len(name))) return "<not opened>";
    std::string out;
    // A read returning 0 ends the loop, whether at the end of the file or on an error, so an error
    // shows up as shorter content.
    uint8_t buf[255];
    while (uint8_t n = os_api_fd_getdata(255, buf)) out.append(reinterpret_cast<char*>(buf), n);
    os_api_fd_close();
    return out;
  }

  // Every file, read through the runtime after a mount.
  static Files all_files() {
    Files files;
    os_api_fd_resetdirpointer();
    uint8_t name[56];
    // Names are collected before any file is opened, so the directory walk is finished when the
    // reading starts.
    std::vector<std::string> names;
    while (uint8_t n = os_api_fd_getnextdirmember(name, 56)) names.emplace_back(reinterpret_cast<char*>(name), n);
    for (const std::string& n : names) files[n] = get(n);
    return files;
  }

  MemDisk disk_;
};

// --- Format

TEST_F(FdDiskTest, FormatLaysOutTheAreasAndBothBootSectors) {
  struct Case {
    uint16_t total;
    uint8_t files, journal;
    // Expected sectors for the FRT, the FAT and data. With the journal and two boot sectors they
    // add up to the total: 8 + 16 + 174 + 0 + 2 = 200. The FRT has two sectors for each index, so
    // 4 indexes take 8 and 16 take 32.
    uint16_t f, t, d;
  } cases[] = {
      {200, 10, 0, 8, 16, 174},      // at least 4 FRT indexes
      {200, 100, 0, 32, 16, 150},    // at most 16
      {141, 16, 0, 8, 16, 114},      // R = 131: one sector dropped, header total 140
      {4096, 64, 16, 32, 64, 3982},  // the largest disk
      {300, 16, 20, 8, 16, 254},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    ASSERT_EQ(os_api_fd_format(c.total, c.files, c.journal), FD_STATUS_OK);
    const uint8_t* boot = disk_.logical(0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot), 4), "BOOT");
    EXPECT_EQ(be16(boot + 4), c.f);
    EXPECT_EQ(be16(boot + 6), c.t);
    EXPECT_EQ(be16(boot + 8), c.d);
    EXPECT_EQ(boot[10], 0);
    EXPECT_EQ(boot[11], c.journal);
    const uint16_t total = static_cast<uint16_t>(c.f + c.t + c.d + c.journal + 2);
    EXPECT_EQ(be16(boot + 12), total);
    // The boot copy sits in the last sector counted by the header, so the 141-sector request has
    // it in sector 139, not 140.
    EXPECT_EQ(std::memcmp(disk_.logical(total - 1), boot, FD_SECT_SIZE), 0);
    EXPECT_EQ(fd_state.fd_ready, 0);
    ASSERT_EQ(os_api_fd_mount(), FD_STATUS_OK);
    EXPECT_EQ(os_api_fd_total_size(), total);
    EXPECT_EQ(os_api_fd_freespace(), c.d);
    // One journal sector is kept back for the header, and 16 is the ceiling: 16 sectors give 15
    // entries, while 20 give 16 rather than 19.
    EXPECT_EQ(os_api_fd_transaction_capacity_remaining(), c.journal ? std::min(c.journal - 1, 16) : 0);
  }
}

TEST_F(FdDiskTest, FormatRefusesWhatDoesNotFit) {
  EXPECT_EQ(os_api_fd_format(4097, 16, 0), FD_STATUS_INVALID);
  // Sixteen files need F = 8, so 11 + 8 + 2 = 21 exceeds 20.
  EXPECT_EQ(os_api_fd_format(20, 16, 11), FD_STATUS_INVALID);   // J + F + 2 > total
  EXPECT_EQ(os_api_fd_format(25, 16, 0), FD_STATUS_INVALID);    // R = 15
  EXPECT_EQ(os_api_fd_format(200, 16, 0), FD_STATUS_OK);
  ASSERT_EQ(os_api_fd_mount(), FD_STATUS_OK);
  // A disk without a journal mounts and works, but a transaction has nowhere to collect its
  // sectors.
  EXPECT_EQ(os_api_fd_transactionstart(), FD_STATUS_NO_JOURNAL);
  EXPECT_FALSE(disk_.shadow) << "a refused start leaves no shadow";
}

TEST_F(FdDiskTest, FormatErasesAnOldJournalHeader) {
  format(200, 16, 8);
  uint8_t* slot = disk_.logical(fd_state.fd_journal_base + 3);
  const uint8_t marker[] = {0xE0, 0x71, 0x2D, 0x33};
  // The marker at byte 256 and the count in byte 0 are what make a journal header. If formatting
  // left them, a later mount could replay old sectors over the new disk.
  std::memcpy(slot + 256, marker, 4);
  slot[0] = 1;
  ASSERT_EQ(os_api_fd_format(200, 16, 8), FD_STATUS_OK);
  EXPECT_EQ(slot[256], 0xFF);
  EXPECT_EQ(slot[0], 0xFF);
}

// --- Mount

TEST_F(FdDiskTest, MountRefusesDamagedStructures) {
  struct Case {
    const char* what;
    std::function<void(MemDisk&)> damage;
    // fd_error_data tells which check refused the mount, so a case cannot pass by failing at some
    // other check.
    uint8_t status, step;
  } cases[] = {
      {"erased disk", [](MemDisk& d) { std::memset(d.logical(0), 0xFF, 264); }, 3, 3},
      {"header total", [](MemDisk& d) { d.logical(0)[13] ^= 1; }, 3, 4},
      {"boot copy differs", [](MemDisk& d) { d.logical(199)[8] ^= 1; }, 3, 7},
      {"FRT index above 15", [](MemDisk& d) { d.logical(1)[256] = 16; }, 3, 10},
      {"FRT index twice, same version",
       [](MemDisk& d) { std::memcpy(d.logical(5), d.logical(1), 264); }, 3, 11},
      {"highest FRT index missing", [](MemDisk& d) { d.logical(4)[256] = 0xFF; }, 3, 14},
      {"FRT index gap", [](MemDisk& d) { d.logical(2)[256] = 0xFF; }, 3, 15},
      {"FAT index above 31", [](MemDisk& d) { d.logical(9)[256] = 32; }, 3, 18},
      {"FAT index gap", [](MemDisk& d) { d.logical(10)[256] = 0xFF; }, 3, 23},
      {"more data than the FAT indexes",
       [](MemDisk& d) {
         // D 2048, total 2074: consistent, but 8 FAT indexes cover 1024.
         const uint8_t sizes[] = {0x08, 0x00, 0, 0, 0x08, 0x1A};
         // Bytes 8 to 13 of the boot sector hold D, a zero, the journal size and the total, high
         // byte first: 0x081A = 2074 = 8 + 16 + 2048 + 0 + 2. Boot copy and sum both agree, so
         // only the FAT coverage is left to object.
         std::memcpy(d.logical(0) + 8, sizes, sizeof sizes);
         std::memcpy(d.logical(2073), d.logical(0), 264);
       },
       3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Formatting anew undoes the previous case's damage. The layout is boot sector 0, FRT 1 to 8,
    // FAT 9 to 24, data 25 to 198 and the boot copy 199; the damage functions rely on these
    // numbers.
    format(200, 16, 0);
    c.damage(disk_);
    EXPECT_EQ(os_api_fd_mount(), c.status);
    EXPECT_EQ(fd_state.fd_error_data, c.step);
    EXPECT_EQ(fd_state.fd_ready, 0);
    EXPECT_EQ(os_api_fd_create(bytes("x"), 1), FD_STATUS_NOT_READY);
  }
}

TEST_F(FdDiskTest, MountKeepsTheNewerOfTwoTableSectorsOfOneIndex) {
  struct Case {
    uint8_t first, second;
    bool second_is_newer;
  } cases[] = {{5, 6, true}, {6, 5, false}, {254, 0, true}, {0, 254, false}};
  // The version byte wraps, so 0 counts as newer than 254 and a plain numeric comparison would
  // keep the wrong sector. Each pair is tried both ways round, so the position of a slot cannot
  // decide.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.first) << " " << int(c.second));
    format(200, 16, 0);
    // FRT index 0 in slot 0 and again in spare slot 5, each with its own record.
    ASSERT_EQ(put("old", ""), FD_STATUS_OK);
    const uint8_t slot = fd_state.frt_index_tab[0];
    // Must differ from the slot now holding index 0, or the copy would overwrite its own source.
    const uint8_t other = slot == 5 ? 6 : 5;
    std::memcpy(disk_.logical(1 + other), disk_.logical(1 + slot), 264);
    // The first record's name begins at byte 8. Both names have three letters, so the rest of the
    // record stays valid.
    std::memcpy(disk_.logical(1 + other) + 8, "new", 3);
    disk_.logical(1 + slot)[257] = c.first;
    disk_.logical(1 + other)[257] = c.second;
    ASSERT_EQ(os_api_fd_mount(), FD_STATUS_OK);
    const uint8_t kept = c.second_is_newer ? other : slot;
    const uint8_t dropped = c.second_is_newer ? slot : other;
    EXPECT_EQ(fd_state.frt_index_tab[0], kept);
    // The loser's index byte is erased, which leaves a single sector for index 0 at the next
    // mount.
    EXPECT_EQ(disk_.logical(1 + dropped)[256], 0xFF);
    EXPECT_EQ(all_files().count(c.second_is_newer ? "new" : "old"), 1u);
  }
}

TEST_F(FdDiskTest, LevellingMovesEachSaveToTheNextSpare) {
  format(200, 16, 0);
  std::map<uint8_t, int> slots_used;
  for (int i = 0; i < 8; ++i) {  // each put grows the file: one record save
    ASSERT_EQ(put("f", std::string(i + 1, static_cast<char>('a' + i))), FD_STATUS_OK);
    ++slots_used[fd_state.frt_index_tab[0]];
  }
  // Four of the eight FRT sectors are in use and four are spare, so eight saves that always took
  // the next spare must visit at least four slots.
  EXPECT_GE(slots_used.size(), 4u) << "record saves go round the spares";
  const uint8_t* sector = disk_.logical(1 + fd_state.frt_index_tab[0]);
  EXPECT_EQ(sector[256], 0);
  EXPECT_GT(sector[257], 0) << "each save raises the version";

  // With levelling off a save goes back into its own slot; the remount then shows that such a disk
  // is still valid.
  fd_state.fd_leveling = 0;
  const uint8_t slot = fd_state.frt_index_tab[0];
  ASSERT_EQ(put("g", "x"), FD_STATUS_OK);
  EXPECT_EQ(fd_state.frt_index_tab[0], slot);
  ASSERT_EQ(os_api_fd_mount(), FD_STATUS_OK);
  EXPECT_EQ(all_files(), (Files{{"f", "hhhhhhhh"}, {"g", "x"}}));
}

// --- Journal

TEST_F(FdDiskTest, JournalTakesAtMostItsCapacity) {
  for (uint8_t j : {4, 20}) {
    SCOPED_TRACE(int(j));
    // Erases what the previous round committed, since the target is expected to read 0xFF further
    // down.
    disk_.image.assign(disk_.image.size(), 0xFF);
    format(300, 16, j);
    // For 4 sectors this is 3, for 20 it is min(19, 16) = 16, so both the journal size and the
    // fixed ceiling get tested.
    const uint8_t capacity = std::min<uint8_t>(j - 1, 16);
    ASSERT_EQ(os_api_fd_transactionstart(), FD_STATUS_OK);
    EXPECT_EQ(os_api_fd_transactionstart(), FD_STATUS_TRANSACTION_STARTED);
    const uint32_t data = fd_first_data_sector();
    for (uint8_t i = 0; i < capacity; ++i) {
      // fl_wr_sect_fr_buff takes its content from buffer 0, so every sector gets a letter of its
      // own.
      std::memset(fd_state.sector_buffers[0], 'a' + i, FD_SECT_SIZE);
      ASSERT_EQ(fl_wr_sect_fr_buff(data + i), FD_STATUS_OK);
      EXPECT_EQ(os_api_fd_transaction_capacity_remaining(), capacity - i - 1);
    }
    EXPECT_EQ(fl_wr_sect_fr_buff(data + capacity), FD_STATUS_TRANSACTION_FULL);
    // Rewriting a journaled sector needs no new entry, and reads see it.
    EXPECT_EQ(fl_wr_sect_fr_buff(data), FD_STATUS_OK);
    // Buffer 0 still holds the last letter written, so finding 'b' proves that the sector was
    // really fetched.
    ASSERT_EQ(fl_rd_sect_to_buff(data + 1), FD_STATUS_OK);
    EXPECT_EQ(fd_state.sector_buffers[0][0], 'b');
    // Sectors are stored from the top down: logical sector n starts at (4095 - n) * 264, which
    // makes this the first byte of data + 1.
    EXPECT_EQ(disk_.shadow->at((4095 - data - 1) * 264), 0xFF) << "the target itself is untouched";
    ASSERT_EQ(os_api_fd_transactioncommit(), FD_STATUS_OK);
    EXPECT_EQ(disk_.logical(data + 1)[0], 'b');
    EXPECT_FALSE(disk_.shadow);
    EXPECT_EQ(os_api_fd_transactioncommit(), FD_STATUS_NO_TRANSACTION);
  }
}

TEST_F(FdDiskTest, OverflowingTransactionLeavesTheDiskAsBefore) {
  format(200, 16, 4);  // room for 3 sectors; a create needs 5
  ASSERT_EQ(put("old", "kept"), FD_STATUS_OK);
  ASSERT_EQ(os_api_fd_transactionstart(), FD_STATUS_OK);
  EXPECT_EQ(os_api_fd_create(bytes("new"), 3), FD_STATUS_TRANSACTION_FULL);
  EXPECT_EQ(fd_state.fd_ready, 0) << "tables half-saved: the disk is unmounted";
  EXPECT_EQ(os_api_fd_transactioncommit(), FD_STATUS_NOT_READY);
  EXPECT_FALSE(disk_.shadow);
  ASSERT_EQ(os_api_fd_mount(), FD_STATUS_OK);
  EXPECT_EQ(all_files(), (Files{{"old", "kept"}}));
  // D is 200 - 4 - 8 - 16 - 2 = 170 and "old" holds one sector; the failed create must not have
  // kept any.
  EXPECT_EQ(os_api_fd_freespace(), 169);
}

TEST_F(FdDiskTest, MountReplaysACompleteJournalHeaderOnly) {
  format(200, 16, 8);
  const uint32_t base = fd_state.fd_journal_base;
  const uint32_t target = fd_first_data_sector() + 3;
  // The journal's sectors are laid out by hand: content in slot 1 and the header in slot 2, as a
  // commit stopped before copying would leave them.
  std::memset(disk_.logical(base + 1), 'n', 264);  // new content in slot 1
  uint8_t* header = disk_.logical(base + 2);
  // One entry: the count, the target sector with its low byte first, unlike the boot sector, then
  // the slot holding the content, and 0xFF after the last entry.
  const uint8_t entry[] = {1, static_cast<uint8_t>(target), static_cast<uint8_t>(target >> 8), 1, 0xFF};
  std::memcpy(header, entry, sizeof entry);
  const uint8_t marker[] = {0xE0, 0x71, 0x2D, 0x33};
  std::memcpy(header + 256, marker, 4);

  // An entry count of J or more is no header of this journal.
  header[0] = 8;
  ASSERT_EQ(os_api_fd_mount(), FD_STATUS_OK);
  EXPECT_EQ(disk_.logical(target)[0], 0xFF);
  header[0] = 1;
  ASSERT_EQ(os_api_fd_mount(), FD_STATUS_OK);
  EXPECT_EQ(disk_.logical(target)[0], 'n');
  EXPECT_EQ(header[256], 0xFF) << "the header is erased after the replay";
}

// --- Stops of the process

class FdPowerLossTest : public FdDiskTest {
 protected:
  // Runs `op` on a fresh copy of the prepared disk once for every count of
  // persistent steps it may complete, restarts, mounts and hands the files
  // to `check`. Stops at the first count that lets `op` finish.
  void every_cut(const std::function<void()>& prepare, const std::function<void()>& op,
                 const std::function<void(const Files&, bool finished)>& check) {
    prepare();
    // Taken once, so every cut starts from identical bytes and only the number of permitted steps
    // differs.
    const std::vector<uint8_t> before = disk_.image;
    for (int cut = 0;; ++cut) {
      SCOPED_TRACE(testing::Message() << "cut after " << cut << " steps");
      disk_.image = before;
      // Drops a transaction left open by the previous cut, which would otherwise reach into this
      // run.
      disk_.shadow.reset();
      disk_.restart();
      ASSERT_EQ(os_api_fd_mount(), FD_STATUS_OK);
      const int start = disk_.steps_taken();
      disk_.cut_after(cut);
      op();
      // The operation finished if it used fewer steps than allowed. One with 5 steps still counts
      // as unfinished at cut 5, though all of them were done, and as finished at cut 6; checks
      // must therefore accept the new state for unfinished runs too.
      const bool finished = disk_.steps_taken() - start < cut;
      disk_.restart();
      ASSERT_EQ(os_api_fd_mount(), FD_STATUS_OK);
      std::string why;
      // Decodes the raw image apart from the mounted runtime, so both views of the files have to
      // agree.
      const auto on_disk = read_disk(disk_.image, &why);
      ASSERT_TRUE(on_disk) << why;
      const Files files = all_files();
      EXPECT_EQ(files, *on_disk);
      check(files, finished);
      // A fatal failure inside a helper or `check` only leaves that function, so it is looked for
      // here. The limit of 400 ends the loop if an operation would not finish.
      if (finished || HasFatalFailure() || cut > 400) break;
    }
  }

  void prepare_two_files() {
    // With 256 data bytes in a sector, "keep" fills three sectors and "data" two, so the
    // operations have chains to work on. The 17 journal sectors allow 16 entries.
    format(300, 16, 17);
    ASSERT_EQ(put("keep", pattern(700, 'k')), FD_STATUS_OK);
    ASSERT_EQ(put("data", pattern(300, 'd')), FD_STATUS_OK);
  }

  const Files old_ = {{"keep", pattern(700, 'k')}, {"data", pattern(300, 'd')}};
};

TEST_F(FdPowerLossTest, TransactionGivesTheOldOrTheNewStateOnly) {
  Files new_state = old_;
  new_state["data"].replace(250, 20, std::string(20, 'X'));
  new_state["new"] = "hello";
  every_cut([&] { prepare_two_files(); },
            [&] {
              // Statuses are ignored because a cut may fall into any of these calls; only the
              // files found after the restart count.
              os_api_fd_transactionstart();
              os_api_fd_open(bytes("data"), 4);
              // File pointers count from 1, so 251 is offset 250. The 20 bytes cover 250 to 269
              // and cross the sector border at 256, which puts two data sectors into the
              // transaction.
              os_api_fd_setpointer(251);
              os_api_fd_setdata(bytes(std::string(20, 'X')), 20);
              put("new", "hello");
              os_api_fd_transactioncommit();
            },
            [&](const Files& files, bool finished) {
              if (finished) EXPECT_EQ(files, new_state);
              else EXPECT_TRUE(files == old_ || files == new_state);
            });
}

TEST_F(FdPowerLossTest, JournalReplayCutItselfStillCompletes) {
  Files new_state = old_;
  new_state["data"].replace(0, 5, "ABCDE");
  prepare_two_files();
  // A commit stopped right after its journal header: find that step.
  const std::vector<uint8_t> before = disk_.image;
  auto commit_until = [&](int cut) {
    disk_.image = before;
    disk_.shadow.reset();
    disk_.restart();
    ASSERT_EQ(os_api_fd_mount(), FD_STATUS_OK);
    ASSERT_EQ(os_api_fd_transactionstart(), FD_STATUS_OK);
    ASSERT_EQ(os_api_fd_open(bytes("data"), 4), FD_STATUS_OK);
    ASSERT_EQ(os_api_fd_setdata(bytes("ABCDE"), 5), FD_STATUS_OK);
    // Flushing before the cut is armed leaves only the steps of the commit itself to be counted.
    ASSERT_EQ(os_api_fd_flush(), FD_STATUS_OK);
    disk_.cut_after(cut);
    os_api_fd_transactioncommit();
  };
  commit_until(1);  // the header only
  disk_.restart();
  const std::vector<uint8_t> interrupted_image = disk_.image;
  const auto interrupted_shadow = disk_.shadow;
  // Once the header is on the disk the transaction is decided, so the old state is no longer
  // acceptable. Each round stops the first mount after `cut` steps and expects the second to
  // complete the replay, which works only if sectors may be copied again.
  for (int cut = 0; cut < 8; ++cut) {
    SCOPED_TRACE(cut);
    disk_.image = interrupted_image;
    disk_.shadow = interrupted_shadow;
    disk_.restart();
    disk_.cut_after(cut);
    os_api_fd_mount();
    disk_.restart();
    ASSERT_EQ(os_api_fd_mount(), FD_STATUS_OK);
    EXPECT_EQ(all_files(), new_state);
  }
}

TEST_F(FdPowerLossTest, FileOperationsNeverLoseStoredData) {
  struct Case {
    const char* what;
    std::function<void()> op;
    Files done;
    // Besides old and done, a state the stop may leave.
    std::function<bool(const Files&)> also_ok;
  };
  // An append outside a transaction may stop halfway. Only the first 300 bytes of "data" are
  // compared, so any partial growth passes, but the stored bytes and "keep" must be intact.
  auto prefix_kept = [](const Files& f) {
    const auto it = f.find("data");
    return it != f.end() && f.count("keep") && f.at("keep") == pattern(700, 'k') &&
           it->second.compare(0, 300, pattern(300, 'd')) == 0;
  };
  Files appended = old_, created = old_, deleted = old_, renamed = old_, shortened = old_,
        cut = old_;
  appended["data"] += std::string(400, 'A');
  created["fresh"] = "";
  deleted.erase("data");
  renamed.erase("data");
  renamed["moved"] = pattern(300, 'd');
  shortened["data"].resize(10);
  // cutfromtop(2) removes two whole sectors, 512 bytes, and leaves 188 of the 700.
  cut["keep"] = pattern(700, 'k').substr(512);
  const Case cases[] = {
      {"create", [] { os_api_fd_create(bytes("fresh"), 5); }, created, nullptr},
      {"append across sectors", [] {
         os_api_fd_open(bytes("data"), 4);
         // One past the last of the 300 bytes, so the 400 new ones fill the second sector up to
         // offset 511 and go on into a third.
         os_api_fd_setpointer(301);
         for (int i = 0; i < 2; ++i) os_api_fd_setdata(bytes(std::string(200, 'A')), 200);
         os_api_fd_close();
       }, appended, prefix_kept},
      {"delete", [] { os_api_fd_delete(bytes("data"), 4); }, deleted, nullptr},
      {"rename", [] { os_api_fd_rename(bytes("data"), 4, bytes("moved"), 5); }, renamed, nullptr},
      {"setfilesize", [] {
         os_api_fd_open(bytes("data"), 4);
         os_api_fd_setfilesize(10);
       }, shortened, nullptr},
      {"cutfromtop", [] {
         os_api_fd_open(bytes("keep"), 4);
         os_api_fd_cutfromtop(2);
       }, cut, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    every_cut([&] { prepare_two_files(); },
              c.op,
              [&](const Files& files, bool finished) {
                if (finished) EXPECT_EQ(files, c.done);
                else EXPECT_TRUE(files == old_ || files == c.done || (c.also_ok && c.also_ok(files)));
              });
    // A fatal failure inside every_cut does not leave this loop by itself.
    if (HasFatalFailure()) return;
  }
}

// --- Damage found while working

TEST_F(FdDiskTest, DamagedChainUnmountsInsteadOfReadingAstray) {
  format(200, 16, 0);
  ASSERT_EQ(put("f", pattern(600, 'f')), FD_STATUS_OK);
  // The first sector's FAT entry now points below the data area.
  const uint32_t first = fd_first_data_sector();
  ASSERT_EQ(os_api_fd_open(bytes("f"), 1), FD_STATUS_OK);
  const uint32_t d = fd_state.fd_file[0].first_sector - first;
  // A FAT sector holds 128 two-byte entries, so d / 128 is the index and d % 128 the entry.
  // fat_index_tab turns the index into its present slot, since table sectors move when saved.
  uint8_t* fat_sector = disk_.logical(fd_state.fd_frt_size + 1 + fd_state.fat_index_tab[d / 128]);
  // Writes the value 3, high byte first; logical sector 3 belongs to the FRT.
  fat_sector[2 * (d % 128)] = 0;
  fat_sector[2 * (d % 128) + 1] = 3;
  // Mounting does not follow the chains, so the disk is accepted and the entry is met only while
  // reading.
  ASSERT_EQ(os_api_fd_mount(), FD_STATUS_OK);
  ASSERT_EQ(os_api_fd_open(bytes("f"), 1), FD_STATUS_OK);
  uint8_t buf[255];
  EXPECT_EQ(os_api_fd_getdata(255, buf), 255);
  // The first read stayed within the 256 bytes of sector one. This one gets the last byte there,
  // then needs the next link and stops, so 1 byte is still delivered along with the error.
  EXPECT_EQ(os_api_fd_getdata(255, buf), 1);
  EXPECT_EQ(fd_state.fd_status_code, FD_STATUS_DAMAGED);
  EXPECT_EQ(fd_state.fd_error_data, 86);
  EXPECT_EQ(fd_state.fd_ready, 0);
  EXPECT_EQ(os_api_fd_getdata(255, buf), 0);
  EXPECT_EQ(fd_state.fd_status_code, FD_STATUS_NOT_READY);
}

// A disk damaged anywhere in its used sectors mounts or is refused; the
// file operations on a mounted one end with a status, never reading or
// writing outside their buffers and never looping for ever.
TEST_F(FdDiskTest, RandomDamageIsMetWithAStatus) {
  format(200, 16, 17);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(put("f" + std::to_string(i), pattern(150 * i + 20, 'a' + i)), FD_STATUS_OK);
  // Leaves freed sectors and a freed record, so damage can hit those as well.
  ASSERT_EQ(os_api_fd_delete(bytes("f2"), 2), FD_STATUS_OK);
  const std::vector<uint8_t> pristine = disk_.image;
  // The fixed seed gives the same damage in every run, so a failing round can be repeated.
  std::mt19937 rng(7207);
  int mounted = 0;
  for (int round = 0; round < 400; ++round) {
    disk_.image = pristine;
    for (int n = 1 + static_cast<int>(rng() % 8); n-- > 0;) {
      uint8_t* sector = disk_.logical(rng() % 200);
      // About a third of the changed bytes become 0xFF, the erased value, which in an index byte
      // makes a table sector look unused.
      sector[rng() % FD_SECT_SIZE] = static_cast<uint8_t>(rng() % 3 == 0 ? 0xFF : rng());
    }
    disk_.restart();
    // A refused mount is a valid outcome; only disks that mount go through the file operations.
    if (os_api_fd_mount() != FD_STATUS_OK) continue;
    ++mounted;
    (void)all_files();
    (void)put("f1", pattern(700, 'z'));
    (void)put("new", "n");
    os_api_fd_rename(bytes("f3"), 2, bytes("g3"), 2);
    os_api_fd_delete(bytes("f4"), 2);
    (void)all_files();
  }
  EXPECT_GT(mounted, 100) << "most damage lies in data and must not stop the mount";
}

TEST_F(FdDiskTest, FullDiskAndFullRecordTable) {
  format(40, 4, 0);  // F 8, T 16, D 14
  ASSERT_EQ(os_api_fd_freespace(), 14);
  // Each one-byte file takes a whole sector, so 14 files use up D. The record table is not the
  // limit: four FRT indexes hold 16 records, even though only 4 files were asked for.
  for (int i = 0; i < 14; ++i) ASSERT_EQ(put("f" + std::to_string(i), "x"), FD_STATUS_OK) << i;
  EXPECT_EQ(os_api_fd_create(bytes("more"), 4), FD_STATUS_DISK_FULL);
  EXPECT_EQ(fd_state.fd_error_data, 0);
  EXPECT_EQ(os_api_fd_freespace(), 0);
  // The 300 bytes go in as 200 and 100. The second piece still fits 56 bytes into the file's only
  // sector, which gives the 256 read back below.
  EXPECT_EQ(put("f0", std::string(300, 'y')), FD_STATUS_DISK_FULL) << "no sector to grow into";
  EXPECT_EQ(get("f0"), std::string(256, 'y')) << "what fitted is kept";

  format(200, 16, 0);
  // Names from "n10" on have three characters, hence the two lengths.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(os_api_fd_create(bytes("n" + std::to_string(i)), i < 10 ? 2 : 3), FD_STATUS_OK);
  const uint16_t free_before = os_api_fd_freespace();
  EXPECT_EQ(os_api_fd_create(bytes("n99"), 3), FD_STATUS_FRT_FULL);
  // The sector count must not change when the create fails for want of a record.
  EXPECT_EQ(os_api_fd_freespace(), free_before);
}

}  // namespace
}  // namespace zelk::test
