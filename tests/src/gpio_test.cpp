// The pin map start-up, the GPIO driver and the host line operations, on
// the virtual board's GPIO character devices.
#include <fcntl.h>
#include <linux/gpio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "src/device.h"
#include "src/host_path.h"
#include "src/io.h"
#include "src/zelk_api.h"
#include "tests/support/virtual_board_fixture.h"

using zelk::test::VirtualBoard;

namespace {

std::string located(unsigned n) {
  std::string chip;
  unsigned off;
  return zelk_api_io_locate(n, &chip, &off) ? chip + ":" + std::to_string(off) : "unmapped";
}

const char* const CHIPS = "[GPIOCHIPS]\ngpiochip0=0\ngpiochip1=32\n";

TEST(PinMap, StartUpCases) {
  struct Case {
    const char* name;
    std::string pins;
    int result;
  };
  const Case cases[] = {
      {"default board", zelk::test::default_pins_ini(), 1},
      {"no CPU section", std::string(CHIPS) + "[GPIO-KZP3]\nP1=gpio1\n", 0},
      {"no GPIO-KZP3 section", std::string(CHIPS) + "[CPU]\nMD=40\n", 0},
      {"no GPIOCHIPS section", "[CPU]\nMD=40\n[GPIO-KZP3]\n", 0},
      {"no MD item", std::string(CHIPS) + "[CPU]\nP1=33\n[GPIO-KZP3]\nP1=gpio1\n", 0},
      {"MD on no line", std::string(CHIPS) + "[CPU]\nMD=99\n[GPIO-KZP3]\n", 0},
      {"MD without a line end", std::string(CHIPS) + "[GPIO-KZP3]\n[CPU]\nMD=40", 0},
      {"unknown chip is skipped", "[GPIOCHIPS]\ngpiochip9=64\ngpiochip1=32\n[CPU]\nMD=40\n[GPIO-KZP3]\n", 1},
      // A bad base stops the section: gpiochip1 keeps base 0 and global 40 is nowhere.
      {"bad base stops the section", "[GPIOCHIPS]\ngpiochip0=x\ngpiochip1=32\n[CPU]\nMD=40\n[GPIO-KZP3]\n", 0},
      {"bad base after the others", "[GPIOCHIPS]\ngpiochip1=32\ngpiochip0=x\n[CPU]\nMD=40\n[GPIO-KZP3]\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualBoard board(c.pins);
    EXPECT_EQ(board.gpio_init_result(), c.result);
  }
}

TEST(PinMap, LineMapItems) {
  VirtualBoard board(std::string(CHIPS) +
                     "[CPU]\nA=37\nB=7\nC=12\nD=x9\nMD=40\nE=32\n"
                     "[GPIO-KZP3]\nA=gpio5\nB=GPIO7\nC=gpioX\nD=gpio9\nL=led\nE=gpio50\nZ=gpio11\n");
  ASSERT_EQ(board.gpio_init_result(), 1);
  EXPECT_EQ(located(5), "gpiochip1:5");   // global 37: the second chip, base 32
  EXPECT_EQ(located(7), "gpiochip0:7");   // upper-case GPIO7
  EXPECT_EQ(located(9), "unmapped");      // the CPU value is not a number
  EXPECT_EQ(located(11), "unmapped");     // no CPU item of that name
  EXPECT_EQ(located(50), "gpiochip1:0");  // global 32 is line 0 of the second chip
  EXPECT_EQ(zelk_api_io_is_available(50), 1);
  std::string chip;
  unsigned off;
  ASSERT_TRUE(zelk_api_io_locate_button(&chip, &off));
  EXPECT_EQ(chip + ":" + std::to_string(off), "gpiochip1:8");
}

TEST(PinMap, MissingFileFailsTheStartUp) {
  VirtualBoard board;
  std::filesystem::remove(zelk::host_path(PINS_INI_PATH));
  EXPECT_EQ(zelk_api_pinmap_open(), 1);  // opening always succeeds
  EXPECT_EQ(zelk_api_gpio_init(), 0);
}

TEST(GpioLines, AvailabilityFollowsTheKernelFlag) {
  VirtualBoard board;
  EXPECT_EQ(zelk_api_io_is_available(3), 0);  // gpiochip0:3 belongs to a kernel driver
  EXPECT_EQ(zelk_api_io_is_available(4), 1);
  EXPECT_EQ(zelk_api_io_is_available(30), 0);  // unmapped
  EXPECT_EQ(board.line(3).consumer, "kernel");
}

TEST(GpioLines, DirectionAndLevelRoundTrips) {
  VirtualBoard board;
  // Making a line an output drives it high at once.
  zelk_api_io_set_output(5, 1);
  EXPECT_TRUE(board.line(5).output);
  EXPECT_EQ(board.line(5).level, 1);
  EXPECT_EQ(board.line(5).consumer, "LZelk");
  EXPECT_EQ(zelk_api_io_is_output(5), 1);
  zelk_api_io_set_high(5, 0);
  EXPECT_EQ(board.line(5).level, 0);
  EXPECT_EQ(zelk_api_io_is_high(5), 0);
  zelk_api_io_set_high(5, 0x101);  // the low 8 bits
  EXPECT_EQ(zelk_api_io_is_high(5), 1);

  // Reading an unrequested line requests it as an input.
  board.set_input(6, 0);
  EXPECT_EQ(zelk_api_io_is_high(6), 0);
  EXPECT_TRUE(board.line(6).requested);
  EXPECT_FALSE(board.line(6).output);
  board.set_input(6, 1);
  EXPECT_EQ(zelk_api_io_is_high(6), 1);
  EXPECT_EQ(zelk_api_io_is_output(6), 0);
  // Writing a line requested as an input is refused by the kernel.
  board.set_input(6, 0);
  zelk_api_io_set_high(6, 1);
  EXPECT_EQ(zelk_api_io_is_high(6), 0);

  // Writing an unrequested line requests it as an output with that value.
  zelk_api_io_set_high(8, 0);
  EXPECT_TRUE(board.line(8).output);
  EXPECT_EQ(board.line(8).level, 0);
  // Turning it into an input releases the output request first.
  zelk_api_io_set_output(8, 0);
  EXPECT_FALSE(board.line(8).output);
  EXPECT_TRUE(board.line(8).requested);
  EXPECT_EQ(board.line(8).level, 1);

  // Unmapped lines read 0 and take no writes.
  EXPECT_EQ(zelk_api_io_is_high(40), 0);
  zelk_api_io_set_output(40, 1);
  EXPECT_EQ(zelk_api_io_is_output(40), 0);
}

TEST(GpioLines, KeysJoinLinesAndTheButtonReadsHighWhenHeld) {
  VirtualBoard board;
  zelk_api_io_set_output(9, 1);  // scan line
  EXPECT_EQ(zelk_api_io_is_high(10), 1);
  board.key(9, 10, true);
  EXPECT_EQ(zelk_api_io_is_high(10), 1);  // the scan line is high
  zelk_api_io_set_high(9, 0);
  EXPECT_EQ(zelk_api_io_is_high(10), 0);
  board.key(9, 10, false);
  EXPECT_EQ(zelk_api_io_is_high(10), 1);
  board.key(-1, 11, true);  // a key to ground
  EXPECT_EQ(zelk_api_io_is_high(11), 0);

  EXPECT_EQ(zelk_api_button_is_pressed(), 0);  // MD idles low
  board.button(true);
  EXPECT_EQ(zelk_api_button_is_pressed(), 1);
}

// The kernel's line-request rules, which the driver relies on.
TEST(GpioModel, LineRequestsFollowTheKernel) {
  VirtualBoard board;
  const int chip = zelk_api_dev_open("/dev/gpiochip1", O_RDONLY);
  ASSERT_GE(chip, 0);
  EXPECT_LT(zelk_api_dev_open("/dev/gpiochip7", O_RDONLY), 0);
  EXPECT_EQ(errno, ENOENT);

  gpiochip_info info{};
  ASSERT_EQ(zelk_api_dev_ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, &info), 0);
  EXPECT_STREQ(info.name, "gpiochip1");
  EXPECT_EQ(info.lines, 32u);

  gpiohandle_request req{};
  req.lines = 1;
  req.lineoffsets[0] = 20;
  req.flags = GPIOHANDLE_REQUEST_OUTPUT;
  req.default_values[0] = 1;
  std::strcpy(req.consumer_label, "test");
  ASSERT_EQ(zelk_api_dev_ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &req), 0);
  const int handle = req.fd;
  gpioline_info li{};
  li.line_offset = 20;
  ASSERT_EQ(zelk_api_dev_ioctl(chip, GPIO_GET_LINEINFO_IOCTL, &li), 0);
  EXPECT_EQ(li.flags, GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_IS_OUT);
  EXPECT_STREQ(li.consumer, "test");
  EXPECT_LT(zelk_api_dev_ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &req), 0);  // held already
  EXPECT_EQ(errno, EBUSY);
  li.line_offset = 32;
  EXPECT_LT(zelk_api_dev_ioctl(chip, GPIO_GET_LINEINFO_IOCTL, &li), 0);
  EXPECT_EQ(errno, EINVAL);

  ASSERT_EQ(zelk_api_dev_close(handle), 0);  // releases the line
  req.flags = GPIOHANDLE_REQUEST_INPUT;
  ASSERT_EQ(zelk_api_dev_ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &req), 0);
  gpiohandle_data data{};
  EXPECT_LT(zelk_api_dev_ioctl(req.fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data), 0);
  EXPECT_EQ(errno, EPERM);
  req.flags = GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT;
  req.lineoffsets[0] = 21;
  EXPECT_LT(zelk_api_dev_ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &req), 0);
  EXPECT_EQ(errno, EINVAL);
  zelk_api_dev_close(chip);
}

TEST(GpioModel, BoardDescriptionFile) {
  char path[] = "/tmp/zelk-board-desc-XXXXXX";
  const int fd = mkstemp(path);
  const std::string text = "[gpiochip0]\nlines=8\nlabel=main\nkernel=1,2\npulldown=5\n[gpiochip4]\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  std::vector<zelk::board::ChipSpec> chips;
  ASSERT_TRUE(zelk::board::parse_description(path, &chips));
  ASSERT_EQ(chips.size(), 2u);
  EXPECT_EQ(chips[0].lines, 8u);
  EXPECT_EQ(chips[0].label, "main");
  EXPECT_EQ(chips[0].kernel_used, (std::vector<unsigned>{1, 2}));
  EXPECT_EQ(chips[0].pulldown, (std::vector<unsigned>{5}));
  EXPECT_EQ(chips[1].name, "gpiochip4");
  EXPECT_EQ(chips[1].lines, 32u);

  const std::string bad = "[gpiochip0]\nlines=99\n";
  ASSERT_EQ(truncate(path, 0), 0);
  const int fd2 = open(path, O_WRONLY);
  ASSERT_EQ(write(fd2, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
  close(fd2);
  EXPECT_FALSE(zelk::board::parse_description(path, &chips));
  EXPECT_EQ(chips.size(), 2u);  // the default board
  unlink(path);
}

}  // namespace
