// The examples written in the Zelk language: each compiles cleanly and
// loads; the UDP echo and the web server answer a kernel peer in the
// network rig.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/net_rig.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_image.h"
#include "tests/tools/zl_run.h"
#include "tools/zlang/zlang.h"
#include "vm/loader.h"
#include "zelk/OS_API/src/os_api_pat.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

std::string example(const std::string& name) { return std::string(ZELK_SOURCE_DIR) + "/examples/" + name + "/" + name + ".zl"; }

zlang::Result compile_example(const std::string& name) {
  zlang::Options opt;
  opt.build_time = 1797606270;
  return zlang::compile_file(example(name), opt);
}

TEST(LanguageExamples, CompileWithoutWarningsAndLoad) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(ZELK_SOURCE_DIR) + "/examples")) {
    const std::string name = entry.path().filename().string();
    if (!std::filesystem::exists(example(name))) continue;
    SCOPED_TRACE(name);
    ++count;
    const zlang::Result r = compile_example(name);
    ASSERT_TRUE(r.ok()) << r.error_text();
    for (const zlang::Diagnostic& w : r.warnings) ADD_FAILURE() << w.text();
    zelk::test::write_app_image(r.image.image);
    project.max_app_size = 0x800000 / 128;
    EXPECT_EQ(init_tb_proj(), PROJ_LOADED);
  }
  EXPECT_GE(count, 5);
}

// The compiled blink plays the same patterns as the assembled one.
TEST(LanguageExamples, BlinkPlaysItsPatternsInTurn) {
  ZlRun run(read_file(example("blink")));
  ASSERT_TRUE(run.ok()) << run.result.error_text();
  run.handle({{0x01}});
  EXPECT_EQ(pat_state.pat.en, 1);
  EXPECT_EQ(pat_state.pat.len, 12);
  EXPECT_EQ(pat_state.pat.red, 0xA800);
  EXPECT_EQ(pat_state.pat.green, 0x02A0);
  pat_state.pat.en = 0;
  run.handle({{0x48, 0}});
  EXPECT_EQ(pat_state.pat.len, 8);
  EXPECT_EQ(pat_state.pat.red, 0xAA00);
  EXPECT_EQ(pat_state.pat.fast, 1);
  run.handle({{0x5F, 3}});
  EXPECT_EQ(pat_state.pat.green, 0);
  EXPECT_EQ(pat_state.pat.fast, 2);
}

TEST(LanguageExamples, UdpEchoSendsEveryDatagramBack) {
  if (const std::string why = net_rig_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const zlang::Result r = compile_example("udp-echo");
  ASSERT_TRUE(r.ok()) << r.error_text();
  NetRig rig;
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.start(r.image.image)) << rig.error();
  ASSERT_TRUE(rig.wait_for_ping(NetRig::DEVICE_IP)) << rig.log();
  const auto result = rig.in_peer([] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in device{};
    device.sin_family = AF_INET;
    device.sin_port = htons(5000);
    inet_pton(AF_INET, NetRig::DEVICE_IP, &device.sin_addr);
    std::string failures;
    for (const std::string& text : {std::string("hello"), std::string("a longer datagram of text"), std::string(200, 'x')}) {
      std::string got;
      for (int attempt = 0; attempt < 3 && got.empty(); ++attempt) {
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&device), sizeof device);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) continue;
        char buf[512];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) got.assign(buf, static_cast<size_t>(n));
      }
      if (got != text) failures += "'" + text + "' came back as '" + got + "'; ";
    }
    close(fd);
    return failures.empty() ? std::string("ok") : failures;
  });
  EXPECT_EQ(result.value_or("peer failed"), "ok") << rig.log();
}

TEST(LanguageExamples, WebServesItsPageCodeAndKeepsAPostedMessage) {
  if (const std::string why = net_rig_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const zlang::Result r = compile_example("web");
  ASSERT_TRUE(r.ok()) << r.error_text();
  NetRig rig;
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.start(r.image.image)) << rig.error();
  const std::string url = std::string("http://") + NetRig::DEVICE_HOST_IP + ":8080/index.html";
  std::string page;
  for (int i = 0; i < 60 && page.find("Zelk web example") == std::string::npos; ++i) {
    page = rig.peer_run("curl -s -m 2 " + url, 10s).output;
    if (page.find("Zelk web example") == std::string::npos) std::this_thread::sleep_for(500ms);
  }
  ASSERT_NE(page.find("Zelk web example"), std::string::npos) << rig.log();
  EXPECT_NE(page.find("half-seconds;"), std::string::npos) << page;
  EXPECT_NE(page.find("Last message: <b>(none yet)</b>"), std::string::npos) << page;
  const std::string again = rig.peer_run("curl -s -m 2 " + url, 10s).output;
  const auto count = [](const std::string& p) {
    const size_t at = p.find("served ");
    return at == std::string::npos ? -1 : std::atoi(p.c_str() + at + 7);
  };
  EXPECT_EQ(count(again), count(page) + 1) << again;
  const std::string posted = rig.peer_run("curl -s -m 2 --data \"msg=<b>hi</b>\" " + url, 10s).output;
  EXPECT_NE(posted.find("Last message: <b>msg=_b_hi_/b_</b>"), std::string::npos) << posted;
  const std::string missing =
      rig.peer_run("curl -s -m 2 http://" + std::string(NetRig::DEVICE_HOST_IP) + ":8080/nothing.html", 10s).output;
  EXPECT_NE(missing.find("This page does not exist"), std::string::npos) << missing;
}

}  // namespace
}  // namespace zelk::test
