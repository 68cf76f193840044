// The flash disk's backing file "fd" and its transaction shadow "fd.shd".
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "src/fd.h"
#include "tests/support/temp_dir.h"
#include "vm/loader.h"
#include "vm/object_defaults.h"
#include "zelk/OS_API/src/os_api_fd.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

// The backing files have relative names, so the test runs in a temporary working directory. As a
// member, cwd_ exists before SetUp opens "fd" and outlasts the close in TearDown.
class FdHostTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zelk_api_fd_init(), 1); }
  void TearDown() override { zelk_api_fd_close(); }

  // Writes through the driver, so the data lands in whichever file is current. sector_of looks
  // into a file by name instead, and the two together show where a write went.
  static void write_sector(uint32_t p, char fill) {
    const std::string s(FD_SECTOR_SIZE, fill);
    ASSERT_EQ(zelk_api_fd_write(p * FD_SECTOR_SIZE, FD_SECTOR_SIZE, reinterpret_cast<const uint8_t*>(s.data())),
              FD_SECTOR_SIZE);
  }
  // Gives the first byte of the sector, or '?' if the file is too short to reach it.
  static char sector_of(const std::string& file, uint32_t p) {
    const std::string content = read_file(file);
    return content.size() > p * FD_SECTOR_SIZE ? content[p * FD_SECTOR_SIZE] : '?';
  }

  TempCwd cwd_;
};

TEST_F(FdHostTest, ErasedFileAndSectorsAtTheirOffsets) {
  struct stat st;
  ASSERT_EQ(stat("fd", &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(FD_FILE_SIZE));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(zelk_api_fd_get_sector_count(), 4096u);
  write_sector(7, 'a');
  uint8_t buf[FD_SECTOR_SIZE];
  ASSERT_EQ(zelk_api_fd_read(7 * FD_SECTOR_SIZE, FD_SECTOR_SIZE, buf), FD_SECTOR_SIZE);
  EXPECT_EQ(buf[0], 'a');
  ASSERT_EQ(zelk_api_fd_read(6 * FD_SECTOR_SIZE, FD_SECTOR_SIZE, buf), FD_SECTOR_SIZE);
  // A sector that was not written reads as erased flash, with its bits set.
  EXPECT_EQ(buf[0], 0xFF);
  // Ten bytes are left before the end of the file. The result is 0 and not 10: a sector that
  // cannot be read in full counts as a failure.
  EXPECT_EQ(zelk_api_fd_read(FD_FILE_SIZE - 10, FD_SECTOR_SIZE, buf), 0u) << "short read";
}

TEST_F(FdHostTest, ShadowTakesTheWritesUntilTheCommit) {
  write_sector(0, 'A');
  ASSERT_EQ(zelk_api_fd_transactionstart(), 1);
  EXPECT_TRUE(fs::exists("fd.shd"));
  EXPECT_FALSE(fs::exists("fd.shd.part"));
  write_sector(0, 'B');
  EXPECT_EQ(sector_of("fd", 0), 'A');
  EXPECT_EQ(sector_of("fd.shd", 0), 'B');
  // A second start must not copy "fd" again, as that would bring back 'A' and lose the 'B' written
  // since.
  ASSERT_EQ(zelk_api_fd_transactionstart(), 1);
  EXPECT_EQ(sector_of("fd.shd", 0), 'B') << "the open transaction keeps its shadow";
  ASSERT_EQ(zelk_api_fd_transactioncommit(), 1);
  EXPECT_FALSE(fs::exists("fd.shd"));
  EXPECT_EQ(sector_of("fd", 0), 'B');
  write_sector(1, 'C');
  EXPECT_EQ(sector_of("fd", 1), 'C') << "writes go to the disk file again";
  EXPECT_EQ(zelk_api_fd_transactioncommit(), 0) << "no shadow to commit";
  EXPECT_GE(fd_host.fd, 0);
}

TEST_F(FdHostTest, MountCompletesAnInterruptedCommitOnly) {
  write_sector(0, 'A');
  ASSERT_EQ(zelk_api_fd_mount(), 1);
  EXPECT_EQ(sector_of("fd", 0), 'A') << "no shadow: the disk file is untouched";

  // A copy that stopped part-way is no shadow.
  ASSERT_TRUE(write_file("fd.shd.part", std::string(100, 'P')));
  ASSERT_EQ(zelk_api_fd_mount(), 1);
  EXPECT_FALSE(fs::exists("fd.shd.part"));
  EXPECT_EQ(sector_of("fd", 0), 'A');

  // A stop after the shadow was complete: the shadow becomes the disk.
  ASSERT_EQ(zelk_api_fd_transactionstart(), 1);
  write_sector(0, 'S');
  zelk_api_fd_close();
  ASSERT_EQ(zelk_api_fd_init(), 1);  // the next start opens "fd"
  // Opening alone leaves the old content in place. It is the mount that finds the complete shadow
  // and puts it in the place of "fd".
  EXPECT_EQ(sector_of("fd", 0), 'A');
  ASSERT_EQ(zelk_api_fd_mount(), 1);
  EXPECT_FALSE(fs::exists("fd.shd"));
  EXPECT_EQ(sector_of("fd", 0), 'S');
  uint8_t buf[FD_SECTOR_SIZE];
  // Reading through the driver shows that its descriptor follows the new file and does not stay on
  // the replaced one.
  ASSERT_EQ(zelk_api_fd_read(0, FD_SECTOR_SIZE, buf), FD_SECTOR_SIZE);
  EXPECT_EQ(buf[0], 'S');
}

// A transaction on the real files, stopped after the journal steps but
// before the shadow replaced "fd": the next start mounts the new state.
TEST_F(FdHostTest, StopBeforeTheHostCommitKeepsTheTransaction) {
  // The same 4096 sectors that the host file has, so the last index is 4095.
  project.fl_size = project.available_flash_space = 4096;
  project.last_flash_sector = 4095;
  project.firmware_protection_on = 1;
  fd_proc2_defaults();
  ASSERT_EQ(os_api_fd_format(200, 16, 8), FD_STATUS_OK);
  ASSERT_EQ(os_api_fd_mount(), FD_STATUS_OK);
  ASSERT_EQ(os_api_fd_transactionstart(), FD_STATUS_OK);
  // The file is created inside the transaction, so it exists in the shadow while "fd" still holds
  // the freshly formatted, empty disk.
  ASSERT_EQ(os_api_fd_create(reinterpret_cast<const uint8_t*>("t"), 1), FD_STATUS_OK);
  const FdHostOps saved = fd_host_ops;
  fd_host_ops.transactioncommit = [] { return 0; };  // the process stops here
  os_api_fd_transactioncommit();
  fd_host_ops = saved;
  EXPECT_TRUE(fs::exists("fd.shd"));

  // Plays the restart: the host file is opened anew and the defaults are set again before
  // mounting.
  ASSERT_EQ(zelk_api_fd_init(), 1);
  fd_proc2_defaults();
  ASSERT_EQ(os_api_fd_mount(), FD_STATUS_OK);
  // The one file can come from nowhere but the shadow, so the count proves that the mount took it
  // over.
  EXPECT_EQ(os_api_fd_getnumfiles(), 1);
  EXPECT_FALSE(fs::exists("fd.shd"));
  fd_proc2_defaults();
}

}  // namespace
}  // namespace zelk::test
