// The ssi object's bus lookup on the kernel's interfaces: a sysfs tree laid
// out under ZELK_ROOT as the board's kernel shows it, read through the
// kernel backend of the device layer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "src/ssi.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class SsiSysfs : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ZELK_ROOT", root_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("ZELK_ROOT"); }
  fs::path at(const std::string& path) const { return root_.path() + path; }

  zelk::test::TempDir root_;
};

TEST_F(SsiSysfs, BusesComeFromTheDeviceTreeLabelsAndTheSpiMasters) {
  // A device-tree string ends with its zero; another adapter has no label.
  write_file(at("/sys/class/i2c-dev/i2c-0/name"), "OMAP I2C adapter\n");
  write_file(at("/sys/class/i2c-dev/i2c-3/device/of_node/kzp-sock"), std::string("S01\0", 4));
  write_file(at("/sys/class/i2c-dev/i2c-11/device/of_node/kzp-sock"), "s06\n");
  fs::create_directories(at("/sys/devices/platform/spi-s01/spi_master/spi12"));
  fs::create_directories(at("/sys/devices/platform/spi-s05/spi_master"));
  EXPECT_EQ(zelk_api_ssi_find_bus(9, 8, 8), 3);
  EXPECT_EQ(zelk_api_ssi_find_bus(11, 10, 10), 11) << "s05 served by the adapter labelled s06";
  EXPECT_EQ(zelk_api_ssi_find_bus(8, 0, 16), 12);
  EXPECT_EQ(zelk_api_ssi_find_bus(10, 1, 17), -1) << "s05's controller has no spi entry";
  EXPECT_EQ(zelk_api_ssi_find_bus(12, 2, 18), -1) << "no directory for s09";
}

TEST_F(SsiSysfs, NoSysfsNoBusAndNoDevice) {
  EXPECT_EQ(zelk_api_ssi_find_bus(9, 8, 8), -1);
  EXPECT_EQ(zelk_api_ssi_open_i2c_dev(3, 0x50), -1);
  EXPECT_EQ(zelk_api_ssi_open_spi_dev(12, 0), -1);
  uint8_t rx[2] = {};
  EXPECT_EQ(zelk_api_ssi_spi_wr(-1, rx, rx, 2, 0, 1960), 0);
  EXPECT_EQ(zelk_api_ssi_i2c_r(-1, 0, rx, 2), 0);
}

}  // namespace
