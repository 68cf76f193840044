// Start-up of the host files: the flash disk's backing file.
#include <fcntl.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "src/fd.h"
#include "tests/support/temp_dir.h"

namespace zelk::test {
namespace {

class FdFileTest : public ::testing::Test {
 protected:
  void TearDown() override { zelk_api_fd_close(); }
  TempCwd cwd_;
};

TEST_F(FdFileTest, MissingFileIsCreatedErasedAndOwnerOnly) {
  ASSERT_EQ(zelk_api_fd_init(), 1);
  const std::string content = read_file(FD_FILE);
  // The whole file is 0xFF, the state of erased flash.
  EXPECT_EQ(content, std::string(FD_FILE_SIZE, '\xff'));
  EXPECT_EQ(std::filesystem::status(FD_FILE).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_GE(fd_host.fd, 0);
  // With this flag the kernel closes the descriptor on exec, so a program started from here does
  // not inherit it.
  EXPECT_TRUE(fcntl(fd_host.fd, F_GETFD) & FD_CLOEXEC) << "a restart would leak it";
}

TEST_F(FdFileTest, ExistingFileIsOpenedAsItIs) {
  ASSERT_TRUE(write_file(FD_FILE, "disk content"));
  ASSERT_EQ(zelk_api_fd_init(), 1);
  // The twelve bytes stay as they are: an existing file is neither erased nor extended to
  // FD_FILE_SIZE.
  EXPECT_EQ(read_file(FD_FILE), "disk content");
  char buf[4] = {};
  EXPECT_EQ(pread(fd_host.fd, buf, 4, 0), 4);
  EXPECT_EQ(write(fd_host.fd, "x", 1), 1) << "opened for writing";
}

TEST_F(FdFileTest, FileThatCannotBeOpenedFailsTheStart) {
  // A directory under the file's name cannot be opened for writing, whatever rights the test runs
  // with. The descriptor then stays at -1, the value that stands for closed.
  std::filesystem::create_directory(FD_FILE);
  EXPECT_EQ(zelk_api_fd_init(), 0);
  EXPECT_EQ(fd_host.fd, -1);
}

TEST_F(FdFileTest, CloseAndReopen) {
  ASSERT_EQ(zelk_api_fd_init(), 1);
  // After a close the descriptor must be -1, and a later init has to open the file again.
  zelk_api_fd_close();
  EXPECT_EQ(fd_host.fd, -1);
  ASSERT_EQ(zelk_api_fd_init(), 1);
  EXPECT_GE(fd_host.fd, 0);
}

}  // namespace
}  // namespace zelk::test
