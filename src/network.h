// The host side of the own stack: raw packet sockets on "eth0" and "lo",
// link state, and the HTTP port relays (socat processes forwarding the
// application's HTTP ports to internal listeners on 127.0.0.1).
// zelk_api_network_close, zelk_api_network_get_link_state and
// zelk_api_network_is_http are declared in src/zelk_api.h.
#pragma once

#include <cstdint>

inline constexpr uint32_t NETWORK_RELAYS = 1000;
// The longest frame taken in: the Ethernet maximum (a 1500-byte payload,
// no VLAN tag), a UDP datagram of 1472 bytes.
inline constexpr uint32_t FRAME_BUF_SIZE = 1514;

// A packet interface as the own stack drives it (net.driver): the host's
// packet sockets (host_net_driver), or a test's in their place.
struct NetDriver {
  uint8_t (*init)();  // 1 on success
  // Non-blocking: the length of a received frame (0: none) and where it is;
  // the frame stays valid until the next call.
  uint32_t (*get_packet)(const uint8_t** frame, uint32_t* len);
  int32_t (*send_packet)(const uint8_t* frame, uint32_t len);
  // True when the frame get_packet returned last came from the loopback
  // interface (null: none ever does).
  bool (*from_loopback)();
  // Lets the kernel pass on only the frames the stack takes from eth0 with
  // this MAC and IPv4 address (null: every frame comes).
  void (*filter)(const uint8_t* mac, const uint8_t* ip);
};

// The host's packet sockets.
extern const NetDriver host_net_driver;

// Where the eth0 reader reports a frame longer than the frame buffer (its
// first `len` bytes at `head`); the stack names its os_api_net_frame_too_long
// when it starts. Null: not reported.
void zelk_api_network_report_too_long(void (*report)(const uint8_t* head, uint32_t len));

// The interlock of the host side: until the runtime allows it (zelk_api_run,
// just before the OS loop starts) nothing here opens a packet socket or
// reads the interfaces. In-process tests that run the OS loop's start-up
// thus never touch the machine's own network.
void zelk_api_network_allow();

uint8_t zelk_api_network_init();  // 1 both interfaces open, 0 failure
// Non-blocking: the length of the next received frame (0 none), *frame
// pointing at it until the next call. Frames of either interface, eth0 and
// lo taken in turn.
uint32_t zelk_api_network_get_packet(const uint8_t** frame, uint32_t* len);
// True when the frame get_packet returned last came from lo.
bool zelk_api_network_frame_from_lo();
// The receive sockets of eth0 and lo (-1 when closed), for waiting on
// frames; their count, 2.
unsigned zelk_api_network_rx_fds(int* fds);
// Lets eth0 pass on only broadcast frames and frames for `mac` that are not
// IPv4 or are IPv4 for `ip` (or broadcast); the stack drops the others.
void zelk_api_network_filter(const uint8_t* mac, const uint8_t* ip);
// Sends on lo when the IPv4 source or destination is 127.0.0.1, else on
// eth0, from the sending thread (src/packet_socket_tx.h) in the order of the
// calls; the byte count queued or sent, or a negative value.
int32_t zelk_api_network_send_packet(const uint8_t* frame, uint32_t len);
uint8_t zelk_api_network_get_mac_address(uint8_t* dst, uint32_t n);
// Writes the TCP or UDP checksum of an IPv4 frame whose sender left it to
// the hardware (the field holds only the pseudo-header part).
void zelk_api_network_complete_checksum(uint8_t* frame, uint32_t len);
// Declares socket `socket` an HTTP socket and starts a relay for every free
// port of 1024 or above in `list` (decimal numbers separated by commas or
// spaces); a port that cannot be relayed (below 1024, in use, no relay
// tool, not a number) is logged as a warning naming it.
void zelk_api_network_set_http_ports(uint8_t socket, const char* list);
uint8_t zelk_api_network_check_port_match(uint16_t port);  // 0: an internal relay port
// The relays' host side, on every 10 ms tick of the OS loop: reaps relay
// processes that have ended and takes the host's copies of the relayed
// connections off the internal listeners.
void zelk_api_network_serve_relays();
// Milliseconds until the first tick that releases a copy of a relayed
// connection held too long (0: the next one); -1 while none is held.
int32_t zelk_api_network_relays_due_ms();
// Up to n bytes of the relayed connection from the relay's `relay_port`, as
// the host's copy of it received them; 0 when none are there now. *ended is
// set once the copy has taken the relay's FIN and every byte before it.
uint32_t zelk_api_network_relay_read(uint16_t relay_port, uint8_t* dst, uint32_t n, bool* ended);
// The engine has ended the relayed connection from the relay's `relay_port`:
// the host's copy of it is closed. `overtaken`: the engine's own segments
// have moved the relay past every number the copy could send, so the copy
// is reset, which the relay drops as outside its window; else it ends with
// a FIN, the relay's end of file.
void zelk_api_network_relay_closed(uint16_t relay_port, bool overtaken);
// Ends every relay process by its pid and reaps it (bounded), so that its
// port is free on return. Async-signal-safe: the exit and crash handlers
// call it, as does close_network.
void zelk_api_network_end_relays();
uint8_t zelk_api_network_can_use_udp_packets();
uint32_t zelk_api_network_stop_listen();
void close_network();
