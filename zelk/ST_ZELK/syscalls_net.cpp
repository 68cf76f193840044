// The net object: the Ethernet interface's addresses and state, and the
// dotted-decimal conversions.
#include "zelk/ST_ZELK/syscalls_net.h"

#include <cstdio>

#include "net/packet_if.h"
#include "net/sock_table.h"
#include "src/zelk_api.h"
#include "vm/object_defaults.h"
#include "vm/syscall_params.h"
#include "zelk/OS_API/src/os_api_proc1.h"
#include "zelk/ST_ZELK/syscalls_text.h"

namespace {

// "192.168.1.0" from the bytes, cut at `max` characters.
size_t format_dd(const uint8_t* bytes, uint32_t n, char* out, size_t max) {
  size_t len = 0;
  for (uint32_t i = 0; i < n && len < max; ++i) {
    char num[5];
    const int w = std::snprintf(num, sizeof num, i == 0 ? "%u" : ".%u", bytes[i]);
    for (int k = 0; k < w && len < max; ++k) out[len++] = num[k];
  }
  return len;
}

// Numbers of `text` into out (at most max); the count stored.
uint32_t parse_dd(std::string_view text, uint8_t* out, uint32_t max) {
  uint32_t count = 0;
  uint8_t value = 0;
  bool in_number = false;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  for (; i < text.size() && count < max; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      value = static_cast<uint8_t>(value * 10 + (c - '0'));
      in_number = true;
    } else if (c == '.') {
      out[count++] = value;
      value = 0;
      in_number = false;
      while (i + 1 < text.size() && text[i + 1] == ' ') ++i;  // spaces before the next number
    } else {
      break;
    }
  }
  if (in_number && count < max) out[count++] = value;
  return count;
}

bool ethernet_busy() { return p2_check_sock_closed(NIC_ETHER) == 0; }

void set_address(uint8_t* field) {
  GlobalLock lock;
  if (!ethernet_busy()) p2_ip_set(field);
}

}  // namespace

void p2_ddstr(uint8_t direct, const uint8_t* bytes, uint32_t n) {
  GlobalLock lock;
  const uint32_t out_k = direct ? 0 : 4;
  const uint8_t max = os_api_user_buffer_get_string_max_length(out_k);
  if (max == 0) return;
  uint8_t input[VM_STRING_MAX];
  if (!direct) {
    n = os_api_user_buffer_get_string(0, input);
    bytes = input;
  }
  char text[VM_STRING_MAX * 4];
  store_vm_string(out_k, {text, format_dd(bytes, n, text, max)});
}

void p2_ddval(uint8_t direct, uint8_t* dst, uint32_t n) {
  GlobalLock lock;
  const StringParam text(0);
  if (direct) {
    parse_dd(text.view(), dst, n);
    return;
  }
  uint8_t out[VM_STRING_MAX];
  const uint32_t count = parse_dd(text.view(), out, os_api_user_buffer_get_string_max_length(4));
  store_vm_string(4, {reinterpret_cast<const char*>(out), count});
}

void p2_ip_set(uint8_t* dst) { p2_ddval(1, dst, 4); }

uint8_t p2_check_sock_closed(uint8_t iface) {
  if (iface != NIC_ETHER && iface != NIC_WLN) return 1;
  GlobalLock lock;
  for (uint8_t s = 0; s < SOCK_COUNT; ++s)
    if (sock_rec(s).current_iface == iface && sock_rec(s).engine_state >= SST_SYN_RECEIVED) return 0;
  return 1;
}

void p2_sc_ddstr() { p2_ddstr(0, nullptr, 0); }
void p2_sc_ddval() { p2_ddval(0, nullptr, 0); }

void p2_sc_net_mac_g() { p2_ddstr(1, net.addr_ether, 6); }
void p2_sc_net_ip_g() { p2_ddstr(1, net.addr_ip, 4); }
void p2_sc_net_ip_s() { set_address(net.addr_ip); }
void p2_sc_net_gatewayip_g() { p2_ddstr(1, net.gateway_ip, 4); }
void p2_sc_net_gatewayip_s() { set_address(net.gateway_ip); }
void p2_sc_net_netmask_g() { p2_ddstr(1, net.netmask, 4); }
void p2_sc_net_netmask_s() { set_address(net.netmask); }
void p2_sc_net_linkstate_g() { p2_get_param8(os_state.ether_link_status.load()); }
void p2_sc_net_failure_get() { p2_get_param8(static_cast<uint8_t>(os_state.ether_fail.load())); }

void net_proc2_defaults() {}
