// Running compiled language programs on the VM in-process.
#include "tests/tools/zl_run.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "src/zelk_api.h"
#include "tests/support/fresh_runtime.h"
#include "tests/support/test_image.h"
#include "vm/loader.h"
#include "vm/user_buffer.h"
#include "vm/vm_thread.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_flash.h"

namespace zelk::test {

ZlRun::ZlRun(const std::string& source, zlang::Options options) {
  if (!options.build_time) options.build_time = 1797606270;
  result = zlang::compile(source, options);
  if (!result.ok()) return;
  fresh_runtime();  // no state (a pattern, a queued event) is left from an earlier test
  zelk::test::write_app_image(result.image.image);
  project.max_app_size = 0x800000 / FLASH_BLOCK_SIZE;
  if (init_tb_proj() != PROJ_LOADED) return;
  os_api_proc2_start();
  loaded = true;
}

void ZlRun::handle(std::initializer_list<std::vector<uint8_t>> records) {
  for (const std::vector<uint8_t>& record : records) {
    GlobalLock lock;
    ASSERT_EQ(ev2_fifo_in(record.data()), 0);
  }
  for (int i = 0; i < 10000000; ++i)
    if (os_api_proc2_step() == Proc2Step::idle && vm_thread.result == VM_FETCH) return;
  FAIL() << "the handlers did not finish";
}

uint32_t ZlRun::address(const std::string& global) const {
  for (const zlang::DebugVar& v : result.debug.vars)
    if (v.name == global) return v.address;
  ADD_FAILURE() << "no variable " << global;
  return 0;
}

int64_t ZlRun::value(const std::string& global) const {
  for (const zlang::DebugVar& v : result.debug.vars) {
    if (v.name != global) continue;
    uint32_t u = 0;
    for (uint32_t i = 0; i < std::min<uint32_t>(v.size, 4); ++i) u |= static_cast<uint32_t>(user_buffer[v.address + i]) << (8 * i);
    if (v.type[0] == 's' && v.type != "string") {
      const uint32_t bits = v.size * 8;
      if (bits < 32 && (u >> (bits - 1)) & 1) u |= ~((1u << bits) - 1);
      return static_cast<int32_t>(u);
    }
    return u;
  }
  ADD_FAILURE() << "no variable " << global;
  return 0;
}

std::string ZlRun::text(const std::string& global) const {
  const uint32_t a = address(global);
  return std::string(reinterpret_cast<const char*>(user_buffer + a + 2), user_buffer[a]);
}

}  // namespace zelk::test
