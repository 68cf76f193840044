// The lsock object's host side: the kernel socket descriptors of the 255
// kernel sockets, and the host's own address configuration.
//
// Every kernel socket is a non-blocking IPv4 socket opened close-on-exec;
// nothing here waits on the network. Ports are in host order, IP addresses
// 4 bytes in network order. Failures are logged as warnings (without a tag)
// and reported as 0, or 1 for a connection attempt.
#pragma once

#include <cstdint>
#include <string>

inline constexpr int LSOCK_COUNT = 255;
inline constexpr int LSOCK_PORT_SLOTS = 128;

// A listening TCP socket or a bound UDP socket, found by its port.
struct LsockPortSlot {
  int fd = -1;  // -1 = free
  uint16_t port = 0;
};

struct LsockHostSocket {
  LsockPortSlot port_slots[LSOCK_PORT_SLOTS];
  int accepted_fd = -1;    // pending accepted connection, -1 = none
  int connection_fd = -1;  // the TCP connection, -1 = none
};

struct LsockHostState {
  LsockHostSocket sockets[LSOCK_COUNT];
};
extern LsockHostState lsock_host;

// Sets every descriptor of the port slot table to -1 (start-up); returns 1.
int initialize_lsock();
// Closes every descriptor of the table and leaves it as at start-up.
void zelk_api_lsock_close_all();

// --- TCP
// A listening socket on `port` (0: the kernel chooses) in the first free
// slot; the bound port, 0 on failure or when every slot is in use.
uint16_t zelk_api_lsock_tcp_create_listening_socket(uint8_t s, uint16_t port);
int zelk_api_lsock_tcp_close_listening_socket(uint8_t s, uint16_t port);
// Accepts one waiting connection on the listening socket of `port` into the
// pending descriptor; 1 with the peer's address, 0 when none or on error.
int zelk_api_lsock_tcp_has_incoming_connection(uint8_t s, uint16_t port, uint8_t* ip, uint16_t* peer_port);
void zelk_api_lsock_tcp_accept_incoming_connection(uint8_t s);
void zelk_api_lsock_tcp_reject_incoming_connection(uint8_t s);
// Connects (creating the socket bound to `port` first when there is none):
// 0 connected (a `port` of 0 becomes the local port chosen), 2 still in
// progress, 1 failed (the descriptor is closed).
int zelk_api_lsock_tcp_create_connection_socket(uint8_t s, uint16_t& port, const uint8_t* ip, uint16_t target_port);
// 1 when the peer closed or reset the connection (or it is gone).
int zelk_api_lsock_tcp_was_connection_closed(uint8_t s);
void zelk_api_lsock_tcp_close_connection(uint8_t s);
uint32_t zelk_api_lsock_tcp_send_data(uint8_t s, const uint8_t* data, uint32_t n);
uint32_t zelk_api_lsock_tcp_receive_data(uint8_t s, uint8_t* buf, uint32_t n);

// --- UDP
uint16_t zelk_api_lsock_udp_create_socket(uint8_t s, uint16_t port);
int zelk_api_lsock_udp_close_socket(uint8_t s, uint16_t port);
uint32_t zelk_api_lsock_udp_send_packet(uint8_t s, uint16_t local_port, const uint8_t* data, uint32_t n,
                                        const uint8_t* ip, uint16_t port);
// One datagram of at most `max` bytes (the rest is dropped); its length,
// 0 when none, with the sender and the broadcast flag.
uint32_t zelk_api_lsock_udp_receive_packet(uint8_t s, uint16_t local_port, uint8_t* buf, uint32_t max,
                                           uint8_t* ip, uint16_t* port, uint8_t* bcast);

// --- Host address configuration (fixed paths through zelk::host_path).
// Writes the systemd-networkd file of eth0 (iface 0) or wlan0 and restarts
// the network service: 0 written, 1 when the file could not be opened or a
// text is not an address.
uint8_t zelk_api_lsock_set_address(uint8_t iface, uint8_t dhcp, const std::string& ip, const std::string& netmask,
                                   const std::string& gateway, const std::string& dns);
// From the "ip r" listing: iface 0 eth0, 1 wlan0; "" when not found.
std::string zelk_api_lsock_get_ip(uint8_t iface);
std::string zelk_api_lsock_get_netmask(uint8_t iface);
std::string zelk_api_lsock_get_gw(uint8_t iface);
// The name server the name-lookup tool reports; "" when none.
std::string zelk_api_lsock_get_dns();
// The first IPv4 address of `host`, "127.0.0.1" when it does not resolve.
std::string zelk_api_lsock_get_ip_by_host(const std::string& host);

// Prefix length of a netmask text: -1 for a text that is not an address or
// a mask whose ones are not contiguous from the top.
int lsock_netmask_prefix(const std::string& netmask);
