// The flash image store: the file "flash" of the working directory and its
// memory mirror.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/test_image.h"
#include "vm/project_image.h"
#include "zelk/OS_API/src/os_api_flash.h"

namespace zelk::test {
namespace {

// The host layer's log mirrored where the tests read it (before its first record).
const int log_to_stderr = setenv("ZELK_LOG_STDERR", "1", 1);

// Byte i is i * 7 plus the number of its 64 KiB bank, cut to 8 bits. Within a bank the values
// repeat after 256 bytes, so the bank term is what tells equal offsets apart: offset 0 holds 0,
// offset 0x10000 holds 1.
std::string pattern_image() {
  std::string image(FLASH_SIZE, '\0');
  for (uint32_t i = 0; i < FLASH_SIZE; ++i) image[i] = static_cast<char>((i * 7 + (i >> 16)) & 0xFF);
  return image;
}

// A new fixture is built for each test, but os_api_flash is not part of it and keeps what an
// earlier test left there. Tests therefore run os_api_flash_init before they rely on the mirror.
class FlashTest : public ::testing::Test {
 protected:
  static bool mirror_is(const std::string& image) {
    return image.size() == FLASH_SIZE && std::memcmp(os_api_flash, image.data(), FLASH_SIZE) == 0;
  }
  // The file must be written first, because the init call is what copies it into the mirror. A
  // failed ASSERT here leaves this helper only, and the calling test carries on.
  static void load_pattern() {
    ASSERT_TRUE(write_file("flash", pattern_image()));
    ASSERT_EQ(os_api_flash_init(), 1);
  }
  TempCwd cwd_;
  const std::string erased_ = std::string(FLASH_SIZE, '\xff');
};

TEST_F(FlashTest, MissingOrShortFileIsReplacedByAnErasedImage) {
  for (const char* start : {"missing", "short"}) {
    SCOPED_TRACE(start);
    // Zeros differ from the erased value 0xFF, so a mirror that init did not fill cannot pass as
    // erased.
    std::memset(os_api_flash, 0, FLASH_SIZE);
    std::filesystem::remove("flash");
    if (std::string(start) == "short") {
      ASSERT_TRUE(write_file("flash", std::string(100, '\0')));
    }
    ASSERT_EQ(os_api_flash_init(), 1);
    EXPECT_TRUE(read_file("flash") == erased_);
    EXPECT_TRUE(mirror_is(erased_));
  }
}

// An application image copied where the whole flash image belongs is
// replaced like any short file, but the log names the option that builds
// the whole image; other short files are replaced without a word.
TEST_F(FlashTest, ShortFileHoldingAnApplicationImageIsNamedInTheLog) {
  TestProject project;
  project.code = {0x00};
  const std::vector<uint8_t> image = build_image(project);
  std::string damaged(image.begin(), image.end());
  damaged[PROJ_HEADER_SIZE] ^= 1;
  for (const auto& [content, warned] : {std::pair{std::string(image.begin(), image.end()), true},
                                        {damaged, false},
                                        {std::string(PROJ_HEADER_SIZE - 1, '\0'), false}}) {
    SCOPED_TRACE(content.size());
    ASSERT_TRUE(write_file("flash", content));
    testing::internal::CaptureStderr();
    ASSERT_EQ(os_api_flash_init(), 1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("<4> [flash] 'flash' holds a bare application image of " + std::to_string(content.size()) +
                       " bytes") != std::string::npos && log.find("zelk-as --flash") != std::string::npos,
              warned)
        << log;
    EXPECT_TRUE(mirror_is(erased_));
  }
}

TEST_F(FlashTest, FullFileIsLoadedAsItIs) {
  load_pattern();
  EXPECT_TRUE(mirror_is(pattern_image()));
  EXPECT_TRUE(read_file("flash") == pattern_image());
}

TEST_F(FlashTest, ImageThatCannotBeStoredReportsFailure) {
  // A directory of that name cannot be opened as a file for writing, so init has nowhere to store
  // the erased image.
  std::filesystem::create_directory("flash");
  EXPECT_EQ(os_api_flash_init(), 0);
  EXPECT_TRUE(mirror_is(erased_)) << "the runtime runs on with an erased mirror";
}

TEST_F(FlashTest, ApplicationReadsStopAtTheFirstMebibyte) {
  load_pattern();
  const std::string image = pattern_image();
  struct Case {
    uint32_t addr, len;
    bool copies;
  };
  // Offsets count from FLASH_APP_BASE, 0x40000 by these figures: 0xBFFFE + 0x40000 + 1 = 0xFFFFF
  // passes, while an end of exactly 0x100000 is already refused.
  const Case cases[] = {
      {0, 16, true},
      {0xBFFFE, 1, true},    // ends at 0xFFFFF
      {0xBFFFF, 1, false},   // would end at 0x100000
      {0xBFFF0, 32, false},  // straddles the bound: nothing at all
      {0x100, 0, false},
      {0xFFFFFFF0, 0x20, false},  // wraps in 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.addr << " " << c.len);
    std::vector<uint8_t> dst(64, 0xEE);
    fl_get_new(c.addr, c.len, dst.data());
    // The whole 64 bytes are compared, so a refused read must leave the buffer alone and a good
    // one must not write beyond len.
    std::vector<uint8_t> expected(64, 0xEE);
    if (c.copies) std::memcpy(expected.data(), image.data() + FLASH_APP_BASE + c.addr, c.len);
    EXPECT_EQ(dst, expected);
  }
}

TEST_F(FlashTest, BankedAndBlockReadsComeFromTheMirror) {
  load_pattern();
  const std::string image = pattern_image();
  uint8_t dst[256];

  std::memset(dst, 0xEE, sizeof dst);
  // The second argument packs the bank in its upper bits and the count in the low byte. Bank 1,
  // count 5 at 0x123 reads from image offset 0x50123.
  EXPECT_EQ(fl_get(0x123, (1u << 8) | 5, dst), 0);
  EXPECT_EQ(std::memcmp(dst, image.data() + 0x40000 + 0x10000 + 0x123, 5), 0);
  EXPECT_EQ(dst[5], 0xEE);

  std::memset(dst, 0xEE, sizeof dst);
  fl_get(0x123, 1u << 8, dst);  // count 0
  fl_get(0xFFFFFF00, (0xFFu << 8) | 255, dst);  // past the image
  EXPECT_EQ(dst[0], 0xEE);

  fl_get_block(3, dst);
  EXPECT_EQ(std::memcmp(dst, image.data() + 0x40000 + 3 * 128, 128), 0);
}

TEST_F(FlashTest, BlockWriteReachesFileAndMirror) {
  ASSERT_EQ(os_api_flash_init(), 1);
  uint8_t block[FLASH_BLOCK_SIZE];
  for (uint32_t i = 0; i < FLASH_BLOCK_SIZE; ++i) block[i] = static_cast<uint8_t>(i);
  // Writes number blocks from the start of the image, reads from the application base. As 0x40000
  // / 128 = 2048, block 2049 here is block 1 for fl_get_block below.
  ASSERT_EQ(fl_set_block(2049, block), 0);  // application block 1

  const std::string expected(reinterpret_cast<const char*>(block), FLASH_BLOCK_SIZE);
  EXPECT_EQ(read_file("flash").substr(2049 * 128, 128), expected);
  uint8_t back[FLASH_BLOCK_SIZE];
  fl_get_block(1, back);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back), FLASH_BLOCK_SIZE), expected);
  EXPECT_EQ(fl_set_block(FLASH_SIZE / FLASH_BLOCK_SIZE, block), 1) << "past the image";
}

// As root a file's mode does not stop writes: the file is made unwritable by
// what it is. A directory cannot be opened for writing; /dev/full takes the
// open and fails every write.
TEST_F(FlashTest, FailedBlockWriteLeavesTheMirror) {
  for (const char* kind : {"directory", "full device"}) {
    SCOPED_TRACE(kind);
    // The regular file has to exist for the load and is swapped only afterwards, so the mirror
    // holds the pattern when the write fails. The removal at the end of the pass lets the next one
    // create a regular file again.
    load_pattern();
    std::filesystem::remove("flash");
    if (std::string(kind) == "directory") std::filesystem::create_directory("flash");
    else std::filesystem::create_symlink("/dev/full", "flash");
    uint8_t block[FLASH_BLOCK_SIZE];
    std::memset(block, 0x5A, sizeof block);
    EXPECT_EQ(fl_set_block(2048, block), 1);
    // Had the mirror been changed before the file write succeeded, block 2048 would now hold 0x5A
    // bytes.
    EXPECT_TRUE(mirror_is(pattern_image()));
    std::filesystem::remove("flash");
  }
}

TEST_F(FlashTest, FileReadsAreBoundedByTheFile) {
  uint8_t buf[100];
  EXPECT_EQ(zelk_api_flash_read(0, sizeof buf, buf), 0u) << "no file";
  load_pattern();
  // Only 10 bytes remain before the end, so a request for 100 returns 10 instead of failing.
  EXPECT_EQ(zelk_api_flash_read(FLASH_SIZE - 10, sizeof buf, buf), 10u);
  EXPECT_EQ(std::memcmp(buf, pattern_image().data() + FLASH_SIZE - 10, 10), 0);
  EXPECT_EQ(zelk_api_flash_get_size(), FLASH_SIZE);
}

}  // namespace
}  // namespace zelk::test
