// The own stack on a fake interface for the fuzz targets: frames go in
// through the OS loop's input step, the OS events they queue are handled as
// the loop would, and every frame the stack sends is checked for being well
// formed (lengths and checksums of Ethernet, ARP, IPv4, ICMP, UDP, TCP and
// PPPoE) before the target sees it.
#pragma once

#include <array>

#include "tests/fuzz/fuzz.h"
#include "tests/net/fake_nic.h"  // the frame builders

namespace zelk::fuzz {

using test::OWN_IP;
using test::OWN_MAC;
using test::PEER_IP;
using test::PEER_MAC;

// A fresh stack (own address 192.0.2.10/24, gateway 192.0.2.1), empty socket
// table and queues, socket events enabled; buffers from page 8 up.
void nic_reset();
// Gives socket s rx and tx buffers of `pages` pages each (and an HTTP
// variable buffer).
void nic_buffers(uint8_t s, uint32_t pages);
// Listening sockets: TCP (in HTTP mode or not), UDP and raw, any peer.
void nic_listen(uint8_t s, uint8_t protocol, const char* ports, bool http = false);
// One frame in, then the queued OS events and a socket service pass.
void nic_deliver(const Bytes& frame);
// Handles the OS events queued so far (the timer's included).
void nic_run_events();
// The frames sent since the last call, each checked.
std::vector<Bytes> nic_sent();
// Fail the run when a frame (or an IPv4 packet in `avail` bytes) that the
// stack sent is ill formed.
void check_frame(const Bytes& frame);
void check_ipv4(const uint8_t* ip, size_t avail);
// A TCP segment from the peer (192.0.2.1:40000) to the own address.
Bytes tcp_segment(uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags, const Bytes& data, uint16_t sport = 40000);

}  // namespace zelk::fuzz
