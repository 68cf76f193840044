// A restart that cannot replace the process image returns to the caller,
// and the application goes on in its working directory with the flash disk
// and the command output of the host layer.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "src/exec.h"
#include "src/fd.h"
#include "src/restart.h"
#include "tests/support/temp_dir.h"

namespace zelk::test {
namespace {

TEST(RestartTest, FailedReplacementReturnsInTheWorkingDirectory) {
  TempDir start;
  TempCwd working_dir;
  ASSERT_EQ(zelk_api_fd_init(), 1);
  ASSERT_EQ(zelk_api_exec_table_alloc(), 1);
  char name[] = "zelk";
  char* argv[] = {name, nullptr};
  const ProcessState saved = process_state;
  process_state.g_argv = argv;
  process_state.executable = start / "missing-executable";
  process_state.start_dir = start.path();

  zelk_api_reboot();

  EXPECT_EQ(std::filesystem::current_path(), working_dir.path());
  EXPECT_GE(fd_host.fd, 0);
  EXPECT_EQ(zelk_api_exec_with_result("echo a"), 1u);
  zelk_api_fd_close();
  zelk_api_exec_table_free();
  process_state = saved;
}

}  // namespace
}  // namespace zelk::test
