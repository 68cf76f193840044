// The LED, buzzer and I2C EEPROM drivers' kernel interfaces on the virtual
// board, and the board's control requests.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "net/packet_if.h"
#include "src/beep.h"
#include "src/device.h"
#include "src/io.h"
#include "src/led.h"
#include "src/zelk_api.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_board_fixture.h"
#include "vm/loader.h"
#include "vm/object_defaults.h"
#include "zelk/OS_API/src/os_api_kp.h"
#include "zelk/OS_API/src/os_api_pat.h"

using zelk::test::VirtualBoard;
using zelk::test::VirtualPanel;

namespace {

TEST(LedDriver, WritesTheBoardsTextsOnlyOnChange) {
  VirtualBoard board;
  std::atomic<uint8_t> red{1}, green{1};
  zelk_api_led_show(&red, &green);
  ASSERT_EQ(zelk_api_led_init(), 1);
  EXPECT_EQ(zelk::board::led_brightness("SG"), 1);  // red off
  EXPECT_EQ(zelk::board::led_brightness("SR"), 0);  // green off
  red = 0;
  zelk_api_led_update();
  EXPECT_EQ(zelk::board::led_brightness("SG"), 0);  // "SG" with the red state on receives "0"
  green = 0;
  zelk_api_led_update();
  EXPECT_EQ(zelk::board::led_brightness("SR"), 1);
  zelk_api_led_close();
  red = green = 1;
  zelk_api_led_update();  // closed: nothing written
  EXPECT_EQ(zelk::board::led_brightness("SG"), 0);
  zelk_api_led_show(nullptr, nullptr);
}

// On the kernel's interfaces the LED class files are written in place: here
// plain files under the host root stand for them.
TEST(LedDriver, KernelBackendWritesTheBrightnessFilesInPlace) {
  VirtualBoard board;  // for the temporary host root
  zelk::dev::set_backend(&zelk::dev::kernel_backend());
  for (const char* led : {"SG", "SR"}) {
    const std::string dir = board.root() + "/sys/class/leds/" + led;
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/trigger") << "";
    std::ofstream(dir + "/brightness") << "";
  }
  auto content = [&](const char* file) {
    std::ifstream in(board.root() + "/sys/class/leds/" + file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::atomic<uint8_t> red{1}, green{1};
  zelk_api_led_show(&red, &green);
  ASSERT_EQ(zelk_api_led_init(), 1);
  EXPECT_EQ(content("SG/trigger"), "none");
  EXPECT_EQ(content("SG/brightness"), "1");
  EXPECT_EQ(content("SR/brightness"), "0");
  red = green = 0;
  zelk_api_led_update();
  red = 1;
  zelk_api_led_update();
  EXPECT_EQ(content("SG/brightness"), "1");
  EXPECT_EQ(content("SR/brightness"), "1");
  zelk_api_led_close();
  zelk_api_led_show(nullptr, nullptr);
}

TEST(BeepDriver, SoundRecordsSwitchTheBuzzer) {
  VirtualBoard board;
  zelk_api_beep_on();  // not open yet: nothing happens
  EXPECT_EQ(zelk::board::buzzer().beeps, 0u);
  ASSERT_EQ(zelk_api_beep_init(), 1);
  zelk_api_beep_on();
  EXPECT_TRUE(zelk::board::buzzer().on);
  // Switching on a buzzer that already sounds is not a new beep: on, on, off, on counts as 2.
  zelk_api_beep_on();
  zelk_api_beep_off();
  EXPECT_FALSE(zelk::board::buzzer().on);
  zelk_api_beep_on();
  EXPECT_EQ(zelk::board::buzzer().beeps, 2u);
  zelk_api_beep_close();
}

// Runs one I2C block transfer and returns the ioctl's result, with errno left for the caller to
// check. The first byte of the block is the length, in reads too, and the data follows it. `len`
// may be at most 32, the SMBus block limit, and is not checked here.
int smbus(int fd, uint8_t rw, uint8_t command, uint8_t* bytes, uint8_t len) {
  i2c_smbus_data data{};
  data.block[0] = len;
  if (rw == I2C_SMBUS_WRITE) std::memcpy(&data.block[1], bytes, len);
  i2c_smbus_ioctl_data t{rw, command, I2C_SMBUS_I2C_BLOCK_DATA, &data};
  const int r = zelk_api_dev_ioctl(fd, I2C_SMBUS, &t);
  // Copied only on success, so a failed read leaves the caller's buffer as it was.
  if (r == 0 && rw == I2C_SMBUS_READ) std::memcpy(bytes, &data.block[1], len);
  return r;
}

void select_device(int fd, uintptr_t address) {
  // I2C_SLAVE takes the address itself as the argument; the cast only fits it into a pointer
  // parameter and nothing is read through it.
  ASSERT_EQ(zelk_api_dev_ioctl(fd, I2C_SLAVE, reinterpret_cast<void*>(address)), 0);
}

// Must last longer than the model's write cycle, during which the device does not answer.
void wait_write_cycle() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

TEST(EepromModel, BlocksPagesWriteCycleAndTheFile) {
  VirtualBoard board;
  zelk::test::TempCwd working_dir;  // the EEPROM file lives in the working directory
  const int fd = zelk_api_dev_open("/dev/i2c-4", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_LT(zelk_api_dev_open("/dev/i2c-3", O_RDWR), 0);

  select_device(fd, 0x51);  // block 1: addresses 256-511
  uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(smbus(fd, I2C_SMBUS_WRITE, 12, data, 6), 0);  // crosses the end of the 16-byte page
  uint8_t back[16];
  EXPECT_LT(smbus(fd, I2C_SMBUS_READ, 0, back, 16), 0);  // busy with the write cycle
  EXPECT_EQ(errno, ENXIO);
  wait_write_cycle();
  ASSERT_EQ(smbus(fd, I2C_SMBUS_READ, 0, back, 16), 0);
  const uint8_t page[16] = {5, 6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4};
  EXPECT_EQ(std::memcmp(back, page, 16), 0);

  select_device(fd, 0x58);  // nothing answers there
  EXPECT_LT(smbus(fd, I2C_SMBUS_READ, 0, back, 1), 0);
  EXPECT_EQ(errno, ENXIO);
  zelk_api_dev_close(fd);

  std::ifstream file("eeprom", std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(file)), {});
  ASSERT_EQ(image.size(), 2048u);
  EXPECT_EQ(static_cast<uint8_t>(image[256 + 12]), 1);
  EXPECT_EQ(static_cast<uint8_t>(image[256]), 5);
  EXPECT_EQ(static_cast<uint8_t>(image[0]), 0xFF);
}

TEST(BoardControl, Requests) {
  VirtualBoard board;
  using zelk::board::control_command;
  zelk_api_io_set_output(9, 1);
  EXPECT_EQ(control_command("get 9"), "ok 1");
  EXPECT_EQ(control_command("line 9"), "ok chip=gpiochip0 offset=9 dir=out level=1 consumer=LZelk");
  // A line can be named by its number or as chip:offset. This one has not been claimed, so it is
  // "free" and has no consumer.
  EXPECT_EQ(control_command("line gpiochip1:3"), "ok chip=gpiochip1 offset=3 dir=free level=1");
  EXPECT_EQ(control_command("set 10 0"), "ok");
  EXPECT_EQ(zelk_api_io_is_high(10), 0);
  EXPECT_EQ(control_command("set 10 1"), "ok");
  EXPECT_EQ(control_command("key press 9 10"), "ok");
  zelk_api_io_set_high(9, 0);
  EXPECT_EQ(zelk_api_io_is_high(10), 0);
  EXPECT_EQ(control_command("key release 9 10"), "ok");
  EXPECT_EQ(zelk_api_io_is_high(10), 1);
  // The first line listed gets the lowest bit: 5 is binary 101, so 12 is high, 13 low and 14 high,
  // and the sum below is 1 + 0 + 4 = 5.
  EXPECT_EQ(control_command("keycode 12,13,14 5"), "ok");
  EXPECT_EQ(zelk_api_io_is_high(12) + 2 * zelk_api_io_is_high(13) + 4 * zelk_api_io_is_high(14), 5);
  EXPECT_EQ(control_command("button press"), "ok");
  EXPECT_EQ(zelk_api_button_is_pressed(), 1);
  EXPECT_EQ(control_command("button release"), "ok");
  EXPECT_EQ(zelk_api_button_is_pressed(), 0);
  EXPECT_EQ(control_command("buzzer"), "ok off beeps=0");
  // No LED driver was started on this board, so neither state has been written yet.
  EXPECT_EQ(control_command("leds"), "ok red=unknown green=unknown");

  // Bad requests are answered with a text starting "error:", whether the line is unmapped, the
  // chip does not exist, a value is out of range, an argument is absent or the request is unknown.
  EXPECT_EQ(control_command("get 40"), "error: line 40 is not mapped");
  EXPECT_EQ(control_command("get gpiochip9:1"), "error: no line gpiochip9:1");
  EXPECT_EQ(control_command("set 10 2"), "error: usage: set LINE 0|1");
  EXPECT_EQ(control_command("button"), "error: usage: button press|release");
  EXPECT_EQ(control_command("frobnicate"), "error: unknown request 'frobnicate'");
}

// What a panel asks for: every line at once, the keypad's wiring, a
// digest that follows the screen, the identity, and the traffic ring read
// from a sequence number on (serial bytes both ways and debug prints).
TEST(BoardControl, PanelQueries) {
  VirtualBoard board;
  using zelk::board::control_command;
  zelk_api_io_set_output(9, 1);
  const std::string lines = control_command("lines");
  EXPECT_EQ(lines.substr(0, 24), "ok 0=free:1 1=free:1 2=f") << lines;
  EXPECT_NE(lines.find(" 3=kernel:"), std::string::npos) << lines;
  EXPECT_NE(lines.find(" 9=out:1 "), std::string::npos) << lines;
  EXPECT_NE(lines.find(" 23=free:1"), std::string::npos) << lines;
  EXPECT_EQ(lines.find(" 24="), std::string::npos) << lines;

  kp_state.kp_mode = 0;
  kp_state.kp_enabled = 1;
  kp_state.kp_scan_mapping_len = 2;
  kp_state.kp_scan_mapping_array[0] = 16;
  kp_state.kp_scan_mapping_array[1] = 17;
  kp_state.kp_return_mapping_len = 1;
  kp_state.kp_return_mapping_array[0] = 20;
  EXPECT_EQ(control_command("keypad"), "ok mode=matrix enabled=1 scan=16,17 return=20 idle=0");
  kp_proc2_defaults();
  EXPECT_EQ(control_command("keypad"), "ok mode=matrix enabled=0 scan= return= idle=0");

  {
    GlobalLock lock;
    const uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0xab, 0x01}, ip[4] = {192, 0, 2, 10};
    std::memcpy(net.addr_ether, mac, 6);
    std::memcpy(net.addr_ip, ip, 4);
    std::memcpy(project.proj_name, "two words", 10);
  }
  EXPECT_EQ(control_command("identity"), "ok mac=02:00:5e:10:ab:01 ip=192.0.2.10 project=two words");
  std::memset(project.proj_name, 0, sizeof project.proj_name);

  // A regular file stands in for the TTY: what is written is read back.
  std::filesystem::create_directories(board.root() + "/dev");
  std::ofstream(board.root() + "/dev/ttyS2").close();
  const std::string start = control_command("traffic 999999");
  const uint64_t first = std::stoull(start.substr(start.find("next=") + 5));
  EXPECT_EQ(start, "ok first=" + std::to_string(first) + " next=" + std::to_string(first)) << "a later start";
  const int tty = zelk_api_dev_open("/dev/ttyS2", O_RDWR);
  ASSERT_GE(tty, 0);
  ASSERT_EQ(zelk_api_dev_write(tty, "Hi\n", 3), 3);
  ASSERT_EQ(::lseek(tty, 0, SEEK_SET), 0);
  char back[8];
  ASSERT_EQ(zelk_api_dev_read(tty, back, sizeof back), 3);
  zelk_api_dev_close(tty);
  zelk_api_dev_debug_print("ok", 2);
  zelk_api_dev_debug_print("", 0);
  const std::string f = std::to_string(first);
  EXPECT_EQ(control_command("traffic " + f), "ok first=" + f + " next=" + std::to_string(first + 4) +
                                                  " tx1=48690a rx1=48690a print=6f6b print=");
  EXPECT_EQ(control_command("traffic " + std::to_string(first + 3)),
            "ok first=" + std::to_string(first + 3) + " next=" + std::to_string(first + 4) + " print=");
  EXPECT_EQ(control_command("traffic x"), "error: usage: traffic SEQ");

  // A long write makes several entries; a reply stops at about 2 KB and
  // the ring keeps only the latest entries.
  const std::string big(1000, 'x');
  for (int i = 0; i < 3; ++i) zelk_api_dev_debug_print(big.data(), big.size());
  const std::string part = control_command("traffic " + std::to_string(first + 4));
  EXPECT_EQ(part.substr(0, part.find(" print=")),
            "ok first=" + std::to_string(first + 4) + " next=" + std::to_string(first + 4 + 8));
  for (size_t i = 0; i < zelk::board::TRAFFIC_KEPT; ++i) zelk_api_dev_debug_print("z", 1);
  const std::string late = control_command("traffic " + f);
  EXPECT_EQ(late.substr(0, late.find(" next=")), "ok first=" + std::to_string(first + 4 + 12)) << late.substr(0, 60);

  // Last: the panel's fixture leaves the board as it goes.
  VirtualPanel panel;
  const std::string blank = control_command("screen");
  ASSERT_EQ(blank.substr(0, 24), "ok 320x240 16bpp digest=") << blank;
  EXPECT_EQ(control_command("screen"), blank);
  const int fb = zelk_api_dev_open("/dev/fb0", O_RDWR);
  ASSERT_GE(fb, 0);
  auto* pixels = static_cast<uint8_t*>(zelk_api_dev_mmap(fb, 320 * 240 * 2, PROT_READ | PROT_WRITE, MAP_SHARED, 0));
  ASSERT_NE(pixels, MAP_FAILED);
  pixels[2 * (320 * 239 + 319)] = 1;  // the last pixel
  EXPECT_NE(control_command("screen"), blank);
  pixels[2 * (320 * 239 + 319)] = 0;
  EXPECT_EQ(control_command("screen"), blank);
  zelk_api_dev_munmap(pixels, 320 * 240 * 2);
  zelk_api_dev_close(fb);
}

}  // namespace
