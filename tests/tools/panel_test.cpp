// zelkctl board serve in a real browser: headless Chromium, driven by
// Selenium (panel_browser.py) from the rig's peer namespace, opens the
// panels of two runtimes: an application on the rig's device, which
// answers on UDP what its MD button and keypad received and echoes a
// serial line, and the lcd
// example on a board of its own. One browser session does every check.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/net_rig.h"
#include "tests/support/process_runner.h"
#include "tests/support/serial_line.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_board_fixture.h"
#include "tools/zasm/zasm.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string ZELKCTL = std::string(ZELK_TOOLS_DIR) + "/zelkctl";
// Debian's Python, with its Selenium (a python3 earlier on PATH may lack it).
constexpr const char* PYTHON = "/usr/bin/python3";

// A pattern on the status LEDs, the MD button counted, a 4x4 matrix keypad
// (scan lines 16-19, return lines 20-23) whose events it keeps, line 5 an
// input and line 6 an output, debug prints at start and per press (with two
// beeps), serial port 0 echoing what it receives. A datagram to UDP port 5000 is answered
// "button=N key=KIND,CODE" with the oldest key event (or "key=none").
constexpr const char* APPLICATION = R"(
.project "panel test"
.string text, 64
.string part, 16
.string number, 5
.string pattern, 16
.var granted, 2
.var presses, 2
.var kind, 1
.var code, 1
.var result, 1

.event on_sys_init, on_init
.event on_sock_data_arrival, on_data
.event on_pat, on_pattern_done
.event on_button_pressed, on_button
.event on_ser_data_arrival, on_serial

start:
        init_strings
        ret

on_init:
        strset text, "192.0.2.10"
        sys p2_sc_net_ip_s(text)
        strset text, "255.255.255.0"
        sys p2_sc_net_netmask_s(text)
        sys p2_sc_sock_num_set(u8 0)
        sys p2_sc_sock_protocol_s(u8 0)
        sys p2_sc_sock_inconmode_s(u8 3)
        sys p2_sc_sock_reconmode_s(u8 3)
        strset text, "5000"
        sys p2_sc_sock_localportlist_s(text)
        sys p2_sc_sock_rxbuffrq(u16 2, &granted)
        sys p2_sc_sock_txbuffrq(u16 2, &granted)
        sys p2_sc_ser_num_set(u8 0)
        sys p2_sc_ser_rxbuffrq(u16 1, &granted)
        sys p2_sc_ser_txbuffrq(u16 1, &granted)
        sys p2_sc_sys_buffalloc
        sys p2_sc_ser_enabled_s(u8 1)
        sys p2_sc_io_num_set(u8 16)
        sys p2_sc_io_enabled_set(u8 1)
        sys p2_sc_io_num_set(u8 17)
        sys p2_sc_io_enabled_set(u8 1)
        sys p2_sc_io_num_set(u8 18)
        sys p2_sc_io_enabled_set(u8 1)
        sys p2_sc_io_num_set(u8 19)
        sys p2_sc_io_enabled_set(u8 1)
        strset text, "16,17,18,19"
        sys p2_sc_kp_scanlinesmapping_set(text)
        strset text, "20,21,22,23"
        sys p2_sc_kp_returnlinesmapping_set(text)
        sys p2_sc_kp_genkpevent_set(u8 0)
        sys p2_sc_kp_enabled_set(u8 1)
        sys p2_sc_io_num_set(u8 5)
        sys p2_sc_io_enabled_set(u8 0)
        sys p2_sc_io_num_set(u8 6)
        sys p2_sc_io_enabled_set(u8 1)
        sys p2_sc_io_state_set(u8 1)
        sys p2_sc_pat_channel_s(u8 0)
        strset text, "panel test ready"
        sys p2_sc_sys_debugprint(text)
play:
        strset pattern, "RRRRGGGG"
        sys p2_sc_pat_play(pattern, u8 0)
        ret

on_pattern_done:
        jmp play

on_button:
        lda.u16 presses
        ldb.u8 #1
        add
        sta.16 presses
        strset text, "button pressed"
        sys p2_sc_sys_debugprint(text)
        strset pattern, "BBBB----BBBB"
        sys p2_sc_beep_play(pattern, u8 1)
        ret

on_serial:
        sys p2_sc_ser_getdata(u16 64, text)
        sys p2_sc_ser_setdata(text)
        sys p2_sc_ser_send
        ret

on_data:
        sys p2_sc_sock_getdata(u16 64, text)
        sys p2_sc_str(presses, number)
        strset text, "button="
        sys p2_sc_strcat(text, number)
        sys p2_sc_kp_getkey(&kind, &code, &result)
        lda.u8 result
        ldb.u8 #0
        cmp
        jz key
        strset part, " key=none"
        sys p2_sc_strcat(text, part)
        jmp reply
key:    strset part, " key="
        sys p2_sc_strcat(text, part)
        sys p2_sc_str(kind, number)
        sys p2_sc_strcat(text, number)
        strset part, ","
        sys p2_sc_strcat(text, part)
        sys p2_sc_str(code, number)
        sys p2_sc_strcat(text, number)
reply:  sys p2_sc_sock_setdata(text)
        sys p2_sc_sock_send
        ret
)";

// Why the browser cannot be driven here ("" when it can).
std::string browser_unavailable() {
  if (run_command("command -v chromium", 10s).status != 0) return "no chromium (scripts/install.sh installs it)";
  if (run_command("command -v chromedriver", 10s).status != 0) return "no chromedriver (chromium-driver)";
  if (run_command(std::string(PYTHON) + " -c 'import selenium'", 20s).status != 0) return "no python3-selenium";
  return "";
}

bool has(const json& list, const json& item) { return std::find(list.begin(), list.end(), item) != list.end(); }

TEST(PanelTest, ChromiumShowsAndDrivesTheVirtualBoard) {
  if (const std::string why = net_rig_unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (const std::string why = browser_unavailable(); !why.empty()) GTEST_SKIP() << why;

  NetRig rig;
  ASSERT_TRUE(rig.ok()) << rig.error();
  std::filesystem::create_directories(rig.host_root() + "/dev");
  SerialLine serial(rig.host_root(), 0);
  ASSERT_TRUE(serial.ready());
  ASSERT_TRUE(rig.start_source(APPLICATION)) << rig.error();
  ASSERT_TRUE(rig.zelk().wait_for_log("[board] virtual board")) << rig.log();
  // Before the page opens: it is sent what the board kept.
  serial.send("over the wire\n");
  ASSERT_EQ(serial.receive(14), "over the wire\n") << rig.log();

  const zasm::Result lcd_app = zasm::assemble_file(std::string(ZELK_SOURCE_DIR) + "/examples/lcd/lcd.zs");
  ASSERT_TRUE(lcd_app.ok()) << lcd_app.error_text();
  TempDir lcd_dir, lcd_root;
  write_virtual_board_root(lcd_root.path());
  const std::vector<uint8_t> flash = zasm::flash_image(lcd_app.image);
  ASSERT_TRUE(write_file(lcd_dir / "flash", std::string(flash.begin(), flash.end())));
  RunOptions options;
  options.args = {"--working-dir", lcd_dir.path()};
  options.env = virtual_board_env(lcd_root.path());
  ZelkProcess lcd(options);
  ASSERT_TRUE(lcd.wait_for_log("[lcd] 320x240")) << lcd.log();

  const std::string shot = rig.work_dir() + "/panel.png";
  const CommandResult run =
      rig.peer_run(std::string(PYTHON) + " " + ZELK_SOURCE_DIR + "/tests/tools/panel_browser.py --zelkctl " + ZELKCTL +
                       " --app-dir " + rig.work_dir() + " --lcd-dir " + lcd_dir.path() + " --device-ip " +
                       NetRig::DEVICE_IP + " --input-line 5 --screenshot " + shot + " 2>&1",
                   240s);
  const size_t brace = run.output.rfind("\n{");
  json r = json::parse(run.output.substr(brace == std::string::npos ? 0 : brace + 1), nullptr, false);
  ASSERT_TRUE(r.is_object()) << run.output;
  ASSERT_FALSE(r.contains("exception")) << r.dump(1) << "\n" << rig.log();

  EXPECT_EQ(r["identity"], json({{"project", "panel test"}, {"mac", rig.device_mac()}, {"ip", NetRig::DEVICE_IP}}));
  // The pattern shows red, then green, and never both.
  const json red = {"true", "false"}, green = {"false", "true"}, both = {"true", "true"};
  EXPECT_TRUE(has(r["leds"], red) && has(r["leds"], green)) << r["leds"];
  EXPECT_FALSE(has(r["leds"], both)) << r["leds"];
  EXPECT_GE(r["leds"].size(), 3u) << r["leds"];

  EXPECT_EQ(r["button_before"], "button=0 key=none");
  EXPECT_EQ(r["button_after"], "button=1 key=none");
  EXPECT_EQ(r["beeps"], "2 beeps");
  EXPECT_EQ(r["buzzer_seen_on"], true);
  EXPECT_EQ(r["sound"], "Sound on");
  EXPECT_EQ(r["keys_shown"], json::parse(R"(["1","2","3","A","4","5","6","B","7","8","9","C","*","0","#","D"])"));
  EXPECT_EQ(r["keyboard_key"].back(), "button=1 key=2,17") << r["keyboard_key"];
  EXPECT_EQ(r["clicked_key"].back(), "button=1 key=2,51") << r["clicked_key"];
  const std::string log = r["log"];
  EXPECT_NE(log.find("panel test ready"), std::string::npos) << log;
  EXPECT_NE(log.find("button pressed"), std::string::npos) << log;
  EXPECT_NE(log.find("ser0 rx over the wire"), std::string::npos) << log;
  EXPECT_NE(log.find("ser0 tx over the wire"), std::string::npos) << log;
  EXPECT_NE(r["input_before"], r["input_after"]) << "a click on input line 5 toggles it";
  EXPECT_EQ(r["input_shown"], true);
  EXPECT_EQ(r["output_clickable"], false);

  // What the page shows is the screen, pixel for pixel, scaled crisply.
  const json& shown = r["lcd"];
  EXPECT_EQ(shown["differ"], 0) << shown;
  EXPECT_EQ(shown["width"], 320);
  EXPECT_EQ(shown["ppm_width"], 320);
  EXPECT_EQ(shown["height"], shown["ppm_height"]);
  EXPECT_EQ(shown["shown_width"], 640);
  EXPECT_EQ(shown["rendering"], "pixelated");
  EXPECT_EQ(r["browser_errors"], json::array());
  EXPECT_EQ(r["server_exits"], json({0, 0}));

  // Kept beside the build for a person to look at (docs/panel.png is one).
  std::filesystem::create_directories(ZELK_BINARY_DIR "/test-artifacts");
  for (const char* name : {"panel.png", "panel-app.png"}) {
    std::filesystem::copy_file(rig.work_dir() + "/" + name, std::string(ZELK_BINARY_DIR "/test-artifacts/") + name,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

// Runs `command` in the network namespace of process `pid`.
CommandResult in_namespace_of(pid_t pid, const std::string& command) {
  return run_command("nsenter --net=/proc/" + std::to_string(pid) + "/ns/net sh -c '" + command + "'", 30s);
}

// Without a browser: the server turns away requests from other sites and
// requests other than inputs, forwards inputs, shows a runtime that ends,
// and stops cleanly on SIGTERM.
TEST(PanelTest, ServerForwardsOnlyInputsFromItsOwnPage) {
  if (const std::string why = process_tests_unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir wd, root;
  write_virtual_board_root(root.path());
  auto zelk = std::make_unique<ZelkProcess>(virtual_board_run(wd.path(), root.path()));
  ASSERT_TRUE(zelk->wait_for_log("[board] virtual board")) << zelk->log();

  RunOptions options;
  options.exe = ZELKCTL;
  options.args = {"-C", wd.path(), "board", "serve", "--listen", "127.0.0.1:0"};
  ZelkProcess server(options);
  std::string url;
  for (int i = 0; i < 100 && url.empty(); ++i) {
    const std::string out = server.stdout_text();
    if (const size_t at = out.find("http://"); at != std::string::npos && out.back() == '\n') {
      url = out.substr(at, out.size() - at - 1);
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(url.empty()) << server.log();
  const std::string port = url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 2);

  const struct {
    std::string curl;  // arguments
    std::string status;
    std::string body;  // a part of it
  } cases[] = {
      {url, "200", "<title>"},
      {"-H \"Host: panel.example.net:" + port + "\" " + url, "403", "not a loopback name"},
      {"-H \"Host: localhost:" + port + "\" " + url + "state", "200", "\"connected\":true"},
      {url + "screen.png", "200", "PNG"},
      {"-d \"button press\" " + url + "board", "403", "button, keys and input lines only"},
      {"-H X-Zelk-Panel:1 -d \"screen /tmp/x.png\" " + url + "board", "403", "input lines only"},
      {"-H X-Zelk-Panel:1 -d \"set 99 1\" " + url + "board", "400", "error: line 99 is not mapped"},
      {"-H X-Zelk-Panel:1 -d \"button press\" " + url + "board", "200", "ok"},
  };
  for (const auto& c : cases) {
    const CommandResult r = in_namespace_of(server.pid(), "curl -s -m 10 -w \"\n%{http_code}\" " + c.curl);
    EXPECT_EQ(r.output.substr(r.output.rfind('\n') + 1), c.status) << c.curl << "\n" << r.output;
    EXPECT_NE(r.output.find(c.body), std::string::npos) << c.curl << "\n" << r.output;
  }
  const CommandResult md = run_command(ZELKCTL + " -C " + wd.path() + " board get gpiochip1:8", 10s);
  EXPECT_EQ(md.output, "1\n") << "the MD button is held";

  zelk.reset();
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = in_namespace_of(server.pid(), "curl -s -m 5 " + url + "state").output.find("\"connected\":false") !=
           std::string::npos;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the page shows that no runtime answers";
  ASSERT_TRUE(server.signal(SIGTERM));
  const std::optional<int> status = server.wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  for (const char* listen : {"nonsense", "127.0.0.1:99999", ":80"}) {
    EXPECT_EQ(run_command(ZELKCTL + " board serve --listen " + listen + " 2>&1", 10s).status, 2) << listen;
  }
}

}  // namespace
}  // namespace zelk::test
