// The own stack's host side: packet sockets on eth0 and lo, link state and the HTTP port relays.
#include "src/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "net/inet_checksum.h"
#include "src/host_path.h"
#include "src/log.h"
#include "src/packet_socket.h"
#include "src/packet_socket_tx.h"
#include "src/zelk_api.h"

namespace {

constexpr int IFACE_ETH0 = 0;
constexpr int IFACE_LO = 1;
constexpr const char* IFACE_NAMES[2] = {"eth0", "lo"};
constexpr uint16_t SEND_PROTOCOL = 255;
constexpr uint32_t RELAY_HELD_MAX = 256;  // relayed connections held open at once
// A copy still held after this long belongs to a connection that the engine
// never took (all HTTP sockets busy) or lost track of: closing it lets the
// relay give up on it.
constexpr uint32_t RELAY_HELD_LIMIT_MS = 120000;
constexpr int REAP_TRIES = 50;            // 2 ms apart: a killed relay is gone by then

// Frames read from an interface in one system call and not yet handed on.
struct FrameBatch {
  uint8_t frame[PACKET_BATCH_MAX][FRAME_BUF_SIZE];
  PacketFrame info[PACKET_BATCH_MAX];
  unsigned count = 0;
  unsigned next = 0;
};

struct HostIface {
  int rx = -1;
  int tx = -1;
  int index = 0;
  uint8_t hw[6] = {};
  sockaddr_ll addr{};
  FrameBatch batch;
};

// The host's copy of a relayed connection: its descriptor, the relay's
// port (the engine's remote port) and when it was accepted.
struct HeldConnection {
  int fd;
  uint16_t relay_port;
  uint32_t since_ms;
};

struct HostNetwork {
  HostIface iface[2];
  const uint8_t* frame = nullptr;  // the frame handed on last
  int next_poll = IFACE_ETH0;  // the interfaces take turns
  int last_polled = IFACE_ETH0;  // the interface of the frame in the buffer
  // Relay entries are written by the VM thread (the port list setter) and
  // published by relay_count; the OS loop reads them, reaps the processes
  // and serves the listeners. A pid is taken out of the table (set to 0)
  // by whoever reaps or kills it, so that a recycled pid is never signalled.
  int relay_fd[NETWORK_RELAYS] = {};
  uint16_t relay_port[NETWORK_RELAYS] = {};
  uint16_t relay_http_port[NETWORK_RELAYS] = {};  // the host port relay r listens on
  std::atomic<pid_t> relay_pid[NETWORK_RELAYS] = {};
  std::atomic<uint32_t> relay_count{0};
  // Connections accepted from the internal listeners, held until the TCP
  // engine has ended them (OS loop only).
  HeldConnection held[RELAY_HELD_MAX] = {};
  uint32_t held_count = 0;
  uint32_t http_flag[32] = {};
  bool allowed = false;
};
HostNetwork host_net;
PacketTxQueue host_tx;  // frames of both interfaces, in the order sent
void (*report_too_long)(const uint8_t* head, uint32_t len) = nullptr;

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void close_iface(HostIface& i) {
  close_fd(i.rx);
  close_fd(i.tx);
  i.batch.count = i.batch.next = 0;
}

bool iface_ioctl(int fd, const char* name, unsigned long request, ifreq& ifr) {
  std::memset(&ifr, 0, sizeof ifr);
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  return ioctl(fd, request, &ifr) == 0;
}

void set_promiscuous(int fd, const char* name) {
  ifreq ifr;
  if (!iface_ioctl(fd, name, SIOCGIFFLAGS, ifr)) return;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_PROMISC);
  ioctl(fd, SIOCSIFFLAGS, &ifr);
}

bool fail(HostIface& i, const char* message) {
  ZLOG_ERR("[network] %s: %s", message, strerror(errno));
  close_iface(i);
  return false;
}

constexpr const char* RX_FAIL = "Failed to initialize the socket for receiving data";
constexpr const char* TX_FAIL = "Failed to initialize the socket for sending data";

bool open_rx(HostIface& i, int n) {
  const char* name = IFACE_NAMES[n];
  i.rx = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (i.rx < 0) return fail(i, RX_FAIL);
  set_promiscuous(i.rx, name);
  const int on = 1;
  if (setsockopt(i.rx, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail(i, RX_FAIL);
  if (setsockopt(i.rx, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    return fail(i, "Failed to set the socket in broadcast mode for receiving data");
  // Both receive sockets are bound to their own interface: an unbound one
  // would see eth0's frames too and deliver them twice.
  sockaddr_ll bind_addr{};
  bind_addr.sll_family = AF_PACKET;
  bind_addr.sll_protocol = htons(ETH_P_ALL);
  bind_addr.sll_ifindex = i.index;
  for (;;) {
    if (setsockopt(i.rx, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) == 0 &&
        bind(i.rx, reinterpret_cast<sockaddr*>(&bind_addr), sizeof bind_addr) == 0)
      break;
    if (n == IFACE_LO) return fail(i, RX_FAIL);
    zelk_api_sleep(1000);  // eth0 may not be ready yet
  }
  packet_socket_mark_checksums(i.rx);
  // Frames sent on the interface are never taken: the kernel need not queue
  // a copy of each (they would fill the receive buffer and cost a read
  // each). Kernels without the option queue them; the poll skips them.
  setsockopt(i.rx, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
  const int flags = fcntl(i.rx, F_GETFL, 0);
  if (flags < 0 || fcntl(i.rx, F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(i, "Failed to put the socket for receiving data into non-blocking mode");
  return true;
}

bool open_tx(HostIface& i, int n) {
  i.tx = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(SEND_PROTOCOL));
  if (i.tx < 0) return fail(i, TX_FAIL);
  const int on = 1;
  if (setsockopt(i.tx, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    return fail(i, "Failed to set the socket in broadcast mode for sending data");
  ifreq ifr;
  if (!iface_ioctl(i.tx, IFACE_NAMES[n], SIOCGIFHWADDR, ifr)) return fail(i, TX_FAIL);
  std::memcpy(i.hw, ifr.ifr_hwaddr.sa_data, 6);
  i.addr = {};
  i.addr.sll_family = AF_PACKET;
  i.addr.sll_protocol = htons(SEND_PROTOCOL);
  i.addr.sll_ifindex = i.index;
  i.addr.sll_hatype = ARPHRD_ETHER;
  i.addr.sll_pkttype = PACKET_OTHERHOST;
  i.addr.sll_halen = 6;
  return true;
}

// A classic BPF program on lo's receive socket: only frames from lo's own
// address (the host stack's), as poll_iface takes them. The own stack's
// sends come back on lo with the own MAC; in the kernel they cost no read
// (six per relayed request). Failing, poll_iface drops them as before.
void filter_lo(const HostIface& i) {
  const uint32_t mac_high = static_cast<uint32_t>(i.hw[0]) << 24 | i.hw[1] << 16 | i.hw[2] << 8 | i.hw[3];
  const uint32_t mac_low = static_cast<uint32_t>(i.hw[4] << 8 | i.hw[5]);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 6),                // 0: source MAC, bytes 0-3
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, mac_high, 0, 3),  // 1: 2 : drop
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 10),               // 2: bytes 4-5
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, mac_low, 0, 1),   // 3: take : drop
      BPF_STMT(BPF_RET | BPF_K, 0x40000),                   // 4
      BPF_STMT(BPF_RET | BPF_K, 0),                         // 5
  };
  const sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (setsockopt(i.rx, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0)
    ZLOG_WARNING("[network] Failed to filter lo in the kernel (the own frames are read back): %m");
}

bool open_iface(int n) {
  HostIface& i = host_net.iface[n];
  i.index = static_cast<int>(if_nametoindex(IFACE_NAMES[n]));
  if (i.index == 0) {
    // No such device: binding would wait for it for ever.
    ZLOG_ERR("[network] %s: %s", RX_FAIL, strerror(errno));
    return false;
  }
  if (!open_rx(i, n) || !open_tx(i, n)) return false;
  if (n == IFACE_LO) filter_lo(i);
  return true;
}

// The next frame read from interface n, read in batches; nullptr none. It
// stays in place until the batch is read again, after the stack is done
// with it (frames left behind a freeze wait in the batch).
const PacketFrame* next_frame(HostIface& i, const uint8_t** frame) {
  FrameBatch& b = i.batch;
  if (b.next == b.count) {
    uint8_t* bufs[PACKET_BATCH_MAX];
    for (unsigned k = 0; k < PACKET_BATCH_MAX; ++k) bufs[k] = b.frame[k];
    b.next = 0;
    b.count = packet_socket_receive_many(i.rx, bufs, FRAME_BUF_SIZE, b.info, PACKET_BATCH_MAX);
    if (b.count == 0) return nullptr;
  }
  *frame = b.frame[b.next];
  return &b.info[b.next++];
}

// One frame from interface n: its length, 0 none. Frames longer than the
// buffer are dropped whole (MSG_TRUNC gives their real length); frames this
// host sent are not taken; on lo only the host stack's frames are taken
// (source MAC = lo's address), not the own stack's sends coming back.
uint32_t poll_iface(int n) {
  HostIface& i = host_net.iface[n];
  if (i.rx < 0) return 0;
  for (int tries = 0; tries < 8; ++tries) {
    const uint8_t* frame = nullptr;
    const PacketFrame* f = next_frame(i, &frame);
    if (f == nullptr) return 0;
    if (f->outgoing || f->ifindex != i.index) continue;
    if (f->truncated) {
      if (n == IFACE_ETH0 && report_too_long != nullptr) report_too_long(frame, FRAME_BUF_SIZE);
      continue;
    }
    if (f->len < ETHER_HDR_LEN) continue;
    if (n == IFACE_LO && std::memcmp(frame + 6, i.hw, 6) != 0) continue;
    host_net.frame = frame;
    return static_cast<uint32_t>(f->len);
  }
  return 0;
}

bool is_loopback_at(const uint8_t* frame, uint32_t len, uint32_t off) {
  return len > off + 4 - 1 && frame[off] == 127 && frame[off + 1] == 0 && frame[off + 2] == 0 && frame[off + 3] == 1;
}

uint16_t listener_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// A listener on 127.0.0.1 with a port the host chooses; its port, 0 failed.
uint16_t open_internal_listener(int& fd) {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0) return 0;
  return listener_port(fd);
}

bool port_is_free(unsigned port) {
  const uint32_t lines = zelk_api_exec_with_result("netstat -nlt");
  char needle[16];
  std::snprintf(needle, sizeof needle, ":%u ", port);
  char line[257];
  for (uint32_t k = 0; k < lines; ++k) {
    line[0] = 0;
    zelk_api_exec_result(k, line);
    if (std::strstr(line, needle) != nullptr) return false;
  }
  return true;
}

// The relay ends with the runtime however the runtime ends, a SIGKILL
// included (the death signal follows the VM thread, which starts the relays
// and lives as long as the process); the runtime's own exits end it by pid
// first, so that its port is free before they go on.
pid_t start_relay(unsigned port, uint16_t internal, const std::string& socat) {
  char listen_arg[64];
  char connect_arg[64];
  std::snprintf(listen_arg, sizeof listen_arg, "tcp4-listen:%u,reuseaddr,fork", port);
  std::snprintf(connect_arg, sizeof connect_arg, "tcp:localhost:%u", internal);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the runtime ended before the death signal was set
    char* const argv[] = {const_cast<char*>("socat"), listen_arg, connect_arg, nullptr};
    execv(socat.c_str(), argv);
    _exit(127);
  }
  if (pid < 0) ZLOG_ERR("[network] Failed to start the relay for port %u: %s", port, strerror(errno));
  return pid < 0 ? 0 : pid;
}

void start_port_relay(unsigned port, const std::string& socat) {
  const uint32_t r = host_net.relay_count.load();
  int fd = -1;
  host_net.relay_port[r] = open_internal_listener(fd);
  host_net.relay_fd[r] = fd;
  host_net.relay_http_port[r] = static_cast<uint16_t>(port);
  host_net.relay_pid[r].store(start_relay(port, host_net.relay_port[r], socat));
  zelk_api_sleep(100);
  host_net.relay_count.store(r + 1, std::memory_order_release);
}

// A relay of this process still serves `port`.
bool relayed_here(unsigned port) {
  const uint32_t count = host_net.relay_count.load(std::memory_order_acquire);
  for (uint32_t r = 0; r < count; ++r)
    if (host_net.relay_http_port[r] == port && host_net.relay_pid[r].load() > 0) return true;
  return false;
}

// Starts the relay for one item of an HTTP port list, or says why not.
void relay_http_port(const std::string& item) {
  if (item.empty()) return;
  char* end = nullptr;
  const unsigned long port = std::strtoul(item.c_str(), &end, 10);
  const std::string socat = zelk::host_path("/usr/bin/socat");
  if (*end != '\0' || port > 65535) {
    ZLOG_WARNING("[network] HTTP port '%s' is not relayed: not a port number", item.c_str());
  } else if (port < 1024) {
    ZLOG_WARNING("[network] HTTP port %lu is not relayed: below 1024", port);
  } else if (relayed_here(static_cast<unsigned>(port))) {
    // Set again: its relay runs already.
  } else if (!port_is_free(static_cast<unsigned>(port))) {
    ZLOG_WARNING("[network] HTTP port %lu is not relayed: in use on the host", port);
  } else if (access(socat.c_str(), X_OK) != 0) {
    ZLOG_WARNING("[network] HTTP port %lu is not relayed: no relay tool '%s': %m", port, socat.c_str());
  } else {
    start_port_relay(static_cast<unsigned>(port), socat);
  }
}

// Reaps relay r's process once it has ended (a port taken meanwhile, the
// tool missing): only that pid, and only if nobody took it out of the table.
void reap_relay(uint32_t r) {
  pid_t pid = host_net.relay_pid[r].load();
  if (pid <= 0) return;
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid) return;
  if (!host_net.relay_pid[r].compare_exchange_strong(pid, 0)) return;
  waitpid(pid, nullptr, 0);
  ZLOG_WARNING("[network] The relay for HTTP port %u ended (%s %d): the port is no longer relayed",
               host_net.relay_http_port[r], info.si_code == CLD_EXITED ? "exit status" : "signal", info.si_status);
}

// Drops what the host's copy of a relayed connection received, so that,
// drained before it is closed, it ends with a FIN, not a RST.
void drain_held(int fd) {
  char buf[4096];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

void release_held(uint32_t k) {
  drain_held(host_net.held[k].fd);
  close(host_net.held[k].fd);
  host_net.held[k] = host_net.held[--host_net.held_count];
}

// With the table full the copy held longest goes: its connection is the
// likeliest to be over.
void hold(int fd, const sockaddr_in& from) {
  const uint32_t now = zelk_api_get_time();
  if (host_net.held_count == RELAY_HELD_MAX) {
    uint32_t oldest = 0;
    for (uint32_t k = 1; k < host_net.held_count; ++k)
      if (now - host_net.held[k].since_ms > now - host_net.held[oldest].since_ms) oldest = k;
    release_held(oldest);
  }
  host_net.held[host_net.held_count++] = {fd, ntohs(from.sin_port), now};
}

void accept_relayed() {
  const uint32_t count = host_net.relay_count.load(std::memory_order_acquire);
  for (uint32_t r = 0; r < count; ++r) {
    const int listener = host_net.relay_fd[r];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const int fd = listener < 0 ? -1 : accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      hold(fd, from);
    }
  }
}

// The host stack takes frames that the own stack injects on "lo" (its
// replies to the relays, from and to 127.0.0.1) only with route_localnet
// and accept_local set on lo: without them they are martians and dropped.
// Both apply only to what arrives on lo, where only local senders can
// inject, and never to eth0. The own stack puts nothing from another link
// on lo: it drops every such frame with a 127/8 address (net/ip.cpp). These
// are the settings of the process's own network namespace, not board
// files: always the real path.
void allow_loopback_injection() {
  for (const char* setting : {"route_localnet", "accept_local"}) {
    const std::string path = std::string("/proc/sys/net/ipv4/conf/lo/") + setting;
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, "1", 1) != 1)
      ZLOG_WARNING("[network] Failed to set %s on lo (replies over lo are dropped by the host): %m", setting);
    if (fd >= 0) close(fd);
  }
}

}  // namespace

void zelk_api_network_complete_checksum(uint8_t* f, uint32_t len) {
  if (len < ETHER_HDR_LEN + 20 || f[12] != 0x08 || f[13] != 0x00 || (f[14] & 0xF0) != 0x40) return;
  const uint32_t ihl = (f[14] & 0x0F) * 4u;
  const uint32_t total = static_cast<uint32_t>(f[16] << 8 | f[17]);
  if (ihl < 20 || total < ihl || ETHER_HDR_LEN + total > len) return;
  const uint8_t proto = f[23];
  const uint32_t field = proto == 6 ? 16 : proto == 17 ? 6 : 0;
  uint8_t* l4 = f + ETHER_HDR_LEN + ihl;
  const uint32_t l4_len = total - ihl;
  if (field == 0 || l4_len < field + 2) return;
  l4[field] = l4[field + 1] = 0;
  uint32_t sum = inet_sum(f + 26, 8) + proto + l4_len;
  const uint16_t cs = static_cast<uint16_t>(~inet_fold(inet_sum(l4, l4_len, sum)));
  const uint16_t value = cs == 0 && proto == 17 ? 0xFFFF : cs;
  l4[field] = static_cast<uint8_t>(value >> 8);
  l4[field + 1] = static_cast<uint8_t>(value);
}

// A classic BPF program on eth0's receive socket: broadcast frames, and
// frames for `mac` that are not IPv4 (ARP, PPPoE, raw types) or are IPv4
// for `ip` or the broadcast address. The host's own traffic on eth0 (the
// relays' clients, with the same MAC but the host's address) stays in the
// kernel. Failing, every frame comes as before.
void zelk_api_network_filter(const uint8_t* mac, const uint8_t* ip) {
  const int fd = host_net.iface[IFACE_ETH0].rx;
  if (fd < 0) return;
  const uint32_t mac_high = static_cast<uint32_t>(mac[0]) << 24 | mac[1] << 16 | mac[2] << 8 | mac[3];
  const uint32_t mac_low = static_cast<uint32_t>(mac[4] << 8 | mac[5]);
  const uint32_t own_ip = static_cast<uint32_t>(ip[0]) << 24 | ip[1] << 16 | ip[2] << 8 | ip[3];
  constexpr uint32_t TAKE = 0x40000, DROP = 0;
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),                    // 0: destination MAC, bytes 0-3
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xFFFFFFFF, 0, 2),    // 1: broadcast? 2 : 4
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 4),                    // 2
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xFFFF, 8, 9),        // 3: take : drop
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, mac_high, 0, 8),      // 4: own MAC? 5 : drop
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 4),                    // 5
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, mac_low, 0, 6),       // 6: 7 : drop
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12),                   // 7: Ethernet type
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 3),      // 8: IPv4? 9 : take
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 30),                   // 9: IPv4 destination
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, own_ip, 1, 0),        // 10: take : 11
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xFFFFFFFF, 0, 1),    // 11: take : drop
      BPF_STMT(BPF_RET | BPF_K, TAKE),                          // 12
      BPF_STMT(BPF_RET | BPF_K, DROP),                          // 13
  };
  const sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0)
    ZLOG_WARNING("[network] Failed to filter eth0 in the kernel (every frame is taken): %m");
}

bool zelk_api_network_frame_from_lo() { return host_net.last_polled == IFACE_LO; }

const NetDriver host_net_driver = {zelk_api_network_init, zelk_api_network_get_packet, zelk_api_network_send_packet,
                                   zelk_api_network_frame_from_lo, zelk_api_network_filter};

void zelk_api_network_report_too_long(void (*report)(const uint8_t* head, uint32_t len)) { report_too_long = report; }

void zelk_api_network_allow() { host_net.allowed = true; }

uint8_t zelk_api_network_init() {
  if (!host_net.allowed) return 0;
  for (int n = 0; n < 2; ++n)
    if (!open_iface(n)) return 0;
  allow_loopback_injection();
  packet_tx_start(host_tx);
  return 1;
}

uint32_t zelk_api_network_get_packet(const uint8_t** frame, uint32_t* len) {
  for (int k = 0; k < 2; ++k) {
    const int n = host_net.next_poll;
    host_net.next_poll ^= 1;
    const uint32_t got = poll_iface(n);
    if (got != 0) {
      host_net.last_polled = n;
      *frame = host_net.frame;
      *len = got;
      return got;
    }
  }
  *len = 0;
  return 0;
}

unsigned zelk_api_network_rx_fds(int* fds) {
  fds[0] = host_net.iface[IFACE_ETH0].rx;
  fds[1] = host_net.iface[IFACE_LO].rx;
  return 2;
}

int32_t zelk_api_network_send_packet(const uint8_t* frame, uint32_t len) {
  // Only an IPv4 frame goes on lo: the addresses are read where IPv4 has
  // them, not from the bytes of an ARP reply or a raw socket's payload.
  const bool ipv4 = len > 13 && frame[12] == 0x08 && frame[13] == 0x00;
  const bool lo = ipv4 && (is_loopback_at(frame, len, 26) || is_loopback_at(frame, len, 30));
  HostIface& i = host_net.iface[lo ? IFACE_LO : IFACE_ETH0];
  if (i.tx < 0) return -1;
  std::memcpy(i.addr.sll_addr, frame, 6);
  if (packet_tx_put(host_tx, i.tx, i.addr, frame, len)) return static_cast<int32_t>(len);
  const ssize_t sent = sendto(i.tx, frame, len, 0, reinterpret_cast<sockaddr*>(&i.addr), sizeof i.addr);
  if (sent < 0) ZLOG_ERR("[network] Failed to send ethernet packet: %s", strerror(errno));
  return static_cast<int32_t>(sent);
}

uint8_t zelk_api_network_get_mac_address(uint8_t* dst, uint32_t n) {
  if (!host_net.allowed) return 0;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (int attempt = 0; attempt < 30 && fd >= 0; ++attempt) {
    ifreq ifr;
    if (iface_ioctl(fd, "eth0", SIOCGIFHWADDR, ifr)) {
      std::memcpy(dst, ifr.ifr_hwaddr.sa_data, n < 6 ? n : 6);
      close(fd);
      return 1;
    }
    if (errno == ENODEV) break;  // no such interface: waiting will not make one
    zelk_api_sleep(1000);
  }
  ZLOG_WARNING("[network] Failed to get MAC address: %m");
  if (fd >= 0) close(fd);
  return 0;
}

uint8_t zelk_api_network_get_link_state() {
  if (!host_net.allowed) return 0;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq ifr;
  uint8_t state = 0;
  if (iface_ioctl(fd, "eth0", SIOCGIFFLAGS, ifr) && (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING)) {
    ethtool_cmd cmd{};
    cmd.cmd = ETHTOOL_GSET;
    ifr.ifr_data = reinterpret_cast<char*>(&cmd);
    const uint32_t speed = ioctl(fd, SIOCETHTOOL, &ifr) == 0 ? ethtool_cmd_speed(&cmd) : 0;
    state = speed > 99 && speed != static_cast<uint32_t>(SPEED_UNKNOWN) ? 2 : 1;
  }
  close(fd);
  return state;
}

void zelk_api_network_set_http_ports(uint8_t socket, const char* list) {
  if (list == nullptr || list[0] == 0 || host_net.relay_count >= NETWORK_RELAYS) return;
  host_net.http_flag[socket % 32] = 1;
  std::string items(list);
  for (char& c : items)
    if (c == ' ') c = ',';
  size_t pos = 0;
  while (pos <= items.size() && host_net.relay_count < NETWORK_RELAYS) {
    size_t end = items.find(',', pos);
    if (end == std::string::npos) end = items.size();
    relay_http_port(items.substr(pos, end - pos));
    pos = end + 1;
  }
}

uint32_t zelk_api_network_is_http(uint8_t socket) { return host_net.http_flag[socket % 32]; }

uint8_t zelk_api_network_check_port_match(uint16_t port) {
  const uint32_t count = host_net.relay_count.load(std::memory_order_acquire);
  for (uint32_t r = 0; r < count; ++r)
    if (host_net.relay_port[r] == port) return 0;
  return 1;
}

// The host's listener completes every relay handshake (the TCP engine
// watches it and serves the connection in the listener's place). Its copies
// of the connections are accepted here, so that the accept queue never
// fills, and kept open while the engine serves the connection: closed
// before the engine has sent anything, a copy's FIN would be in sequence
// for the relay and end its connection. The copy acknowledges every byte
// the relay sends, so the request's bytes are read from it
// (zelk_api_network_relay_read): only as many as the engine keeps, the
// rest waits in the copy, whose window holds the relay back.
void zelk_api_network_serve_relays() {
  const uint32_t count = host_net.relay_count.load(std::memory_order_acquire);
  for (uint32_t r = 0; r < count; ++r) reap_relay(r);
  accept_relayed();
  const uint32_t now = zelk_api_get_time();
  for (uint32_t k = 0; k < host_net.held_count;) {
    if (now - host_net.held[k].since_ms > RELAY_HELD_LIMIT_MS) {
      release_held(k);
      continue;
    }
    ++k;
  }
}

int32_t zelk_api_network_relays_due_ms() {
  const uint32_t now = zelk_api_get_time();
  int32_t due = -1;
  for (uint32_t k = 0; k < host_net.held_count; ++k) {
    const uint32_t age = now - host_net.held[k].since_ms;
    const int32_t left = age > RELAY_HELD_LIMIT_MS ? 0 : static_cast<int32_t>(RELAY_HELD_LIMIT_MS + 1 - age);
    if (due < 0 || left < due) due = left;
  }
  return due;
}

uint32_t zelk_api_network_relay_read(uint16_t relay_port, uint8_t* dst, uint32_t n, bool* ended) {
  *ended = false;
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t k = 0; k < host_net.held_count; ++k) {
      if (host_net.held[k].relay_port != relay_port) continue;
      if (n == 0) return 0;
      const ssize_t got = recv(host_net.held[k].fd, dst, n, MSG_DONTWAIT);
      *ended = got == 0;
      return got > 0 ? static_cast<uint32_t>(got) : 0;
    }
    accept_relayed();  // the copy may not be taken off the listener yet
  }
  return 0;
}

// Overtaken, the copy's FIN would come behind what the relay has had from
// the engine: the relay answers it with a duplicate ACK, the copy repeats it
// after its timeout and the relay then resets it, three frames on lo and a
// timer each. Its reset, out of the relay's window, is dropped at once.
void zelk_api_network_relay_closed(uint16_t relay_port, bool overtaken) {
  accept_relayed();  // a short connection may end before the next tick
  for (uint32_t k = 0; k < host_net.held_count; ++k) {
    if (host_net.held[k].relay_port != relay_port) continue;
    if (overtaken) {
      const linger reset{1, 0};
      setsockopt(host_net.held[k].fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    release_held(k);
    return;
  }
}

uint8_t zelk_api_network_can_use_udp_packets() { return 0; }
uint32_t zelk_api_network_stop_listen() { return static_cast<uint32_t>(time(nullptr)); }

// Every entry is looked at, also one a relay start on the VM thread has
// filled but not yet counted, and those whose process failed (pid 0).
void zelk_api_network_end_relays() {
  pid_t killed[NETWORK_RELAYS];
  uint32_t n = 0;
  for (std::atomic<pid_t>& entry : host_net.relay_pid) {
    const pid_t pid = entry.exchange(0);
    if (pid > 0 && kill(pid, SIGKILL) == 0) killed[n++] = pid;
  }
  // Reaped, a relay has closed its port, and none outlives a restart as a
  // zombie of the new image.
  const timespec pause{0, 2000000};
  for (uint32_t k = 0; k < n; ++k)
    for (int t = 0; t < REAP_TRIES && waitpid(killed[k], nullptr, WNOHANG) == 0; ++t) nanosleep(&pause, nullptr);
}

void close_network() {
  packet_tx_stop(host_tx);
  for (HostIface& i : host_net.iface) close_iface(i);
  zelk_api_network_end_relays();
  const uint32_t count = host_net.relay_count.load(std::memory_order_acquire);
  for (uint32_t r = 0; r < count; ++r) close_fd(host_net.relay_fd[r]);
  while (host_net.held_count != 0) release_held(0);
}

void zelk_api_network_close() { close_network(); }
