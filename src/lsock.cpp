// The lsock object's host side: kernel sockets and the host's address configuration.
#include "src/lsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <sstream>
#include <vector>

#include "src/exec.h"
#include "src/host_path.h"
#include "src/log.h"
#include "src/recv_msg.h"

LsockHostState lsock_host;

namespace {

constexpr const char* IP_TOOL = "/bin/ip";
constexpr const char* NSLOOKUP_TOOL = "/usr/bin/nslookup";
constexpr const char* SYSTEMCTL_TOOL = "/usr/bin/systemctl";
// Any name the resolver can look up serves: the lookup tool names the
// server it asked.
constexpr const char* DNS_PROBE_HOST = "debian.org";

// The index is used as it is, so s must be below LSOCK_COUNT (0 to 254).
LsockHostSocket& sock(uint8_t s) { return lsock_host.sockets[s]; }

// Reads errno, so it has to be called straight after the failed socket call, before anything else
// can change it.
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Resetting to -1 marks the descriptor free and makes a second call do nothing. A number left
// behind could later belong to an unrelated descriptor, which the next close would then hit.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The descriptor test comes first because closing a slot leaves its old port number in place;
// matching on the port alone would find closed sockets.
LsockPortSlot* find_slot(uint8_t s, uint16_t port) {
  for (LsockPortSlot& slot : sock(s).port_slots)
    if (slot.fd >= 0 && slot.port == port) return &slot;
  return nullptr;
}

// Finding a slot does not reserve it: it stays free until store_in_slot fills in the descriptor,
// so a caller that fails in between has nothing to undo.
LsockPortSlot* free_slot(uint8_t s) {
  for (LsockPortSlot& slot : sock(s).port_slots)
    if (slot.fd < 0) return &slot;
  return nullptr;
}

// Closes the socket of s bound to port; `kind` ("TCP" or "UDP") names it in
// the log line when there is none.
int close_port_slot(uint8_t s, uint16_t port, const char* kind) {
  LsockPortSlot* slot = find_slot(s, port);
  if (slot == nullptr) {
    ZLOG_WARNING("Failed to close %s socket on port %hu: socket %d for port not found", kind, port, s);
    return 0;
  }
  close_fd(slot->fd);
  return 1;
}

// Port 0 is passed on unchanged, which makes bind pick a free port; bound_port then tells which
// one it was.
sockaddr_in any_address(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  return a;
}

// The four address bytes are already in network order and are copied without conversion; only the
// port is swapped.
sockaddr_in peer_address(const uint8_t* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  std::memcpy(&a.sin_addr.s_addr, ip, 4);
  return a;
}

// 0 can stand for failure because a bound IPv4 socket has a nonzero port.
uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// A socket option to set, and what it is called in the warning when the
// kernel refuses it.
struct SocketOption {
  int level, name;
  const void* value;
  socklen_t size;
  const char* what;
};

constexpr int kOn = 1;
constexpr linger kNoLinger{1, 0};

SocketOption enabled(int level, int name, const char* what) { return {level, name, &kOn, sizeof kOn, what}; }

// A non-blocking socket of `type` ("TCP"/"UDP" in the warnings) with the
// options set and bound to `port` on every address; -1 logged.
int new_bound_socket(uint8_t s, uint16_t port, int type, const char* kind,
                     std::initializer_list<SocketOption> options) {
  const int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ZLOG_WARNING("Failed to create %s socket for socket %d: %m", kind, s);
    return -1;
  }
  const sockaddr_in a = any_address(port);
  for (const SocketOption& o : options) {
    if (setsockopt(fd, o.level, o.name, o.value, o.size) != 0) {
      ZLOG_WARNING("Failed to enable %s for socket %d: %m", o.what, s);
      close(fd);
      return -1;
    }
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ZLOG_WARNING("Failed to bind to port %hu for socket %d: %m", port, s);
    close(fd);
    return -1;
  }
  return fd;
}

// With address reuse and an aborting close.
int new_tcp_socket(uint8_t s, uint16_t port) {
  return new_bound_socket(s, port, SOCK_STREAM, "TCP",
                          {enabled(SOL_SOCKET, SO_REUSEADDR, "address reuse"),
                           {SOL_SOCKET, SO_LINGER, &kNoLinger, sizeof kNoLinger, "linger"}});
}

// With address reuse, broadcasts and the arrival address of each datagram.
int new_udp_socket(uint8_t s, uint16_t port) {
  return new_bound_socket(s, port, SOCK_DGRAM, "UDP",
                          {enabled(SOL_SOCKET, SO_REUSEADDR, "address reuse"),
                           enabled(SOL_SOCKET, SO_BROADCAST, "broadcasts"),
                           enabled(IPPROTO_IP, IP_PKTINFO, "IP packet info")});
}

// Takes over fd: it ends up either in the slot or closed. The port is read back from the kernel
// rather than taken from the request, since a request for port 0 would otherwise store 0 and
// find_slot could not find the socket by its real port.
uint16_t store_in_slot(LsockPortSlot* slot, int fd) {
  const uint16_t port = bound_port(fd);
  if (port == 0) {
    close(fd);
    return 0;
  }
  slot->fd = fd;
  slot->port = port;
  return port;
}

std::string ip_text(const uint8_t* ip) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, ip, text, sizeof text);
  return text;
}

// Sent to a broadcast address (the destination or the local address the
// datagram came in by ends in 255).
uint8_t broadcast_flag(const in_pktinfo& info) {
  const uint8_t* dst = reinterpret_cast<const uint8_t*>(&info.ipi_addr.s_addr);
  const uint8_t* local = reinterpret_cast<const uint8_t*>(&info.ipi_spec_dst.s_addr);
  return dst[3] == 255 || local[3] == 255;
}

}  // namespace

// A zeroed table would read as descriptor 0 in every field, which counts as open: free_slot would
// find nothing and close_fd would close descriptor 0. Running this again later would forget open
// descriptors without closing them.
int initialize_lsock() {
  for (LsockHostSocket& s : lsock_host.sockets) {
    for (LsockPortSlot& slot : s.port_slots) slot.fd = -1;
    s.accepted_fd = -1;
    s.connection_fd = -1;
  }
  return 1;
}

void zelk_api_lsock_close_all() {
  for (LsockHostSocket& s : lsock_host.sockets) {
    for (LsockPortSlot& slot : s.port_slots) close_fd(slot.fd);
    close_fd(s.accepted_fd);
    close_fd(s.connection_fd);
  }
}

// The slot is looked for first, so a full table costs no socket. From store_in_slot on, the
// descriptor belongs to the slot or is already closed.
uint16_t zelk_api_lsock_tcp_create_listening_socket(uint8_t s, uint16_t port) {
  LsockPortSlot* slot = free_slot(s);
  if (slot == nullptr) return 0;
  const int fd = new_tcp_socket(s, port);
  if (fd < 0) return 0;
  if (listen(fd, 1) != 0) {
    ZLOG_WARNING("Failed to mark socket as listener for socket %d: %m", s);
    close(fd);
    return 0;
  }
  return store_in_slot(slot, fd);
}

int zelk_api_lsock_tcp_close_listening_socket(uint8_t s, uint16_t port) { return close_port_slot(s, port, "TCP"); }

// Meant to be polled: with nobody waiting it returns 0 without a log line. The address and port
// outputs are written only when the result is 1.
int zelk_api_lsock_tcp_has_incoming_connection(uint8_t s, uint16_t port, uint8_t* ip, uint16_t* peer_port) {
  LsockPortSlot* slot = find_slot(s, port);
  if (slot == nullptr) {
    ZLOG_WARNING("Failed to listen for incoming TCP connections on port %hu: socket %d for port not found", port,
                 s);
    return 0;
  }
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  // On Linux an accepted socket does not inherit the listener's non-blocking and close-on-exec
  // flags, so they are requested again here.
  const int fd = accept4(slot->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (!would_block()) ZLOG_WARNING("Failed to accept TCP connection on socket %d port %hu: %m", s, port);
    return 0;
  }
  // A connection that was neither accepted nor rejected before the next one arrives is closed
  // here; otherwise its descriptor would leak.
  close_fd(sock(s).accepted_fd);  // one pending connection at a time
  sock(s).accepted_fd = fd;
  std::memcpy(ip, &peer.sin_addr.s_addr, 4);
  *peer_port = ntohs(peer.sin_port);
  return 1;
}

// Moves ownership of the pending descriptor. The previous connection is closed first, and clearing
// accepted_fd keeps a later reject from closing the connection now in use. With nothing pending,
// the socket ends up without a connection.
void zelk_api_lsock_tcp_accept_incoming_connection(uint8_t s) {
  LsockHostSocket& h = sock(s);
  close_fd(h.connection_fd);
  h.connection_fd = h.accepted_fd;
  h.accepted_fd = -1;
}

void zelk_api_lsock_tcp_reject_incoming_connection(uint8_t s) { close_fd(sock(s).accepted_fd); }

// Called repeatedly until the result is no longer 2. Typically the first call creates the socket
// and gets EINPROGRESS, calls during the handshake get EALREADY, and a call after it succeeds or
// gets EISCONN, both of which count as connected. A port passed as 0 stays 0 until that last call.
int zelk_api_lsock_tcp_create_connection_socket(uint8_t s, uint16_t& port, const uint8_t* ip, uint16_t target_port) {
  LsockHostSocket& h = sock(s);
  if (h.connection_fd < 0) {
    h.connection_fd = new_tcp_socket(s, port);
    if (h.connection_fd < 0) return 1;
    ZLOG_INFO("Created TCP connection socket on port %hu for socket %d", port, s);
  }
  const sockaddr_in target = peer_address(ip, target_port);
  // A repeated connect reports the outcome of the one in progress.
  if (connect(h.connection_fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 &&
      errno != EISCONN) {
    if (errno == EALREADY || errno == EINPROGRESS) return 2;
    ZLOG_WARNING("Failed to create TCP connection for socket %d: %m", s);
    // Closing resets the descriptor to -1, so the next attempt starts with a new socket instead of
    // the failed one.
    close_fd(h.connection_fd);
    return 1;
  }
  if (port == 0) {
    port = bound_port(h.connection_fd);
    if (port == 0) ZLOG_WARNING("Failed to get local port for TCP connection for socket %d: %m", s);
  }
  return 0;
}

int zelk_api_lsock_tcp_was_connection_closed(uint8_t s) {
  uint8_t byte;
  // Peeking leaves the byte in the queue for the receive call. Unread data therefore keeps the
  // connection reported as open even if the peer has already closed; the end shows once the data
  // has been read.
  const ssize_t n = recv(sock(s).connection_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return 1;
  if (n > 0 || would_block() || errno == EINTR) return 0;
  return 1;  // reset, timed out, or no descriptor: the connection is over
}

void zelk_api_lsock_tcp_close_connection(uint8_t s) { close_fd(sock(s).connection_fd); }

uint32_t zelk_api_lsock_tcp_send_data(uint8_t s, const uint8_t* data, uint32_t n) {
  // MSG_NOSIGNAL: a write to a reset connection must not raise SIGPIPE.
  const ssize_t w = send(sock(s).connection_fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  // The kernel may take only part of the data, so the caller has to compare the count with n and
  // send the rest later. A full send buffer gives 0 without a warning.
  if (w > 0) return static_cast<uint32_t>(w);
  if (w < 0 && !would_block()) ZLOG_WARNING("Failed to send TCP data for socket %d: %m", s);
  return 0;
}

// 0 means no data yet, an orderly close by the peer or an error;
// zelk_api_lsock_tcp_was_connection_closed tells an open connection from an ended one.
uint32_t zelk_api_lsock_tcp_receive_data(uint8_t s, uint8_t* buf, uint32_t n) {
  const ssize_t r = recv(sock(s).connection_fd, buf, n, MSG_DONTWAIT);
  if (r > 0) return static_cast<uint32_t>(r);
  if (r < 0 && !would_block()) ZLOG_WARNING("Failed to receive TCP data for socket %d: %m", s);
  return 0;
}

uint16_t zelk_api_lsock_udp_create_socket(uint8_t s, uint16_t port) {
  LsockPortSlot* slot = free_slot(s);
  if (slot == nullptr) return 0;
  const int fd = new_udp_socket(s, port);
  if (fd < 0) return 0;
  return store_in_slot(slot, fd);
}

int zelk_api_lsock_udp_close_socket(uint8_t s, uint16_t port) { return close_port_slot(s, port, "UDP"); }

uint32_t zelk_api_lsock_udp_send_packet(uint8_t s, uint16_t local_port, const uint8_t* data, uint32_t n,
                                        const uint8_t* ip, uint16_t port) {
  LsockPortSlot* slot = find_slot(s, local_port);
  if (slot == nullptr) {
    ZLOG_WARNING("Failed to send UDP packet of %lu bytes to %s:%hu from port %hu: socket %d for port not found",
                 static_cast<unsigned long>(n), ip_text(ip).c_str(), port, local_port, s);
    return 0;
  }
  const sockaddr_in to = peer_address(ip, port);
  const ssize_t w =
      sendto(slot->fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (w > 0) return static_cast<uint32_t>(w);
  // An empty datagram is sent with a result of 0, so only negative results are checked for a
  // warning.
  if (w < 0 && !would_block())
    ZLOG_WARNING("Failed to send UDP packet of %lu bytes to %s:%hu from port %hu for socket %d: %m",
                 static_cast<unsigned long>(n), ip_text(ip).c_str(), port, local_port, s);
  return 0;
}

uint32_t zelk_api_lsock_udp_receive_packet(uint8_t s, uint16_t local_port, uint8_t* buf, uint32_t max,
                                           uint8_t* ip, uint16_t* port, uint8_t* bcast) {
  LsockPortSlot* slot = find_slot(s, local_port);
  if (slot == nullptr) {
    ZLOG_WARNING("Failed to receive UDP packet on port %hu: socket %d for port not found", local_port, s);
    return 0;
  }
  RecvMsg<sockaddr_in, in_pktinfo> m(buf, max);
  const ssize_t r = m.receive(slot->fd, MSG_DONTWAIT);
  if (r < 0) {
    if (!would_block()) ZLOG_WARNING("Failed to receive UDP packet on port %hu for socket %d: %m", local_port, s);
    return 0;
  }
  std::memcpy(ip, &m.from.sin_addr.s_addr, 4);
  *port = ntohs(m.from.sin_port);
  in_pktinfo info;
  *bcast = m.aux(IPPROTO_IP, IP_PKTINFO, &info) ? broadcast_flag(info) : 0;
  return static_cast<uint32_t>(r);
}

// --- Host address configuration

namespace {

const char* iface_name(uint8_t iface) { return iface == 0 ? "eth0" : iface == 1 ? "wlan0" : nullptr; }

// A text written into the network file must be one value: anything that
// could end its line would add settings of the application's choosing.
bool plain_value(const std::string& text) {
  // The cast keeps bytes from 0x80 up from comparing as negative numbers. An empty text passes,
  // which the optional DNS value relies on.
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7F) return false;
  return true;
}

void restart_network_service() {
  const std::string tool = zelk::host_path(SYSTEMCTL_TOOL);
  const char* argv[] = {tool.c_str(), "restart", "systemd-networkd", nullptr};
  zelk_api_exec(tool.c_str(), const_cast<char* const*>(argv), nullptr);
}

// Builds the argument list as exec expects it, with the tool's path first and a null pointer last.
// Each output line is cut to 4095 characters.
std::vector<std::string> tool_lines(const char* tool_path, std::vector<const char*> args) {
  const std::string tool = zelk::host_path(tool_path);
  args.insert(args.begin(), tool.c_str());
  args.push_back(nullptr);
  std::string out;
  zelk_api_exec_capture(tool.c_str(), const_cast<char* const*>(args.data()), out);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, 4095));
  return lines;
}

// The text after `key` up to the next blank (or the end of the line).
std::string word_after(const std::string& line, const char* key) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + std::strlen(key);
  return line.substr(from, line.find(' ', from) - from);
}

// The first "ip r" line with the device and `key`.
std::string route_line(uint8_t iface, const char* key) {
  const char* name = iface_name(iface);
  if (name == nullptr) return "";
  const std::string device = std::string("dev ") + name;
  for (const std::string& line : tool_lines(IP_TOOL, {"r"})) {
    if (line.find(key) == std::string::npos) continue;
    // "dev eth0" must not match "dev eth01".
    const size_t at = line.find(device);
    if (at == std::string::npos) continue;
    const size_t end = at + device.size();
    if (end < line.size() && line[end] != ' ') continue;
    return line;
  }
  return "";
}

}  // namespace

int lsock_netmask_prefix(const std::string& netmask) {
  in_addr a{};
  if (inet_pton(AF_INET, netmask.c_str(), &a) != 1) return -1;
  const uint32_t mask = ntohl(a.s_addr);
  const int ones = __builtin_popcount(mask);
  // Zero ones are handled apart because shifting a 32-bit value by 32 is undefined.
  const uint32_t expected = ones == 0 ? 0 : ~0u << (32 - ones);
  return mask == expected ? ones : -1;
}

uint8_t zelk_api_lsock_set_address(uint8_t iface, uint8_t dhcp, const std::string& ip, const std::string& netmask,
                                   const std::string& gateway, const std::string& dns) {
  // Checked before the file is opened, since opening it for writing already empties the old
  // settings. The texts are checked even with DHCP, where they are not written.
  if (!plain_value(ip) || !plain_value(netmask) || !plain_value(gateway) || !plain_value(dns)) {
    ZLOG_WARNING("Refused network settings with blanks or control characters");
    return 1;
  }
  const std::string path =
      zelk::host_path(iface == 0 ? "/etc/systemd/network/wired.network" : "/etc/systemd/network/wlan0.network");
  FILE* f = std::fopen(path.c_str(), "we");
  if (f == nullptr) {
    ZLOG_WARNING("Failed to open %s: %m", path.c_str());
    return 1;
  }
  std::fprintf(f, "[Match]\n%s[Network]\n", iface == 0 ? "Name = eth0\n\n" : "Name = wlan0\n\n");
  if (dhcp != 0) {
    std::fputs("DHCP=ipv4\n", f);
  } else {
    std::fprintf(f, "Address=%s/%d\n", ip.c_str(), lsock_netmask_prefix(netmask));
    std::fprintf(f, "Gateway=%s\n", gateway.c_str());
    if (!dns.empty()) std::fprintf(f, "DNS=%s\n", dns.c_str());
  }
  std::fclose(f);
  // Runs after fclose, which first hands the buffered text to the kernel; sync then pushes it to
  // disk before the service restarts. The call blocks for at least the second of sleep that
  // follows.
  sync();
  sleep(1);
  restart_network_service();
  return 0;
}

std::string zelk_api_lsock_get_ip(uint8_t iface) { return word_after(route_line(iface, "/"), "src "); }

std::string zelk_api_lsock_get_netmask(uint8_t iface) {
  const std::string line = route_line(iface, "/");
  const size_t slash = line.find('/');
  if (slash == std::string::npos) return "";
  const std::string digits = line.substr(slash + 1, line.find(' ', slash) - slash - 1);
  char* end = nullptr;
  const long prefix = std::strtol(digits.c_str(), &end, 10);
  if (digits.empty() || *end != '\0' || prefix < 0 || prefix > 32) return "";
  const uint32_t mask = prefix == 0 ? 0 : ~0u << (32 - prefix);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", mask >> 24, (mask >> 16) & 255, (mask >> 8) & 255, mask & 255);
  return text;
}

std::string zelk_api_lsock_get_gw(uint8_t iface) { return word_after(route_line(iface, "default"), "via "); }

std::string zelk_api_lsock_get_dns() {
  // The value follows the label after blanks or tabs, whose number differs
  // between lookup tools ("Server:    a.b.c.d", "Server:\t\ta.b.c.d").
  for (const std::string& line : tool_lines(NSLOOKUP_TOOL, {DNS_PROBE_HOST})) {
    const size_t label = line.find("Server:");
    if (label == std::string::npos) continue;
    // 7 is the length of "Server:". The first line with that label decides the result, even when
    // no value follows it.
    const size_t value = line.find_first_not_of(" \t", label + 7);
    return value == std::string::npos ? "" : line.substr(value);
  }
  return "";
}

std::string zelk_api_lsock_get_ip_by_host(const std::string& host) {
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid. getaddrinfo
  // is synchronous, so the caller waits for the resolver.
  hints.ai_family = AF_INET;
  addrinfo* result = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr)
    return "127.0.0.1";
  const auto* a = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
  // The text is copied out before freeaddrinfo releases the address it is made from.
  const std::string text = ip_text(reinterpret_cast<const uint8_t*>(&a->sin_addr.s_addr));
  freeaddrinfo(result);
  return text;
}
