// UDP: reception into socket buffers, the monitor's datagrams, and sending
// a socket's next datagram or a monitor reply.
#include <cstring>

#include "net/datagram.h"
#include "net/packet_if.h"
#include "net/protocols.h"
#include "src/zelk_api.h"
#include "zelk/OS_API/src/os_api_monitor.h"
#include "zelk/OS_API/src/os_api_str.h"

namespace {

constexpr uint32_t UDP_HDR = 8;
constexpr uint8_t MONITOR_MARK = '_';

void add_pseudo_header(const uint8_t* src, const uint8_t* dst, uint16_t udp_len) {
  uint8_t ph[12];
  std::memcpy(ph, src, 4);
  std::memcpy(ph + 4, dst, 4);
  ph[8] = 0;
  ph[9] = IP_PROTO_UDP;
  put_be16(ph + 10, udp_len);
  update_checksum(ph, sizeof ph);
}

// A datagram for the monitor port that starts with "_": its reply length
// (0 none).
uint32_t monitor_request(uint32_t payload_len, bool check_sum) {
  uint8_t* cmd = str + 1;
  const uint32_t rest = payload_len - 1;
  if (nic_read(cmd + 1, rest, READ_COPY) != rest) return 0;
  net.ecs = 0;
  str[0] = static_cast<uint8_t>(payload_len);
  if (check_sum && checksum_folded() != 0xFFFF) return 0;
  if (net.nic_curr_iface != NIC_ETHER) return 0;
  // The sender: the monitor checks the login and records its debugger by it.
  std::memcpy(monitor_link.src_mac, net.eheader + 6, 6);
  std::memcpy(monitor_link.src_ip, net.epacket + 12, 4);
  monitor_link.src_port = get_be16(net.phdr);
  monitor_link.request_pending = 1;
  return 0;
}

void send_datagram(const uint8_t* dst_mac, const uint8_t* dst_ip, uint16_t src_port, uint16_t dst_port,
                   uint32_t payload_len, const uint8_t* src_ip) {
  const uint16_t udp_len = static_cast<uint16_t>(payload_len + UDP_HDR);
  write_eth_header(dst_mac, ETH_TYPE_IP);
  write_ip_header(static_cast<uint16_t>(udp_len + 20), IP_PROTO_UDP, src_ip, dst_ip, 0);
  uint8_t h[UDP_HDR];
  put_be16(h, src_port);
  put_be16(h + 2, dst_port);
  put_be16(h + 4, udp_len);
  put_be16(h + 6, 0);
  const uint8_t* addresses = nic_frame_data(IP_OFF + 12, 8);  // just written
  const uint8_t* payload = nic_frame_data(UDP_DATA_OFF, payload_len);
  if (addresses == nullptr || payload == nullptr) return;  // larger than the interface's frame
  uint32_t sum = inet_sum(addresses, 8);
  sum += IP_PROTO_UDP + udp_len;
  sum = inet_sum(h, UDP_HDR, sum);
  sum = inet_sum(payload, payload_len, sum);
  uint16_t cs = static_cast<uint16_t>(~inet_fold(sum));
  put_be16(h + 6, cs == 0 ? 0xFFFF : cs);
  net.ecs = 0;
  nic_write(L4_OFF, h, UDP_HDR);
  nic_tx(UDP_DATA_OFF + payload_len);
}

// Loopback traffic is answered from 127.0.0.1, everything else from the
// interface's own address.
const uint8_t* source_for(const uint8_t* dst_ip) {
  static constexpr uint8_t LOOPBACK[4] = {127, 0, 0, 1};
  return ip_is_loopback(dst_ip) ? LOOPBACK : net.nic_ip_ptr;
}

void send_monitor_reply() {
  static constexpr uint8_t FALLBACK_IP[4] = {1, 0, 0, 1};
  static constexpr uint8_t ZERO_IP[4] = {};
  const uint32_t len = str[0];
  const bool notif = monitor_link.sendnotif != 0;
  const uint8_t* mac = notif ? monitor_link.debug_src_mac : net.eheader + 6;
  const uint8_t* ip = notif ? monitor_link.debug_src_ip : net.epacket + 12;
  const uint16_t port = notif ? monitor_link.debug_src_port : get_be16(net.phdr);
  uint8_t dst_mac[6], dst_ip[4];  // the scratch buffers are overwritten below
  std::memcpy(dst_mac, mac, 6);
  std::memcpy(dst_ip, ip, 4);
  const uint8_t* src = std::memcmp(net.nic_ip_ptr, ZERO_IP, 4) == 0 ? FALLBACK_IP : net.nic_ip_ptr;
  net.ecs = 0;
  nic_write(UDP_DATA_OFF, str + 1, len);
  send_datagram(dst_mac, dst_ip, MONITOR_PORT, port, len, src);
}

void send_socket_datagram(uint8_t s) {
  static constexpr uint8_t BCAST_IP[4] = {255, 255, 255, 255};
  const uint32_t max_len = datagram_max_payload(s);
  uint8_t hdr[DGRAM_HEADER];
  if (!datagram_next_tx(s, hdr, max_len)) return;
  const uint32_t len = static_cast<uint32_t>(hdr[DG_LEN] | hdr[DG_LEN + 1] << 8);
  net.ecs = 0;
  if (len > max_len || !datagram_copy_payload(s, UDP_DATA_OFF, len)) return datagram_sent(s);
  const SockRecord& r = sock_rec(s);
  const uint8_t* ip = (hdr[DG_FLAGS] & DG_BCAST) ? BCAST_IP : hdr[DG_ADDR] == 1 ? hdr + DG_IP : r.remote_ip;
  send_datagram(datagram_dst_mac(s, hdr), ip, r.local_port, datagram_dst_port(s, hdr), len, source_for(ip));
  datagram_sent(s);
}

}  // namespace

uint32_t proc_udp(uint32_t len) {
  uint8_t* h = net.phdr;
  if (len < UDP_HDR) return 0;
  checksum_start();
  add_pseudo_header(net.epacket + 12, net.epacket + 16, static_cast<uint16_t>(len));
  net.ecs = 1;
  if (nic_read(h, UDP_HDR, READ_COPY) != UDP_HDR || get_be16(h + 4) != len) {
    net.ecs = 0;
    return 0;
  }
  const bool check_sum = get_be16(h + 6) != 0;
  const uint32_t payload_len = len - UDP_HDR;
  const RxPacket p{PROTO_UDP, get_be16(h + 2), get_be16(h), net.epacket + 12, net.eheader + 6, net.nic_curr_iface, false};

  // The monitor's port: a request starting with "_" goes to the monitor.
  uint32_t prefix_len = 0;
  if (p.dst_port == MONITOR_PORT && payload_len != 0) {
    if (payload_len > MONITOR_MAX || nic_read(str + 1, 1, READ_COPY) != 1) return net.ecs = 0, 0;
    if (str[1] == MONITOR_MARK) return monitor_request(payload_len, check_sum);
    prefix_len = 1;
  }

  // A frame shorter than its lengths claim is dropped here, before it opens
  // a socket or could pass for a datagram too large for the buffer.
  if (nic_rx_left() < payload_len - prefix_len) return net.ecs = 0, 0;
  const uint8_t n = datagram_socket(p);
  if (n == 0) return net.ecs = 0, 0;
  const uint8_t s = static_cast<uint8_t>(n - 1);
  datagram_record_sender(s, p);
  if (datagram_refused(s)) return net.ecs = 0, 0;
  datagram_store(s, {&p, str + 1, prefix_len, payload_len - prefix_len, check_sum, true});
  return 0;
}

void udp_serve_monitor_request() {
  monitor_link.request_pending = 0;
  if (proc_dbg_cmd(0) != 0) {
    GlobalLock lock;
    monitor_link.sendnotif = 0;
    send_udp(1, 0);
  }
  if (monitor_link.need_reboot != 0) zelk_api_reboot();
}

void os_api_send_udp(uint8_t debug, uint8_t s) {
  if (!net.initialised) return;  // no interface: nothing can be sent
  if (debug == 1)
    send_monitor_reply();
  else if (s < SOCK_COUNT)
    send_socket_datagram(s);
}

void send_udp(uint8_t debug, uint8_t s) { os_api_send_udp(debug, s); }
