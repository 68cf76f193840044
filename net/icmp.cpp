// ICMP: echo requests of up to 1024 data bytes are answered; everything
// else is dropped.
#include "net/packet_if.h"
#include "net/protocols.h"
#include "zelk/OS_API/src/os_api_str.h"

namespace {
constexpr uint8_t ICMP_ECHO_REPLY = 0;
constexpr uint8_t ICMP_ECHO_REQUEST = 8;
}  // namespace

uint32_t proc_icpm(uint32_t len) {
  // At least the four header bytes must be there, since a len of 3 would make the unsigned
  // subtraction below wrap.
  if (len > ICMP_MAX || len < 4) return 0;
  uint8_t* h = net.phdr;
  uint8_t* data = str + 1;
  const uint32_t data_len = len - 4;
  checksum_start();
  net.ecs = 1;
  const bool whole = nic_read(h, 4, READ_COPY) == 4 && nic_read(data, data_len, READ_COPY) == data_len;
  net.ecs = 0;
  // An intact message summed together with its own checksum field folds to 0xFFFF.
  if (!whole || checksum_folded() != 0xFFFF || h[0] != ICMP_ECHO_REQUEST) return 0;
  h[0] = ICMP_ECHO_REPLY;
  // The field counts as zero in its own sum, so it is cleared before inet_sum runs.
  h[2] = h[3] = 0;
  const uint32_t sum = inet_sum(data, data_len, inet_sum(h, 4));
  put_be16(h + 2, static_cast<uint16_t>(~inet_fold(sum)));
  nic_write(L4_OFF, h, 4);
  nic_write(ICMP_DATA_OFF, data, data_len);
  return len;
}
