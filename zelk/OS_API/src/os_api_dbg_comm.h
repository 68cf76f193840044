// The serial debug channel: monitor requests framed on a serial line.
// A request is 0x02, the message, 0x0D; inside it "\s" stands for 0x02,
// "\r" for 0x0D and a backslash before any other byte for that byte. The
// reply goes back on the line the request came from, framed and escaped
// the same way.
//
// A reader thread (os_api_dbg_comm_check) collects and decodes requests and
// hands each to the OS loop, which runs it with proc_dbg_cmd(1) in its pass
// (os_api_dbg_comm_serve): serial and network requests share the message
// buffer `str` and are never processed at the same time, and neither runs
// under the global lock that the commands waiting for the VM thread need
// free.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

inline constexpr uint8_t DBG_STX = 0x02;
inline constexpr uint8_t DBG_CR = 0x0D;
inline constexpr uint32_t DBG_RX_AREA = 256;
// A reply of 255 bytes, each escaped, between the two framing bytes.
inline constexpr uint32_t DBG_TX_AREA = 2 + 2 * 255;

struct DbgCommState {
  std::atomic<uint8_t> started{0};
  std::atomic<uint8_t> reader_running{0};
  // The receive area (reader thread only).
  uint8_t rx_area[DBG_RX_AREA] = {};
  uint32_t rx_fill = 0;
  bool rx_overflow = false;  // the frame outgrew the area: dropped at its end
  // A request waiting for the OS loop, and its reply.
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<uint8_t> request_pending{0};
  uint8_t request[255] = {};
  uint8_t request_len = 0;
  bool reply_ready = false;
  // Replies are numbered: the OS loop's restart waits for its own reply's
  // number to be sent, which a flag reset by the next request could hide.
  uint64_t reply_number = 0;  // the reply last made ready
  uint64_t sent_number = 0;   // the reply last sent
  uint8_t reply[255] = {};
  uint8_t reply_len = 0;
  uint8_t tx_area[DBG_TX_AREA] = {};
};
extern DbgCommState dbg_comm;

// Starts the reader when the runtime has debug lines (src/dbg_comm.h).
void dbg_comm_init();
// The reader thread's loop, while the channel is started.
void os_api_dbg_comm_check();
// One received byte: frames, decodes and runs complete requests.
void os_api_dbg_comm_receive(uint8_t byte);
// The OS loop's part: runs a waiting request and hands its reply back;
// restarts afterwards when the request asked for it.
void os_api_dbg_comm_serve();
// Frames, escapes and writes a reply to the line of the request.
void dbg_comm_send_reply(const uint8_t* reply, uint8_t len);
