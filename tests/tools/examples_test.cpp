// The examples: each loads with its memory plan, the build writes their images, some run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/zelk_api.h"
#include "tests/support/fresh_runtime.h"
#include "tests/support/test_image.h"
#include "tools/zasm/zasm.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "vm/user_buffer.h"
#include "vm/vm_thread.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_flash.h"
#include "zelk/OS_API/src/os_api_pat.h"

namespace {

// The example folders: examples/<name>/<name>.zs.
std::vector<std::string> example_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(ZELK_SOURCE_DIR) + "/examples")) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() && std::filesystem::exists(entry.path() / (name + ".zs"))) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string source_of(const std::string& name) {
  return std::string(ZELK_SOURCE_DIR) + "/examples/" + name + "/" + name + ".zs";
}

int load(std::span<const uint8_t> image) {
  zelk::test::write_app_image(image);
  project.max_app_size = 0x800000 / FLASH_BLOCK_SIZE;
  return init_tb_proj();
}

uint32_t u32(const std::vector<uint8_t>& b, uint32_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Every example assembles and the loader accepts it with the memory plan
// and the handlers the assembler wrote.
TEST(Examples, LoaderAcceptsEveryExampleWithItsMemoryPlan) {
  const std::vector<std::string> names = example_names();
  for (const char* mine : {"hello", "blink", "udp-echo", "web"})
    EXPECT_NE(std::find(names.begin(), names.end(), mine), names.end()) << mine;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    zasm::Options opt;
    opt.build_time = 1797606270;
    const zasm::Result r = zasm::assemble_file(source_of(name), opt);
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_TRUE(r.warnings.empty());
    ASSERT_EQ(load(r.image), PROJ_LOADED);
    const zasm::Layout& l = r.layout;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(project.proj_name)), name);
    EXPECT_EQ(project.pm_base, l.code_base);
    EXPECT_EQ(project.pm_st_base, l.var_base + l.var_size);
    EXPECT_EQ(pcode.pm_st_size, l.stack_bytes / 3);
    EXPECT_EQ(project.var_size, l.data_end);
    EXPECT_EQ(project.base_buff_page, (l.data_end + 255) / 256);
    EXPECT_EQ(project.av_buff_pages, 261 - project.base_buff_page);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(project.strdatefield_str), 36),
              "Fri, 18-Dec-26 15:04:30 261218150430");
    EXPECT_EQ(pcode.pmrun, 1u);  // release builds start at once
    for (uint32_t code = 0; code < 64; ++code) {
      const uint32_t entry = u32(r.image, 96) + 8 * code;
      const uint32_t handler = u32(r.image, entry) & 0xFFFFFF;
      EXPECT_EQ(project.evh[code].present, handler != 0xFFFFFF) << code;
      if (handler != 0xFFFFFF) {
        EXPECT_EQ(project.evh[code].handler, handler) << code;
        EXPECT_LT(handler, l.code_size) << code;
      }
    }
  }
  // The handlers are where the sources put them.
  const zasm::Result hello = zasm::assemble_file(source_of("hello"));
  ASSERT_EQ(load(hello.image), PROJ_LOADED);
  EXPECT_EQ(project.evh[1].handler, static_cast<uint32_t>(hello["on_init"]));
  EXPECT_EQ(project.evh[2].handler, static_cast<uint32_t>(hello["on_timer"]));
}

// What the build wrote is a whole flash image the loader accepts.
TEST(Examples, BuildWritesFlashImagesAndBareImages) {
  for (const std::string& name : example_names()) {
    SCOPED_TRACE(name);
    const std::string dir = std::string(ZELK_BINARY_DIR) + "/examples/" + name;
    std::ifstream flash_file(dir + "/flash", std::ios::binary);
    std::ifstream image_file(dir + "/" + name + ".img", std::ios::binary);
    ASSERT_TRUE(flash_file && image_file) << "build the examples first";
    const std::vector<uint8_t> flash((std::istreambuf_iterator<char>(flash_file)), {});
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(image_file)), {});
    ASSERT_EQ(flash.size(), FLASH_SIZE);
    EXPECT_EQ(flash[0], 0xFF);
    ASSERT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + FLASH_APP_BASE));
    EXPECT_EQ(flash[FLASH_APP_BASE + image.size()], 0xFF);
    std::memcpy(os_api_flash, flash.data(), FLASH_SIZE);
    project.max_app_size = 0x800000 / FLASH_BLOCK_SIZE;
    EXPECT_EQ(init_tb_proj(), PROJ_LOADED);
  }
}

// Loads an example and runs its start-up code on the VM thread.
zasm::Result start_example(const std::string& name) {
  zasm::Result r = zasm::assemble_file(source_of(name));
  EXPECT_TRUE(r.ok()) << r.error_text();
  zelk::test::fresh_runtime();  // no state (a pattern, a queued event) is left from an earlier test
  EXPECT_EQ(load(r.image), PROJ_LOADED);
  os_api_proc2_start();
  return r;
}

// Queues the event records and lets the VM thread handle them all.
void handle(std::initializer_list<std::vector<uint8_t>> records) {
  for (const std::vector<uint8_t>& record : records) {
    GlobalLock lock;
    ASSERT_EQ(ev2_fifo_in(record.data()), 0);
  }
  for (int i = 0; i < 100000; ++i)
    if (os_api_proc2_step() == Proc2Step::idle && vm_thread.result == VM_FETCH) return;
  FAIL() << "the handlers did not finish";
}

std::string text_at(uint32_t addr) {
  return std::string(reinterpret_cast<const char*>(user_buffer + addr + 2), user_buffer[addr]);
}

TEST(Examples, HelloCountsTimerEvents) {
  const zasm::Result r = start_example("hello");
  handle({{0x01}, {0x02}, {0x02}});
  EXPECT_EQ(user_buffer[r["ticks"]], 2);
  EXPECT_EQ(text_at(r["line"]), "tick 2");
  EXPECT_EQ(user_buffer[r["line"] + 1], 32);  // init_strings set the capacity
}

TEST(Examples, BlinkPlaysItsPatternsInTurn) {
  start_example("blink");
  handle({{0x01}});
  // "R-R-R-G-G-G-": red on steps 0, 2, 4, green on 6, 8, 10 (bit 15 = step 0).
  EXPECT_EQ(pat_state.pat.en, 1);
  EXPECT_EQ(pat_state.pat.len, 12);
  EXPECT_EQ(pat_state.pat.red, 0xA800);
  EXPECT_EQ(pat_state.pat.green, 0x02A0);
  EXPECT_EQ(pat_state.pat.fast, 0);
  pat_state.pat.en = 0;  // the pattern service stops it and queues its end:
  handle({{0x48, 0}});   // the next is "*B-B-B-B-"
  EXPECT_EQ(pat_state.pat.len, 8);
  EXPECT_EQ(pat_state.pat.red, 0xAA00);
  EXPECT_EQ(pat_state.pat.fast, 1);
  handle({{0x5F, 3}});  // the button overrides with "**R-R-R-R-"
  EXPECT_EQ(pat_state.pat.red, 0xAA00);
  EXPECT_EQ(pat_state.pat.green, 0);
  EXPECT_EQ(pat_state.pat.fast, 2);
}

// The assembler's limits are the loader's: a plan that just fits loads, a
// debug build of it does not, and a damaged byte is caught by the checksum.
TEST(Examples, AssemblerLimitsMatchTheLoader) {
  zasm::Result r = zasm::assemble(".stack 0\n.var v, 66556\nret\n");
  ASSERT_TRUE(r.ok()) << r.error_text();
  ASSERT_EQ(load(r.image), PROJ_LOADED);
  EXPECT_EQ(project.av_buff_pages, 1u);
  std::vector<uint8_t> damaged = r.image;
  damaged[r.layout.code_base] ^= 0x40;
  EXPECT_EQ(load(damaged), PROJ_DAMAGED);
  // The largest image the assembler writes is still wholly readable.
  r = zasm::assemble(".rdata\n.space 786431 - 128 - 512 - 12 - 108 - 1\n");
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r.image.size(), 786430u);
  EXPECT_EQ(load(r.image), PROJ_LOADED);
}

}  // namespace
