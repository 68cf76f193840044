// The monitor protocol of running runtimes, reached from other network
// namespaces: raw datagrams and zelkctl. One segment: a bridge in the
// station namespace joins the devices' eth0 ends and a second station.
//
//   station 0  "zr<pid>m<n>s0": br0 = 192.0.2.1/24 (zelkctl runs here)
//   station 1  "zr<pid>m<n>s1": st1 = 192.0.2.3/24, its veth end on br0
//   device i   "zr<pid>m<n>d<i>": eth0 = 192.0.2.(20+i)/24; its runtime
//              takes 192.0.2.(10+i) from the application.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <map>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net_rig.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_board_fixture.h"
#include "tools/zasm/zasm.h"
#include "tools/zlang/zlang.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

const std::string ZELKCTL = std::string(ZELK_TOOLS_DIR) + "/zelkctl";

// An application: its address, and a UDP echo socket on port 5000.
std::string app_source(const std::string& name, const std::string& ip, bool debug = false,
                       const std::string& id = "00000000-0000-0000-0000-000000000000") {
  // The raw string is split where the address goes in. The on_data handler loads count as its
  // first instruction and stores it before it touches the datagram, and the debug test depends on
  // that order: a stop at on_data comes before the datagram is counted.
  return ".project \"" + name + "\"\n.project_id \"" + id + "\"\n" + (debug ? ".debug\n" : "") + R"(
.string ip, 16
.string ports, 8
.string data, 255
.var granted, 2
.var count, 4
.event on_sys_init, on_init
.event on_sock_data_arrival, on_data
start:  init_strings
        ret
on_init:
        strset ip, ")" + ip + R"("
        sys p2_sc_net_ip_s(ip)
        strset ip, "255.255.255.0"
        sys p2_sc_net_netmask_s(ip)
        sys p2_sc_sock_num_set(u8 0)
        sys p2_sc_sock_protocol_s(u8 0)
        sys p2_sc_sock_inconmode_s(u8 3)
        sys p2_sc_sock_reconmode_s(u8 3)
        strset ports, "5000"
        sys p2_sc_sock_localportlist_s(ports)
        sys p2_sc_sock_rxbuffrq(u16 2, &granted)
        sys p2_sc_sock_txbuffrq(u16 2, &granted)
        sys p2_sc_sys_buffalloc
        ret
on_data:
        lda.32 count
        ldb.u8 #1
        add
        sta.32 count
        sys p2_sc_sock_getdata(u16 255, data)
        sys p2_sc_sock_setdata(data)
        sys p2_sc_sock_send
        ret
)";
}

// EXPECT is used because a function that returns a value cannot contain ASSERT. A source that does
// not assemble therefore marks the test as failed, but the caller still gets the result and goes
// on with it.
zasm::Result assemble_result(const std::string& source) {
  zasm::Result r = zasm::assemble(source);
  EXPECT_TRUE(r.ok()) << r.error_text();
  return r;
}
std::vector<uint8_t> assemble(const std::string& source) { return assemble_result(source).image; }

// Addresses go to zelkctl as upper-case hex without a prefix, so 26 becomes 1A. The longest output
// is 16 digits plus the terminator, which fits the 24 bytes.
std::string hex(int64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<long long>(v));
  return buf;
}

class Segment {
 public:
  // The process id and the static counter keep names apart between test processes and between
  // segments of one process: with pid 4321 the first segment's stations are zr4321m0s0 and
  // zr4321m0s1, the second's start with zr4321m1.
  Segment(int devices, const std::string& exe = ZELK_EXE) : exe_(exe) {
    static int counter = 0;
    const std::string base = "zr" + std::to_string(getpid()) + "m" + std::to_string(counter++);
    NetRig::sweep_stale();
    // Station 0 has to come first because it sets bridge_ns_, which every later join needs. The &&
    // chain and the loop condition stop the setup at the first failure.
    ok_ = make_station(base + "s0", "192.0.2.1", true) && make_station(base + "s1", "192.0.2.3", false);
    for (int i = 0; ok_ && i < devices; ++i) ok_ = make_device(base + "d" + std::to_string(i), i);
  }
  // The processes are released before the namespaces they run in are deleted. Deleting in reverse
  // order leaves the bridge's namespace for last. Failures are ignored here, since a partly built
  // segment is torn down the same way.
  ~Segment() {
    processes_.clear();
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it)
      run_command("ip netns del " + *it + " 2>/dev/null", 10s);
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string device_ip(int i) const { return "192.0.2." + std::to_string(10 + i); }
  const std::string& work_dir(int i) const { return devices_[i].work; }
  // Needs an earlier start(i) or restart(i); until then the slot is missing or null.
  ZelkProcess& zelk(int i) { return *processes_[i]; }

  // Writes the image into a fresh flash image and starts the runtime; waits
  // until it answers pings at its application's address.
  bool start(int i, const std::vector<uint8_t>& image) {
    const std::vector<uint8_t> flash = zasm::flash_image(image);
    if (!write_file(devices_[i].work + "/flash", std::string(flash.begin(), flash.end()))) return false;
    return restart(i);
  }
  // Starts (again) the runtime of device i on what its working directory holds.
  bool restart(int i) {
    if (processes_.size() <= static_cast<size_t>(i)) processes_.resize(i + 1);
    processes_[i].reset();
    RunOptions options;
    options.exe = exe_;
    options.args = {"--working-dir", devices_[i].work};
    options.netns = devices_[i].ns;
    options.env = virtual_board_env(devices_[i].root);
    processes_[i] = std::make_unique<ZelkProcess>(options);
    return processes_[i]->started();
  }
  bool wait_for_ping(const std::string& ip) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (station(0, "ping -n -c 1 -W 1 " + ip).status == 0) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  CommandResult station(int s, const std::string& command, std::chrono::seconds timeout = 60s) const {
    return run_command("ip netns exec " + stations_[s] + " sh -c '" + command + "' 2>&1", timeout);
  }
  CommandResult zelkctl(int s, const std::string& args, const std::string& env = "") const {
    return station(s, env + " " + ZELKCTL + " " + args + " --broadcast 192.0.2.255 --timeout 300");
  }
  // Gives device i's eth0 a MAC of its own choosing (before its runtime starts).
  bool set_mac(int i, const std::string& mac) { return sh("ip -n " + devices_[i].ns + " link set eth0 address " + mac); }
  std::string mac(int i) const {
    std::string m = run_command("ip netns exec " + devices_[i].ns + " cat /sys/class/net/eth0/address", 10s).output;
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return m;
  }

 private:
  struct DeviceDirs {
    std::string ns, work, root;
  };
  // Keeps the first failing command and its output, since that is the cause; error() would
  // otherwise show a later consequence.
  bool sh(const std::string& command) {
    const CommandResult r = run_command(command + " 2>&1", 20s);
    if (r.status != 0 && error_.empty()) error_ = command + ": " + r.output;
    return r.status == 0;
  }
  bool new_ns(const std::string& ns) {
    if (!sh("ip netns add " + ns)) return false;
    // Recorded as soon as the namespace exists, so the destructor deletes it even when one of the
    // next two commands fails.
    namespaces_.push_back(ns);
    return sh("ip netns exec " + ns + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1") &&
           sh("ip -n " + ns + " link set lo up");
  }
  bool make_station(const std::string& ns, const std::string& ip, bool bridge) {
    if (!new_ns(ns)) return false;
    // The position in this list is the station number that station() and zelkctl() take, so
    // stations must be made in order.
    stations_.push_back(ns);
    if (bridge) {
      bridge_ns_ = ns;
      // With a forward delay of 0 a new bridge port passes traffic without first waiting in the
      // listening and learning states, which would hold up the first pings.
      return sh("ip -n " + ns + " link add br0 type bridge forward_delay 0") &&
             sh("ip -n " + ns + " addr add " + ip + "/24 brd 192.0.2.255 dev br0") &&
             sh("ip -n " + ns + " link set br0 up");
    }
    return join(ns, "st1", ip);
  }
  // A veth pair from `ns` (end `name`, address `ip`) to the bridge.
  bool join(const std::string& ns, const std::string& name, const std::string& ip) {
    // All the bridge-side ends live in one namespace and need different names there. With two
    // devices, station 1 gets p0, device 0 gets p1 and device 1 gets p2. The near end can be eth0
    // in every device because each has its own namespace.
    const std::string port = "p" + std::to_string(ports_++);
    return sh("ip -n " + ns + " link add " + name + " type veth peer name " + port + " netns " + bridge_ns_) &&
           sh("ip -n " + bridge_ns_ + " link set " + port + " master br0") &&
           sh("ip -n " + bridge_ns_ + " link set " + port + " up") &&
           sh("ip -n " + ns + " addr add " + ip + "/24 brd 192.0.2.255 dev " + name) &&
           sh("ip -n " + ns + " link set " + name + " up");
  }
  bool make_device(const std::string& ns, int i) {
    if (!new_ns(ns) || !join(ns, "eth0", "192.0.2." + std::to_string(20 + i))) return false;
    DeviceDirs d{ns, dir_ / (ns + "-wd"), dir_ / (ns + "-root")};
    std::filesystem::create_directories(d.work);
    write_virtual_board_root(d.root);
    std::filesystem::create_directories(d.root + "/proc");
    // The length 6 is given explicitly because the data starts with a zero byte: without it the
    // string would end there and be empty.
    write_file(d.root + "/proc/kzpid", std::string("\x00\x24\x77\x00\x00\xd1", 6));
    // Added last and in the order of i, so devices_[i] belongs to device i and is complete.
    devices_.push_back(d);
    return true;
  }

  std::string exe_;
  // Holds the working and root directories of all devices for the life of the segment, so what a
  // runtime stored is still there after restart().
  TempDir dir_;
  bool ok_ = false;
  std::string error_;
  std::vector<std::string> namespaces_;
  std::vector<std::string> stations_;
  std::string bridge_ns_;
  int ports_ = 0;
  std::vector<DeviceDirs> devices_;
  std::vector<std::unique_ptr<ZelkProcess>> processes_;
};

class ZelkctlSegment : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = net_rig_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(ZelkctlSegment, TwoDevicesDiscoveredAndAddressedByMac) {
  Segment seg(2);
  ASSERT_TRUE(seg.ok()) << seg.error();
  ASSERT_TRUE(seg.start(0, assemble(app_source("first", seg.device_ip(0)))));
  ASSERT_TRUE(seg.start(1, assemble(app_source("second", seg.device_ip(1)))));
  ASSERT_TRUE(seg.wait_for_ping(seg.device_ip(0))) << seg.zelk(0).log();
  ASSERT_TRUE(seg.wait_for_ping(seg.device_ip(1))) << seg.zelk(1).log();

  CommandResult r = seg.zelkctl(0, "discover");
  ASSERT_EQ(r.status, 0) << r.output;
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(r.output.find(seg.mac(i)), std::string::npos) << "MACs shown as people type them: " << r.output;
    EXPECT_NE(r.output.find(seg.device_ip(i)), std::string::npos) << r.output;
  }
  // Without --broadcast in a namespace with no default route the limited
  // broadcast cannot be sent: zelkctl says so and uses the interface's own.
  r = seg.station(0, ZELKCTL + std::string(" discover --timeout 300"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(seg.device_ip(1)), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("<KVRB3-3.72.01>"), std::string::npos) << r.output;
  for (int i = 0; i < 2; ++i) {
    r = seg.zelkctl(0, "info --json --device " + seg.mac(i));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(i == 0 ? "\"project\":\"first\"" : "\"project\":\"second\""), std::string::npos)
        << r.output;
  }
}

TEST_F(ZelkctlSegment, UploadedApplicationRunsWithItsNewProject) {
  Segment seg(1);
  ASSERT_TRUE(seg.ok()) << seg.error();
  ASSERT_TRUE(seg.start(0, assemble(app_source("old", seg.device_ip(0)))));
  ASSERT_TRUE(seg.wait_for_ping(seg.device_ip(0))) << seg.zelk(0).log();
  TempDir dir;
  const std::string id = "6a1f0c4e-2b7d-4e59-9c3a-5d8e7f012345";
  const std::vector<uint8_t> image = assemble(app_source("new", "192.0.2.15", false, id));
  ASSERT_TRUE(write_file(dir / "new.img", std::string(image.begin(), image.end())));

  CommandResult r = seg.zelkctl(0, "upload " + (dir / "new.img") + " --device " + seg.mac(0));
  ASSERT_EQ(r.status, 0) << r.output << seg.zelk(0).log();
  EXPECT_NE(r.output.find("running project " + id + " new"), std::string::npos) << r.output;
  ASSERT_TRUE(seg.wait_for_ping("192.0.2.15"));
  // The application sets its address before it opens its socket: a datagram
  // between the two is dropped, as on the device.
  for (int attempt = 0; attempt < 3 && r.output != "hello\n"; ++attempt)
    r = seg.station(0, "echo hello | socat -T2 - UDP:192.0.2.15:5000");
  EXPECT_EQ(r.output, "hello\n") << "the new application echoes";
}

// The fleet example under a project name of its own choosing.
std::vector<uint8_t> fleet_image(const std::string& project) {
  std::string source = read_file(std::string(ZELK_SOURCE_DIR) + "/examples/fleet/fleet.zs");
  const std::string line = ".project \"fleet\"";
  const size_t at = source.find(line);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) source.replace(at, line.size(), ".project \"" + project + "\"");
  return assemble(source);
}

// The projects the devices run, by MAC, from discover --json.
std::map<std::string, std::string> projects(const std::string& json) {
  std::map<std::string, std::string> out;
  for (const auto& d : nlohmann::json::parse(json, nullptr, false)) out[d.value("mac", "")] = d.value("project", "");
  return out;
}

// Five devices run the fleet example, which takes each one's address from
// its MAC (assembled, and on two of them compiled from the language); one
// upload brings every device a new project, and a device that stops
// answering is named while the others are brought up to date.
TEST_F(ZelkctlSegment, FleetDiscoveredUploadedAndTheSilentDeviceNamed) {
  constexpr int N = 5;
  Segment seg(N);
  ASSERT_TRUE(seg.ok()) << seg.error();
  TempDir dir;
  const zlang::Result compiled = zlang::compile_file(std::string(ZELK_SOURCE_DIR) + "/examples/fleet/fleet.zl", {});
  ASSERT_TRUE(compiled.ok()) << compiled.error_text();
  std::vector<std::string> macs;
  for (int i = 0; i < N; ++i) {
    // Device number 9 + i takes 192.0.2.(10 + i), the rig's address for it.
    char mac[24];
    std::snprintf(mac, sizeof mac, "02:5a:00:00:00:%02x", 9 + i);
    macs.push_back(mac);
    ASSERT_TRUE(seg.set_mac(i, macs.back())) << seg.error();
    ASSERT_TRUE(seg.start(i, i % 2 ? compiled.image.image : fleet_image("fleet")));
  }
  for (int i = 0; i < N; ++i) ASSERT_TRUE(seg.wait_for_ping(seg.device_ip(i))) << seg.zelk(i).log();
  for (const char* project : {"fleet-b", "fleet-c"}) {
    const std::vector<uint8_t> image = fleet_image(project);
    ASSERT_TRUE(write_file(dir / (std::string(project) + ".img"), std::string(image.begin(), image.end())));
  }

  CommandResult r = seg.zelkctl(0, "discover");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(r.output.starts_with("MAC ")) << r.output;
  for (int i = 0; i < N; ++i)
    EXPECT_NE(r.output.find(macs[i] + " " + seg.device_ip(i) + " "), std::string::npos) << r.output;

  r = seg.zelkctl(0, "upload --all " + (dir / "fleet-b.img"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("to 5 of 5 devices"), std::string::npos) << r.output;
  r = seg.zelkctl(0, "discover --json");
  ASSERT_EQ(r.status, 0) << r.output;
  std::map<std::string, std::string> expected;
  for (const std::string& mac : macs) expected[mac] = "fleet-b";
  EXPECT_EQ(projects(r.output), expected) << r.output;

  // A device with a password refuses the upload (status 1 alone); one that
  // does not answer at all, named in a list, weighs more (status 3).
  ASSERT_TRUE(write_file(dir / "pw", "s3cret\n"));
  r = seg.zelkctl(0, "set-password --new-password-file " + (dir / "pw") + " --device " + macs[0]);
  ASSERT_EQ(r.status, 0) << r.output;
  r = seg.zelkctl(0, "upload --all " + (dir / "fleet-c.img"));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("zelkctl: " + macs[0] + " " + seg.device_ip(0) + ": upload: refused (D)"), std::string::npos)
      << r.output;
  ASSERT_TRUE(seg.zelk(N - 1).signal(SIGSTOP));
  std::string list;
  for (const std::string& mac : macs) list += (list.empty() ? "" : ",") + mac;
  r = seg.zelkctl(0, "upload --device " + list + " " + (dir / "fleet-b.img"));
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_NE(r.output.find("to 3 of 5 devices"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("zelkctl: " + macs[N - 1] + ": does not answer the discovery"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("zelkctl: " + macs[0] + " " + seg.device_ip(0) + ": upload: refused (D)"), std::string::npos)
      << r.output;
  r = seg.zelkctl(0, "info --all --json");
  ASSERT_EQ(r.status, 0) << r.output;
  expected.erase(macs[N - 1]);
  EXPECT_EQ(projects(r.output), expected) << "the refused device kept its project, the others run it again: "
                                          << r.output;
  EXPECT_EQ(r.output.find("\"ok\":false"), std::string::npos) << r.output;
  r = seg.zelkctl(0, "upload --all --json " + (dir / "fleet-c.img"), "ZELK_PASSWORD=s3cret");
  EXPECT_EQ(r.status, 0) << "with the password at hand every answering device logs in: " << r.output;
  for (auto& [mac, project] : expected) project = "fleet-c";
  EXPECT_EQ(projects(r.output.substr(r.output.find('['))), expected) << r.output;
  seg.zelk(N - 1).signal(SIGCONT);
}

// A password set over the protocol: refusals, the login, a second station,
// and the password and MAC record kept across a restart.
TEST_F(ZelkctlSegment, PasswordLoginAndRecordsAcrossARestart) {
  Segment seg(1);
  ASSERT_TRUE(seg.ok()) << seg.error();
  ASSERT_TRUE(seg.start(0, assemble(app_source("locked", seg.device_ip(0)))));
  ASSERT_TRUE(seg.wait_for_ping(seg.device_ip(0))) << seg.zelk(0).log();
  TempDir dir;
  // The file ends in a newline, yet the record checked below has a length of 6: the newline is not
  // part of the password.
  ASSERT_TRUE(write_file(dir / "pw", "s3cret\n"));
  // The device is named by address because the test changes its MAC on the way.
  const std::string dev = " --device " + seg.device_ip(0);
  CommandResult r = seg.zelkctl(0, "set-password --new-password-file " + (dir / "pw") + dev);
  ASSERT_EQ(r.status, 0) << r.output;
  r = seg.zelkctl(0, "set-mac 2.0.0.0.0.66" + dev);
  EXPECT_EQ(r.status, 1) << "a password is set now: login first";
  EXPECT_NE(r.output.find("refused (D): login required, or the login failed"), std::string::npos) << r.output;
  r = seg.zelkctl(0, "login" + dev, "ZELK_PASSWORD=wrong");
  EXPECT_EQ(r.status, 1) << r.output;
  r = seg.zelkctl(0, "login --password-file " + (dir / "pw") + dev);
  ASSERT_EQ(r.status, 0) << r.output;
  r = seg.zelkctl(0, "set-mac 2.0.0.0.0.66" + dev);
  ASSERT_EQ(r.status, 0) << r.output << "the login holds between invocations";
  // The password is right, so the refusal comes from the login that station 0 still holds. The
  // reboot that follows is refused for the same station, and station 0 can then reboot without
  // logging in again.
  r = seg.zelkctl(1, "login" + dev, "ZELK_PASSWORD=s3cret");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("refused (B): another station is logged in"), std::string::npos) << r.output;
  r = seg.zelkctl(1, "reboot" + dev);
  EXPECT_EQ(r.status, 1) << r.output;

  r = seg.zelkctl(0, "reboot" + dev);
  ASSERT_EQ(r.status, 0) << r.output;
  // Waiting for the log line first matters: a ping sent too early could be answered by the runtime
  // that is about to restart.
  ASSERT_TRUE(seg.zelk(0).wait_for_log("Restarting", 10s)) << seg.zelk(0).log();
  ASSERT_TRUE(seg.wait_for_ping(seg.device_ip(0)));
  r = seg.zelkctl(0, "reboot" + dev);
  EXPECT_EQ(r.status, 1) << "the restart ended the login, the password stays: " << r.output;
  const std::string eeprom = read_file(seg.work_dir(0) + "/eeprom");
  // Guards the substr calls below, which throw when their start lies past the end.
  ASSERT_GE(eeprom.size(), 28u);
  // A count byte of 6 and the six MAC bytes; the last, 0x42, is the 66 of set-mac. The password
  // record at offset 8 has the same form, with 6 for the letters of s3cret.
  EXPECT_EQ(eeprom.substr(0, 7), std::string("\x06\x02\x00\x00\x00\x00\x42", 7));
  EXPECT_EQ(eeprom.substr(8, 7), "\x06s3cret");
  r = seg.zelkctl(0, "reboot" + dev, "ZELK_PASSWORD=s3cret");
  EXPECT_EQ(r.status, 0) << "logs in by itself: " << r.output;
}

// A debug build: break in a handler, step, read registers and memory,
// change a variable, resume.
TEST_F(ZelkctlSegment, DebugSession) {
  Segment seg(1);
  ASSERT_TRUE(seg.ok()) << seg.error();
  const zasm::Result app = assemble_result(app_source("debug", seg.device_ip(0), true));
  ASSERT_TRUE(seg.start(0, app.image));
  const std::string dev = " --device " + seg.mac(0);
  CommandResult r;
  for (int i = 0; i < 100; ++i) {  // the runtime starts, waiting for the debugger
    r = seg.zelkctl(0, "status --json" + dev);
    if (r.status == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(r.status, 0) << r.output << seg.zelk(0).log();
  EXPECT_NE(r.output.find("\"state\":\"idle\""), std::string::npos) << "waits for the debugger: " << r.output;
  ASSERT_EQ(seg.zelkctl(0, "run" + dev).status, 0);
  ASSERT_TRUE(seg.wait_for_ping(seg.device_ip(0))) << seg.zelk(0).log();
  ASSERT_EQ(seg.zelkctl(0, "break " + hex(app["on_data"]) + dev).status, 0);
  const std::string datagram = "echo one | socat -T1 - UDP:" + seg.device_ip(0) + ":5000 >/dev/null";
  // The datagram comes once the waiting zelkctl has asked to run: the stop
  // is reported to the station that spoke last.
  const std::string by_ip = " --device " + seg.device_ip(0);
  r = seg.station(0, "(sleep 1; " + datagram + ") & " + ZELKCTL +
                         " run --wait --wait-timeout 10000 --json" + by_ip);
  ASSERT_EQ(r.status, 0) << r.output << seg.zelk(0).log();
  EXPECT_NE(r.output.find("\"pc\":" + std::to_string(app["on_data"])), std::string::npos) << r.output;

  TempDir dir;
  ASSERT_TRUE(write_file(dir / "app.img", std::string(app.image.begin(), app.image.end())));
  r = seg.zelkctl(0, "prop get stor_size --image " + (dir / "app.img") + dev);
  EXPECT_NE(r.output.find("p2_sc_stor_size = 2020"), std::string::npos) << r.output;
  r = seg.zelkctl(0, "prop set p2_sc_eeprom_base_set 1 --image " + (dir / "app.img") + dev);
  EXPECT_EQ(r.status, 0) << r.output;
  r = seg.zelkctl(0, "prop get 74 --json --image " + (dir / "app.img") + dev);
  EXPECT_NE(r.output.find("\"value\":2048"), std::string::npos) << r.output;
  // Properties by object and member, in their own width: the byte-wide
  // channel reads 0, not the high bytes the previous call left behind.
  const std::string img = " --image " + (dir / "app.img") + dev;
  r = seg.zelkctl(0, "prop get pat.channel --json" + img);
  EXPECT_NE(r.output.find("\"value\":0,\"width\":1"), std::string::npos) << r.output;
  ASSERT_EQ(seg.zelkctl(0, "prop set pat.channel 2" + img).status, 0);
  r = seg.zelkctl(0, "prop get p2_sc_pat_channel_s" + img);
  EXPECT_NE(r.output.find("p2_sc_pat_channel_g = 2 (0x02)"), std::string::npos) << "the setter's getter: " << r.output;
  r = seg.zelkctl(0, "prop get net.ip" + img);
  EXPECT_NE(r.output.find("p2_sc_net_ip_g = \"" + seg.device_ip(0) + "\""), std::string::npos) << r.output;
  for (const auto& [args, message] : std::vector<std::pair<std::string, std::string>>{
           {"prop set pat.channel 256", "prop: 256 does not fit u8"},
           {"prop get sock.send", "prop: p2_sc_sock_send is not a property getter (no parameters)"},
           {"prop get pat.colour", "prop: no property pat.colour to read"},
           {"prop set str 1", "prop: p2_sc_str is not a property setter (u16 v, out str r)"}}) {
    r = seg.zelkctl(0, args + img);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_NE(r.output.find(message), std::string::npos) << args << ": " << r.output;
  }

  r = seg.zelkctl(0, "step --json" + dev);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("\"pc\":" + std::to_string(app["on_data"]) + ","), std::string::npos) << "moved on";
  r = seg.zelkctl(0, "regs" + dev);
  EXPECT_NE(r.output.find("a:           00000000"), std::string::npos) << "count loaded: " << r.output;
  const std::string count = hex(app["count"]);
  ASSERT_EQ(seg.zelkctl(0, "poke " + count + " 09 00 00 00" + dev).status, 0);
  ASSERT_EQ(seg.zelkctl(0, "regs a=9" + dev).status, 0);
  r = seg.station(0, "(sleep 1; " + datagram + ") & " + ZELKCTL + " run --wait --wait-timeout 10000" + by_ip);
  ASSERT_EQ(r.status, 0) << r.output << "the next datagram stops at the breakpoint again";
  r = seg.zelkctl(0, "mem " + count + " 4" + dev);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(": 0A 00 00 00"), std::string::npos) << r.output;
  ASSERT_EQ(seg.zelkctl(0, "break" + dev).status, 0);
  ASSERT_EQ(seg.zelkctl(0, "run" + dev).status, 0);
  r = seg.station(0, "echo two | socat -T2 - UDP:" + seg.device_ip(0) + ":5000");
  EXPECT_EQ(r.output, "two\n") << "runs freely again";
}

// The firmware upload replaces the executable (a copy, not the build's) and
// the restarted process runs the new one.
TEST_F(ZelkctlSegment, FirmwareUploadReplacesTheExecutable) {
  // Declared before the segment, so the directory with the executable outlives the runtime started
  // from it.
  TempDir bin;
  const std::string exe = bin / "zelk";
  std::filesystem::copy_file(ZELK_EXE, exe);
  Segment seg(1, exe);
  ASSERT_TRUE(seg.ok()) << seg.error();
  ASSERT_TRUE(seg.start(0, assemble(app_source("fw", seg.device_ip(0)))));
  ASSERT_TRUE(seg.wait_for_ping(seg.device_ip(0))) << seg.zelk(0).log();
  // Stripped, the probe travels in a few hundred blocks.
  const std::string probe = bin / "restart_probe";
  ASSERT_EQ(run_command("strip -o " + probe + " " + ZELK_TEST_PROGRAMS_DIR + "/restart_probe", 30s).status, 0);
  if (std::filesystem::file_size(probe) > 2'000'000)
    GTEST_SKIP() << "a sanitizer build's probe is too large to upload within the test's time (the normal build does)";
  const CommandResult r = seg.zelkctl(0, "firmware " + probe + " --device " + seg.device_ip(0));
  ASSERT_EQ(r.status, 0) << r.output << seg.zelk(0).log();
  // The last block is padded with zeros: the protocol carries no length.
  const std::string installed = read_file(exe);
  const std::string expected = read_file(probe);
  ASSERT_GE(installed.size(), expected.size());
  // compare inside EXPECT_TRUE keeps two binary files out of the failure message.
  EXPECT_TRUE(installed.compare(0, expected.size(), expected) == 0);
  EXPECT_EQ(installed.find_first_not_of('\0', expected.size()), std::string::npos);
  // The first run and two restarts make three.
  EXPECT_EQ(read_file(seg.work_dir(0) + "/generation"), "3\n") << "the probe ran and restarted twice";
  EXPECT_FALSE(std::filesystem::exists(seg.work_dir(0) + "/update"));
}

}  // namespace

// Source-level debugging of a compiled program: a breakpoint at a line,
// where, print by name with types, step to the next line, watch.
TEST_F(ZelkctlSegment, SourceLevelDebugging) {
  Segment seg(1);
  ASSERT_TRUE(seg.ok()) << seg.error();
  TempDir dir;
  const std::string source = R"(var count: u16;
var msg: string[16];
on sock_data_arrival() {
    count += 1;
    msg = "got " + str(count);
    sock.setdata(msg);
    sock.send();
}
on sys_init() {
    net.ip = ")" + seg.device_ip(0) + R"(";
    net.netmask = "255.255.255.0";
    sock.num = 0;
    sock.protocol = 0;
    sock.inconmode = 3;
    sock.reconmode = 3;
    sock.localportlist = "5000";
    sock.rxbuffrq(2);
    sock.txbuffrq(2);
    sys.buffalloc();
}
)";
  ASSERT_TRUE(write_file(dir / "app.zl", source));
  zlang::Options opt;
  opt.debug = true;
  const zlang::Result app = zlang::compile_file(dir / "app.zl", opt);
  ASSERT_TRUE(app.ok()) << app.error_text();
  const std::string dbg = dir / "app.zdbg";
  ASSERT_TRUE(write_file(dbg, zlang::debug_info_text(app.debug)));
  ASSERT_TRUE(seg.start(0, app.image.image));
  const std::string dev = " --device " + seg.mac(0) + " --debug-info " + dbg;
  CommandResult r;
  for (int i = 0; i < 100; ++i) {
    r = seg.zelkctl(0, "status" + dev);
    if (r.status == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(r.status, 0) << r.output << seg.zelk(0).log();
  ASSERT_EQ(seg.zelkctl(0, "run" + dev).status, 0);
  ASSERT_TRUE(seg.wait_for_ping(seg.device_ip(0))) << seg.zelk(0).log();
  r = seg.zelkctl(0, "break app.zl:4" + dev);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(seg.zelkctl(0, "break app.zl:99" + dev).output, "zelkctl: break: no code at app.zl:99\n");
  const std::string datagram = "echo one | socat -T1 - UDP:" + seg.device_ip(0) + ":5000 >/dev/null";
  r = seg.station(0, "(sleep 1; " + datagram + ") & " + ZELKCTL + " run --wait --wait-timeout 10000 --device " +
                         seg.device_ip(0));
  ASSERT_EQ(r.status, 0) << r.output << seg.zelk(0).log();
  r = seg.zelkctl(0, "where" + dev);
  EXPECT_NE(r.output.find("stopped: on sock_data_arrival at " + (dir / "app.zl") + ":4"), std::string::npos) << r.output;
  r = seg.zelkctl(0, "print count msg" + dev);
  EXPECT_EQ(r.output, "count: u16 = 0\nmsg: string[16] = \"\"\n");
  r = seg.zelkctl(0, "step --line" + dev);
  EXPECT_NE(r.output.find("app.zl:5"), std::string::npos) << r.output;
  r = seg.zelkctl(0, "print count" + dev);
  EXPECT_EQ(r.output, "count: u16 = 1\n");
  // The step that completes line 5's last call ends at line 6.
  r = seg.zelkctl(0, "watch msg" + dev);
  EXPECT_NE(r.output.find("msg: \"\" -> \"got 1\", stopped in on sock_data_arrival at " + (dir / "app.zl") + ":6"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(seg.zelkctl(0, "print nothing" + dev).output, "zelkctl: print: no variable 'nothing'\n");
}

}  // namespace zelk::test
