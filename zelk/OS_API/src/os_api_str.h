// The command buffer shared by the own stack and the monitor protocol:
// byte 0 the message length, then up to 1024 bytes. A monitor request
// arrives in it and its reply is built in it.
#pragma once

#include <cstdint>

inline constexpr uint32_t STR_SIZE = 1025;
extern uint8_t str[STR_SIZE];

// Where monitor replies go. Written by the monitor protocol when it records
// its debugger; read by the UDP layer when it sends a monitor reply.
struct MonitorLink {
  uint8_t sendnotif = 0;  // 1: send to the recorded debugger, not the sender
  uint8_t debug_src_mac[6] = {};
  uint8_t debug_src_ip[4] = {};
  uint16_t debug_src_port = 0;
  uint8_t need_reboot = 0;  // restart once the reply is sent
  // The request being processed: Ethernet source, IPv4 source and UDP
  // source port of its datagram. The UDP layer fills them before it calls
  // proc_dbg_cmd(0).
  uint8_t src_mac[6] = {};
  uint8_t src_ip[4] = {};
  uint16_t src_port = 0;
  // The UDP layer took a request in; it is run once the frame's processing
  // has let the global lock go (the monitor waits for the VM thread).
  uint8_t request_pending = 0;
};
extern MonitorLink monitor_link;
