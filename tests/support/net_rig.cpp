// The network test rig: namespaces, veth pair and the runtime started inside.
#include "tests/support/net_rig.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/support/virtual_board_fixture.h"
#include "tools/zasm/zasm.h"

namespace zelk::test {
namespace {

// sweep_stale() skips two characters to reach the pid, so the length of this prefix and that
// offset must change together.
constexpr const char* NS_PREFIX = "zr";
// Keeps the names of several rigs in one process apart: process 1234 makes zr1234d0, then
// zr1234d1.
std::atomic<int> rig_counter{0};

// Reads a child's output until it ends or the deadline passes (then it is
// killed); its wait status, or nullopt on timeout.
std::optional<int> collect(pid_t pid, int fd, std::string& out, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of at most 200 ms. Poll also reports a hangup, so it is the read that tells
    // data from the end of the output.
    if (poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200))) > 0) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) break;  // closed: the child is ending
    }
  }
  close(fd);
  // After the output closes the child gets up to 50 times 20 ms, about a second, to exit; one that
  // runs on is killed even if the timeout is longer. The status is tried once before the deadline
  // is checked, so a child that has already ended still counts.
  for (int i = 0; i < 50; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The negative pid addresses the process group the child made with setpgid, so programs started
  // by its shell die as well. The waitpid after it reaps the child.
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// Signal 0 only tests for existence; EPERM means the process exists but may not be signalled.
bool pid_alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::string net_rig_unavailable() {
  if (geteuid() != 0) return "needs root to create network namespaces (the rig's veth pair)";
  if (access("/usr/sbin/ip", X_OK) != 0 && access("/sbin/ip", X_OK) != 0) return "needs the ip tool (iproute2)";
  return "";
}

CommandResult run_command(const std::string& command, std::chrono::seconds timeout) {
  CommandResult result;
  int fds[2];
  // Close-on-exec removes both original descriptors in the child at exec, while the dup2 copies on
  // standard output and error stay open.
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails. _exit skips the exit handlers and stdio buffers inherited from
    // the test process.
    _exit(127);
  }
  // While the parent kept its write end open, collect() would never see the end of the output.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return result;
  }
  const std::optional<int> status = collect(pid, fds[0], result.output, timeout);
  // A child that timed out or died by a signal leaves the status at -1.
  if (status && WIFEXITED(*status)) result.status = WEXITSTATUS(*status);
  return result;
}

void NetRig::sweep_stale() {
  DIR* d = opendir("/run/netns");
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind(NS_PREFIX, 0) != 0) continue;
    // The number ends at the first letter: "zr1234d0" gives 1234. Namespaces of this process are
    // skipped below, since other rigs in it may be in use.
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str() + 2, nullptr, 10));
    if (pid > 0 && pid != getpid() && !pid_alive(pid)) stale.push_back(name);
  }
  closedir(d);
  // Deleted only after the directory is closed, so the listing isn't changed while it is read.
  for (const std::string& ns : stale) run_command("ip netns del " + ns, std::chrono::seconds(10));
}

NetRig::NetRig(Link link) {
  error_ = net_rig_unavailable();
  if (!ok()) return;
  sweep_stale();
  const std::string n = std::to_string(rig_counter++);
  // The names are stored before anything is created, so the destructor also cleans up a rig that
  // was only partly built.
  device_ns_ = NS_PREFIX + std::to_string(getpid()) + "d" + n;
  peer_ns_ = NS_PREFIX + std::to_string(getpid()) + "p" + n;
  const std::string d = " -n " + device_ns_ + " ";
  const std::string p = " -n " + peer_ns_ + " ";
  // The chain stops at the first command that fails, and its order matters: namespaces, then the
  // link between them, then addresses on the interfaces the link created.
  const bool made = sh("ip netns add " + device_ns_) && sh("ip netns add " + peer_ns_) &&
                    (link == Link::direct ? make_direct_link() : make_middle_link(n)) &&
                    sh("ip netns exec " + device_ns_ + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1") &&
                    sh("ip netns exec " + peer_ns_ + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1") &&
                    // What the runtime sets on a board (its own write goes under ZELK_ROOT here).
                    sh("ip netns exec " + device_ns_ + " sysctl -qw net.ipv4.conf.lo.route_localnet=1 net.ipv4.conf.lo.accept_local=1") &&
                    sh("ip" + d + "addr add " + DEVICE_HOST_IP + "/24 dev eth0") && sh("ip" + d + "link set eth0 up") &&
                    sh("ip" + d + "link set lo up") && sh("ip" + p + "addr add " + PEER_IP + "/24 dev " + PEER_IF) &&
                    sh("ip" + p + "link set " + PEER_IF + " up") && sh("ip" + p + "link set lo up");
  if (!made) return;
  // The runtime's working directory and host root (ZELK_ROOT): the virtual
  // board (pin map, GPIO chips, LEDs), a serial number, and the relay tool
  // where the runtime looks for it.
  work_dir_ = dir_ / "wd";
  host_root_ = dir_ / "root";
  std::filesystem::create_directories(work_dir_);
  write_virtual_board_root(host_root_);
  std::filesystem::create_directories(host_root_ + "/proc");
  std::filesystem::create_directories(host_root_ + "/usr/bin");
  // The length is given because the data begins with a zero byte; without it the string would be
  // empty.
  write_file(host_root_ + "/proc/kzpid", std::string("\x00\x24\x77\x00\x00\xd1", 6));
  std::error_code ignored;
  // With an error_code the call doesn't throw, and a link that can't be made leaves the rig
  // usable.
  std::filesystem::create_symlink("/usr/bin/socat", host_root_ + "/usr/bin/socat", ignored);
}

bool NetRig::make_direct_link() {
  return sh("ip -n " + device_ns_ + " link add eth0 type veth peer name " + PEER_IF + " netns " + peer_ns_);
}

bool NetRig::make_middle_link(const std::string& n) {
  middle_ns_ = NS_PREFIX + std::to_string(getpid()) + "m" + n;
  const std::string m = " -n " + middle_ns_ + " ";
  // IPv6 is turned off before the links exist; the "default" setting covers interfaces created
  // later, so the kernel adds no IPv6 frames of its own on the middle side.
  return sh("ip netns add " + middle_ns_) &&
         sh("ip netns exec " + middle_ns_ + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1") &&
         sh("ip" + m + "link add " + MIDDLE_DEVICE_IF + " type veth peer name eth0 netns " + device_ns_) &&
         sh("ip" + m + "link add " + MIDDLE_PEER_IF + " type veth peer name " + PEER_IF + " netns " + peer_ns_) &&
         sh("ip" + m + "link set " + MIDDLE_DEVICE_IF + " up") && sh("ip" + m + "link set " + MIDDLE_PEER_IF + " up") &&
         sh("ip" + m + "link set lo up");
}

NetRig::~NetRig() {
  zelk_.reset();
  for (pid_t pid : background_) {
    // The group and the pid are both signalled, as a child killed very early may not have made its
    // own group yet.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (!peer_ns_.empty()) run_command("ip netns del " + peer_ns_ + " 2>/dev/null", std::chrono::seconds(10));
  if (!device_ns_.empty()) run_command("ip netns del " + device_ns_ + " 2>/dev/null", std::chrono::seconds(10));
  if (!middle_ns_.empty()) run_command("ip netns del " + middle_ns_ + " 2>/dev/null", std::chrono::seconds(10));
}

bool NetRig::sh(const std::string& command) {
  const CommandResult r = run_command(command, std::chrono::seconds(20));
  if (r.status == 0) return true;
  // Keeps the first failure.
  if (error_.empty()) error_ = "'" + command + "' failed: " + r.output;
  return false;
}

std::string NetRig::device_mac() const {
  const CommandResult r = device_run("cat /sys/class/net/eth0/address");
  std::string mac = r.output;
  while (!mac.empty() && (mac.back() == '\n' || mac.back() == ' ')) mac.pop_back();
  return mac;
}

std::array<uint8_t, 6> NetRig::device_mac_bytes() const {
  std::array<uint8_t, 6> mac{};
  unsigned v[6] = {};
  // Anything but six hexadecimal fields gives an all-zero address.
  if (std::sscanf(device_mac().c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6)
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(v[i]);
  return mac;
}

bool NetRig::start(std::span<const uint8_t> project_image, std::vector<std::pair<std::string, std::string>> env) {
  if (!ok()) return false;
  if (!write_flash_file(work_dir_, zasm::flash_image(project_image))) {
    error_ = "cannot write the flash image";
    return false;
  }
  RunOptions options = virtual_board_run(work_dir_, host_root_);
  options.netns = device_ns_;
  options.env.insert(options.env.end(), env.begin(), env.end());
  zelk_ = std::make_unique<ZelkProcess>(options);
  if (!zelk_->started()) error_ = "the runtime did not start";
  return zelk_->started();
}

bool NetRig::start_source(const std::string& source) {
  const zasm::Result r = zasm::assemble(source);
  if (!r.ok()) {
    error_ = r.error_text();
    return false;
  }
  return start(r.image);
}

CommandResult NetRig::peer_run(const std::string& command, std::chrono::seconds timeout) const {
  // The command is wrapped in single quotes, so it must not contain one itself. Variables and
  // globs in it are expanded by the inner shell, inside the namespace.
  return run_command("ip netns exec " + peer_ns_ + " sh -c '" + command + "'", timeout);
}

CommandResult NetRig::device_run(const std::string& command, std::chrono::seconds timeout) const {
  return run_command("ip netns exec " + device_ns_ + " sh -c '" + command + "'", timeout);
}

// The child alone changes namespace, so the test process stays in its own. `fn` works on a copy of
// the memory: what it changes in captured variables is lost, and only the returned string comes
// back through the pipe.
std::optional<std::string> NetRig::in_namespace(const std::string& ns, const std::function<std::string()>& fn,
                                                std::chrono::seconds timeout) const {
  const int ns_fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns_fd < 0) return std::nullopt;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    close(ns_fd);
    return std::nullopt;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    close(fds[0]);
    if (setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
    const std::string out = fn();
    size_t done = 0;
    // A pipe may accept only part of a long result, so the rest is written in further rounds.
    while (done < out.size()) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(ns_fd);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  const std::optional<int> status = collect(pid, fds[0], out, timeout);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> NetRig::in_peer(const std::function<std::string()>& fn, std::chrono::seconds timeout) const {
  return in_namespace(peer_ns_, fn, timeout);
}

std::optional<std::string> NetRig::in_device(const std::function<std::string()>& fn, std::chrono::seconds timeout) const {
  return in_namespace(device_ns_, fn, timeout);
}

// Returns as soon as the child is forked, perhaps before `fn` has begun, so a test that needs a
// listener has to wait for it. If `fn` returns early, the child stays unreaped until the
// destructor, which keeps its pid from being reused before the kill there.
bool NetRig::background_in_device(const std::function<void()>& fn) {
  const int ns_fd = open(("/run/netns/" + device_ns_).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns_fd < 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
    fn();
    _exit(0);
  }
  close(ns_fd);
  if (pid < 0) return false;
  background_.push_back(pid);
  return true;
}

bool NetRig::wait_for_ping(const std::string& ip, std::chrono::seconds timeout, int size) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // `size` excludes the 8 bytes of ICMP and 20 of IPv4 header: 56 makes an 84-byte packet, 1472
    // one of 1500. The deadline is checked only between tries, so the last one may overrun it.
    if (peer_run("ping -n -c 1 -W 1 -s " + std::to_string(size) + " " + ip, std::chrono::seconds(5)).status == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

}  // namespace zelk::test
