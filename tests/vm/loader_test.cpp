// The project loader on real images: header, tables, plan, and damaged images refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/test_image.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "vm/project_image.h"
#include "zelk/OS_API/src/os_api_flash.h"

namespace {

using zelk::test::build_image;
using zelk::test::get_le;
using zelk::test::ImageLayout;
using zelk::test::load_test_project;
using zelk::test::put_le;
using zelk::test::TestProject;
using zelk::test::write_app_image;

// The fields have a fixed width and may be filled to the last byte without a terminator, as a
// 36-character id is; strnlen stops at either end.
std::string text(const uint8_t* s, size_t n) { return std::string(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), n)); }

// Takes the image by value because sealing rewrites its checksum in place. With reseal false the
// old sum stays, so a changed byte shows up as a sum error. With true the sum fits again and a
// refusal must come from another check.
int load_raw(std::vector<uint8_t> image, bool reseal = true) {
  if (reseal) project_seal(image.data(), get_le(image, PROJ_HDR_LENGTH, 4));
  write_app_image(image);
  // The limit counts 128-byte blocks, so this value is far above what the flash can hold and never
  // decides the result.
  project.max_app_size = FLASH_SIZE;
  return init_tb_proj();
}

class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    project = ProjectState{};
    pcode.pdm = 0;
    pcode.pmrun = 0;
    pcode.pmst = 0;
  }
  // Marks the globals so a test can see that a refused load left them.
  void mark_globals() {
    // The values differ from those a test image carries, such as 0x1234 for the date code, so a
    // partial load would be noticed.
    project.pm_base = 0xAAAA;
    project.proj_datecode = 0xBBBB;
    project.av_buff_pages = 77;
    project.evh[0].present = 1;
    project.evh[0].handler = 0x123;
  }
  void expect_globals_kept() {
    EXPECT_EQ(project.pm_base, 0xAAAAu);
    EXPECT_EQ(project.proj_datecode, 0xBBBB);
    EXPECT_EQ(project.av_buff_pages, 77u);
    EXPECT_EQ(project.evh[0].handler, 0x123u);
  }
};

TEST_F(Loader, ReleaseImageLoadsHeaderTablesAndPlan) {
  TestProject p;
  p.code = {31};
  p.handlers = {{1, 0x000000, 0x100}, {2, 0x12345, 0x200}, {5, 0xFEFFFF, 0x300}};
  p.var_base = 4;
  p.var_size = 1000;
  p.stack_bytes = 300;
  p.local_size = 50;
  // Leftovers from an earlier project: the load has to clear the suspended flag of event 2 and the
  // presence of event 63, which has no handler here.
  project.evh[2].suspended = 1;
  project.evh[63].present = 1;
  ImageLayout l;
  ASSERT_EQ(load_test_project(p, &l), PROJ_LOADED);

  EXPECT_EQ(project.proj_datecode, 0x1234);
  EXPECT_EQ(project.proj_timecode, 0x5678);
  EXPECT_EQ(project.pm_base, l.code);
  EXPECT_EQ(project.base_sym, l.sym);
  EXPECT_EQ(project.base_html, l.html);
  EXPECT_EQ(project.base_rdata, l.rdata);
  EXPECT_EQ(project.base_extra, l.extra);
  EXPECT_EQ(project.romfile_table, l.romfiles);
  EXPECT_EQ(text(project.proj_name, 32), "test project");
  EXPECT_EQ(text(project.proj_id, 36), p.id);
  EXPECT_EQ(text(project.strdatefield_str, 36), p.datefield);

  EXPECT_EQ(project.evh[1].present, 1);
  EXPECT_EQ(project.evh[1].handler, 0u);
  EXPECT_EQ(project.evh[1].param, 0x100u);
  EXPECT_EQ(project.evh[2].handler, 0x12345u);
  EXPECT_EQ(project.evh[2].suspended, 0);
  EXPECT_EQ(project.evh[5].present, 1) << "0xFFFF with 0xFE is a handler";
  EXPECT_EQ(project.evh[5].handler, 0xFEFFFFu);
  EXPECT_EQ(project.evh[3].present, 0);
  EXPECT_EQ(project.evh[63].present, 0);

  // The stack starts behind the variables, 4 + 1000. Its 300 bytes hold 100 return addresses of 3
  // bytes.
  EXPECT_EQ(project.pm_st_base, 1004u);
  EXPECT_EQ(pcode.pm_st_size, 100);
  EXPECT_EQ(project.var_size, 1004u + 50 + 300);
  // 1004 + 50 + 300 = 1354 bytes need six pages of 256 bytes, and the other 255 of 261 go to the
  // buffers.
  EXPECT_EQ(project.base_buff_page, 6u);
  EXPECT_EQ(project.av_buff_pages, 255u);
  EXPECT_EQ(pcode.pm_sp, 1004u);
  EXPECT_EQ(pcode.pdm, 0u);
  EXPECT_EQ(pcode.pmrun, 1u);
  EXPECT_EQ(pcode.pmst, 1);
  EXPECT_EQ(project.fl_size, 4096u);
  EXPECT_EQ(project.available_flash_space, 4096u);
  EXPECT_EQ(project.last_flash_sector, 4095u);
  EXPECT_EQ(project.firmware_protection_on, 1);
}

TEST_F(Loader, DebugImageStaysStopped) {
  TestProject p;
  p.debug = true;
  // Set to running beforehand, so the zeros below show that the load itself stopped the VM.
  pcode.pmrun = 1;
  pcode.pmst = 1;
  ASSERT_EQ(load_test_project(p), PROJ_LOADED);
  EXPECT_EQ(pcode.pdm, 1u);
  EXPECT_EQ(pcode.pmrun, 0u);
  EXPECT_EQ(pcode.pmst, 0);
  EXPECT_EQ(project.var_size, 304u);
  // 304 + 257 = 561 bytes take three pages; the 304 alone would fit in two.
  EXPECT_EQ(project.base_buff_page, 3u) << "257 bytes of monitor scratch after the data";
}

TEST_F(Loader, DamagedImagesAreRefusedBeforeAnyGlobalChanges) {
  const std::vector<uint8_t> good = build_image(TestProject{});
  struct Case {
    const char* what;
    void (*damage)(std::vector<uint8_t>&);
    // Damage to a header field is sealed again so that the sum does not hide the check of that
    // field. The length past the region stays unsealed, because sealing goes by that length and
    // would run beyond the vector.
    bool reseal;
  };
  const Case cases[] = {
      {"one byte changed", [](std::vector<uint8_t>& i) { i[200] ^= 1; }, false},
      {"length 0 with a zero sum", [](std::vector<uint8_t>& i) { put_le(i, PROJ_HDR_LENGTH, 0, 4); }, true},
      {"length past the readable region",
       [](std::vector<uint8_t>& i) { put_le(i, PROJ_HDR_LENGTH, FLASH_APP_READ_END - FLASH_APP_BASE, 4); }, false},
      {"project name outside the readable region",
       [](std::vector<uint8_t>& i) { put_le(i, PROJ_HDR_NAME_OFS, 0xFFFFFFF0, 4); }, true},
      {"event table outside the readable region",
       [](std::vector<uint8_t>& i) { put_le(i, PROJ_HDR_EVENT_TABLE, 0xBFFF0, 4); }, true},
      {"extra table outside the readable region",
       [](std::vector<uint8_t>& i) { put_le(i, PROJ_HDR_EXTRA_TABLE, 0xFFFFFFFF, 4); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so the damages do not add up.
    std::vector<uint8_t> image = good;
    c.damage(image);
    mark_globals();
    EXPECT_EQ(load_raw(image, c.reseal), PROJ_DAMAGED);
    expect_globals_kept();
  }

  SCOPED_TRACE("erased region");
  // Erased flash reads as 0xFF, so there is no header at all, only a length with all bits set.
  std::memset(os_api_flash + FLASH_APP_BASE, 0xFF, FLASH_SIZE - FLASH_APP_BASE);
  project.max_app_size = FLASH_SIZE;
  mark_globals();
  EXPECT_EQ(init_tb_proj(), PROJ_DAMAGED);
  expect_globals_kept();
}

TEST_F(Loader, LengthLimitIsCountedInBlocks) {
  std::vector<uint8_t> image = build_image(TestProject{});
  write_app_image(image);
  // The remainder is dropped: 1000 bytes count as 7 blocks, so a limit of 7 accepts them and 6
  // refuses.
  const uint32_t blocks = get_le(image, PROJ_HDR_LENGTH, 4) / 128;
  project.max_app_size = blocks;
  EXPECT_EQ(init_tb_proj(), PROJ_LOADED);
  project.max_app_size = blocks - 1;
  EXPECT_EQ(init_tb_proj(), PROJ_DAMAGED);
}

TEST_F(Loader, OddLengthSumsTheByteAfterTheEnd) {
  TestProject p;
  p.code = {32, 31, 32};
  std::vector<uint8_t> image = build_image(p);
  const uint32_t length = get_le(image, PROJ_HDR_LENGTH, 4);
  // The code bytes were chosen to make the length odd; with an even one the next byte would lie
  // outside the sum and the test would prove nothing.
  ASSERT_EQ(length % 2, 1u);
  image[length] = 0x5A;  // outside the image, inside its last word
  EXPECT_EQ(load_raw(image, false), PROJ_DAMAGED);
  EXPECT_EQ(load_raw(image, true), PROJ_LOADED);
}

TEST_F(Loader, EventTableLengthBoundsTheEntriesRead) {
  TestProject p;
  p.handlers = {{0, 0x10, 0}};
  // The handler is listed, but a table of no entries must not be read, so the record planted below
  // survives.
  p.event_entries = 0;
  project.evh[0] = EvhRecord{1, 0x777, 9, 1};
  ASSERT_EQ(load_test_project(p), PROJ_LOADED);
  EXPECT_EQ(project.evh[0].handler, 0x777u) << "records beyond the table keep their values";
  EXPECT_EQ(project.evh[0].suspended, 1);

  p.event_entries = 125;  // 1000 bytes
  p.handlers = {{63, 0x20, 0}, {64, 0x30, 0}};
  ASSERT_EQ(load_test_project(p), PROJ_LOADED);
  EXPECT_EQ(project.evh[63].handler, 0x20u);
}

TEST_F(Loader, MemoryPlanLimits) {
  struct Case {
    const char* what;
    uint32_t var_base, var_size, stack_bytes;
    bool debug;
    int result;
    uint32_t av_buff_pages, st_size;
  };
  // 4 + 66556 = 66560 bytes are exactly 260 pages, which leaves one of 261. The debug build adds
  // 257 bytes and would need 262.
  const Case cases[] = {
      {"variables end at 66560", 4, 66556, 0, false, PROJ_LOADED, 1, 0},
      {"same built for debugging", 4, 66556, 0, true, PROJ_NO_MEMORY, 77, 0},
      {"stack 900 bytes: depth 300 cut to 8 bits", 4, 252, 900, false, PROJ_LOADED, 259, 44},
      {"base and size overflow 32 bits", 0xFFFFFF00, 0x200, 0, false, PROJ_NO_MEMORY, 77, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestProject p;
    // In the last case the sum is 0x100000100, which 32 bits cut to a harmless-looking 0x100, so
    // the loader must notice the overflow.
    p.var_base = c.var_base;
    p.var_size = c.var_size;
    // 900 bytes are 300 entries, and 300 - 256 leaves 44. Those take 132 bytes, so 256 + 132 = 388
    // bytes use two pages and 259 remain.
    p.stack_bytes = c.stack_bytes;
    p.debug = c.debug;
    project.av_buff_pages = 77;
    pcode.pmst = 0;
    EXPECT_EQ(load_test_project(p), c.result);
    EXPECT_EQ(project.av_buff_pages, c.av_buff_pages);
    EXPECT_EQ(pcode.pm_st_size, c.st_size);
    if (c.result == PROJ_NO_MEMORY) {
      EXPECT_EQ(pcode.pmst, 0) << "the VM is not armed";
    }
  }
}

}  // namespace
