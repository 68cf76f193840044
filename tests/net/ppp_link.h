// A PPP link in-process, for the PPP tests and the PPP fuzz target: the PPP
// object's own address and its PPPoE session with the access concentrator,
// its buffer pages, and an I/O buffer of the test's in place of the PPP
// serial port's own, which it gives back at its end.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "zelk/OS_API/src/os_api_io_buffer.h"

namespace zelk::test {

inline constexpr std::array<uint8_t, 6> PPP_AC_MAC = {0x02, 0, 0, 0, 0, 0xAC};
inline constexpr std::array<uint8_t, 4> PPP_LINK_IP = {192, 0, 2, 20};  // the PPP / PPPoE interface's own address
inline constexpr uint16_t PPP_SESSION = 0x1234;
inline constexpr uint8_t PPP_PORT = 1;

class PppLink {
 public:
  PppLink(uint32_t rx_size, uint32_t tx_size);
  ~PppLink();
  PppLink(const PppLink&) = delete;
  PppLink& operator=(const PppLink&) = delete;

  // The port's buffers anew and empty, of these sizes.
  void buffers(uint32_t rx_size, uint32_t tx_size);
  // Bytes arriving on the port, stored as the serial poll stores them: as
  // far as they fit.
  void arrive(const std::vector<uint8_t>& bytes);
  // Everything committed to the port's transmit buffer since the last call.
  std::vector<uint8_t> take_sent();
  IoBuffer& port() { return io_; }

 private:
  IoBuffer io_;
  IoBuffer* saved_;
};

}  // namespace zelk::test
