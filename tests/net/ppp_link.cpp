// The in-process PPP link of the PPP tests (ppp_link.h).
#include "tests/net/ppp_link.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "zelk/OS_API/src/os_api_buffers.h"
#include "zelk/OS_API/src/os_api_ppp.h"
#include "zelk/OS_API/src/os_api_serial.h"

namespace zelk::test {

PppLink::PppLink(uint32_t rx_size, uint32_t tx_size) : saved_(ser_state.serial_ports[PPP_PORT].io_buffer) {
  ppp_state.pppoe_session_id = PPP_SESSION;
  std::memcpy(ppp_state.pppoe_acmac, PPP_AC_MAC.data(), 6);
  std::memcpy(ppp_state.pppoe_ip, PPP_LINK_IP.data(), 4);
  std::memcpy(ppp_state.ppp_ip, PPP_LINK_IP.data(), 4);
  ppp_state.ppp_portnum = PPP_PORT;
  buff_state.ppp_buff_base = 200;  // pages 200-207, far from the tests' socket buffers
  buff_state.ppp_buff_size = 8;
  buffers(rx_size, tx_size);
  ser_state.serial_ports[PPP_PORT].io_buffer = &io_;
}

PppLink::~PppLink() { ser_state.serial_ports[PPP_PORT].io_buffer = saved_; }

void PppLink::buffers(uint32_t rx_size, uint32_t tx_size) {
  io_ = IoBuffer{};
  io_.rx_area = std::make_unique<uint8_t[]>(io_.rx_size = rx_size);
  io_.tx_area = std::make_unique<uint8_t[]>(io_.tx_size = tx_size);
}

void PppLink::arrive(const std::vector<uint8_t>& bytes) {
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(bytes.size()), io_.rx_size - io_.rx_count);
  if (n != 0) std::memcpy(io_.rx_area.get() + io_.rx_count, bytes.data(), n);
  io_.rx_count += n;
}

std::vector<uint8_t> PppLink::take_sent() {
  uint8_t* tx = io_.tx_area.get();
  std::vector<uint8_t> out(tx, tx + io_.tx_committed);
  std::memmove(tx, tx + io_.tx_committed, io_.tx_written - io_.tx_committed);
  io_.tx_written -= io_.tx_committed;
  io_.tx_committed = 0;
  return out;
}

}  // namespace zelk::test
