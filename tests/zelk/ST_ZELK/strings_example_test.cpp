// The strings example, assembled from its source, loaded and started: its
// system-init handler builds its lines of text through the string, date,
// float and long calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/syscall_fixture.h"
#include "tools/zasm/zasm.h"
#include "vm/loader.h"
#include "vm/vm_thread.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_flash.h"

namespace {

TEST(StringsExample, SystemInitBuildsItsLines) {
  const zasm::Result r = zasm::assemble_file(ZELK_SOURCE_DIR "/examples/strings/strings.zs");
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_TRUE(r.warnings.empty());
  std::memset(user_buffer, 0, sizeof user_buffer);
  ev2_fifo_init();
  ev_fifo_init();
  zasm::load_into_flash(r.image);
  project.max_app_size = FLASH_SIZE / FLASH_BLOCK_SIZE;
  ASSERT_EQ(init_tb_proj(), PROJ_LOADED);

  const uint8_t sys_init[] = {0x01};
  ASSERT_EQ(ev2_fifo_in(sys_init), 0);
  os_api_proc2_start();
  int steps = 0;
  while (os_api_proc2_step() == Proc2Step::busy && ++steps < 100000) {
  }
  EXPECT_EQ(syscall_state.pm_stat, 0);

  using zelk::test::SyscallCall;
  EXPECT_EQ(SyscallCall::text(r["date_line"]), "2026-12-18 Fri, day 9848");
  EXPECT_EQ(SyscallCall::text(r["circle_line"]), "r = 2.5: area 19.635 = 1.9635e+001");
  EXPECT_EQ(SyscallCall::text(r["long_line"]), "2^31 = 2147483648 = &h80000000, signed -2147483648");
}

}  // namespace
