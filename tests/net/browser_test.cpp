// A real browser against the web example: headless Chromium in the peer
// namespace loads the page (dynamic text and an image) through the port
// relay on the board's own address, saves a screenshot and the page's DOM.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/net_rig.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

std::string chromium_path() {
  for (const char* name : {"chromium", "chromium-browser"}) {
    const CommandResult r = run_command(std::string("command -v ") + name, 10s);
    if (r.status == 0 && !r.output.empty()) return r.output.substr(0, r.output.find('\n'));
  }
  return "";
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(BrowserTest, ChromiumLoadsTheWebExampleWithItsImage) {
  if (const std::string why = net_rig_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string chromium = chromium_path();
  if (chromium.empty()) GTEST_SKIP() << "no chromium on PATH (scripts/install.sh installs it)";
  const std::vector<uint8_t> image = read_bytes(ZELK_BINARY_DIR "/examples/web/web.img");
  ASSERT_FALSE(image.empty()) << "the web example is not built";

  NetRig rig;
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.start(image)) << rig.error();
  const std::string url = std::string("http://") + NetRig::DEVICE_HOST_IP + ":8080/";
  bool up = false;
  for (int i = 0; i < 60 && !up; ++i) {
    up = rig.peer_run("curl -s -m 2 " + url, 10s).output.find("Zelk web example") != std::string::npos;
    if (!up) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(up) << rig.log();

  const std::string dir = rig.work_dir() + "/browser";
  std::filesystem::create_directories(dir + "/profile");
  const std::string browser = chromium +
                              " --headless --disable-gpu --no-first-run --disable-background-networking"
                              " --disable-component-update --disable-sync --user-data-dir=" + dir + "/profile" +
                              (geteuid() == 0 ? " --no-sandbox" : "") + " --window-size=800,600 ";
  const CommandResult dom = rig.peer_run(browser + "--dump-dom " + url + " 2>/dev/null", 90s);
  EXPECT_NE(dom.output.find("Zelk web example"), std::string::npos) << dom.output;
  EXPECT_NE(dom.output.find("The application has been running for"), std::string::npos) << dom.output;
  EXPECT_NE(dom.output.find("<img src=\"logo.png\""), std::string::npos) << dom.output;

  const std::string shot = dir + "/web.png";
  rig.peer_run(browser + "--screenshot=" + shot + " " + url + " >/dev/null 2>&1", 90s);
  const std::vector<uint8_t> png = read_bytes(shot);
  ASSERT_GT(png.size(), 8u) << "no screenshot";
  EXPECT_EQ(std::string(png.begin(), png.begin() + 4), "\x89PNG");
  // Kept beside the build for a person to look at.
  std::filesystem::create_directories(ZELK_BINARY_DIR "/test-artifacts");
  std::filesystem::copy_file(shot, ZELK_BINARY_DIR "/test-artifacts/web-example.png",
                             std::filesystem::copy_options::overwrite_existing);

  // The image came from the device: fetch it the way the page names it.
  const CommandResult logo = rig.peer_run("curl -s -m 5 -o /dev/null -w \"%{http_code} %{content_type}\" " + url + "logo.png", 20s);
  EXPECT_EQ(logo.output.substr(0, 3), "200") << logo.output;
}

}  // namespace
}  // namespace zelk::test
