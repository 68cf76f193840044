// The protocol layers of the own stack, one file each: arp.cpp, ip.cpp,
// icmp.cpp, udp.cpp, raw.cpp and tcp.cpp. Each proc_ function reads its
// headers from the current frame (nic_read) and, when it answers, writes the
// reply into the transmit frame at the layer's fixed offset and returns its
// length. OS loop thread only.
#pragma once

#include <cstdint>

inline constexpr uint8_t IP_PROTO_ICMP = 1;
inline constexpr uint8_t IP_PROTO_TCP = 6;
inline constexpr uint8_t IP_PROTO_UDP = 17;
inline constexpr uint16_t MONITOR_PORT = 65535;
inline constexpr uint32_t ICMP_MAX = 1028;       // header and 1024 data bytes
inline constexpr uint32_t MONITOR_MAX = 255;     // monitor request payload
inline constexpr uint32_t RAW_MAX = 1024;        // raw frame payload kept
inline constexpr uint32_t DGRAM_HEADER = 16;     // receive and transmit record header

uint32_t proc_ip();
uint32_t proc_arp();
void send_arp(uint8_t s);
uint32_t proc_icpm(uint32_t len);
uint32_t proc_udp(uint32_t len);
// Runs the monitor request that proc_udp took in (monitor_link.request_pending)
// and sends its reply. Called with the global lock released: the monitor
// waits for the VM thread, which takes the lock.
void udp_serve_monitor_request();
uint32_t proc_raw(uint16_t type);
uint32_t proc_tcp(uint32_t len);
// One datagram: the monitor reply str[1..str[0]] when debug is 1, else the next
// datagram of socket s's tx buffer.
void os_api_send_udp(uint8_t debug, uint8_t s);
void send_udp(uint8_t debug, uint8_t s);
void send_raw(uint8_t s);

// The IPv4 header of an outgoing packet at offset 14 of the transmit frame,
// checksum included; `flags_frag` is bytes 6-7.
void write_ip_header(uint16_t total_len, uint8_t proto, const uint8_t* src, const uint8_t* dst, uint16_t flags_frag);
// The Ethernet header of an outgoing frame at offset 0.
void write_eth_header(const uint8_t* dst_mac, uint16_t type);
bool ip_is_loopback(const uint8_t* ip);
