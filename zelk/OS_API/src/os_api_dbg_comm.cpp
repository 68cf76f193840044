// The serial debug channel's framing of monitor requests and replies.
#include "zelk/OS_API/src/os_api_dbg_comm.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "src/dbg_comm.h"
#include "src/zelk_api.h"
#include "zelk/OS_API/src/os_api_monitor.h"
#include "zelk/OS_API/src/os_api_proc1.h"
#include "zelk/OS_API/src/os_api_str.h"

DbgCommState dbg_comm;

namespace {

using namespace std::chrono_literals;

constexpr auto REPLY_POLL = 100ms;
// A restart waits this long for the reply to go out first.
constexpr auto REBOOT_REPLY_WAIT = 2s;

// Hands the request to the OS loop, waits for its reply and sends it.
void run_request(const uint8_t* request, uint8_t len) {
  std::unique_lock<std::mutex> lock(dbg_comm.mutex);
  std::memcpy(dbg_comm.request, request, len);
  dbg_comm.request_len = len;
  dbg_comm.reply_ready = false;
  dbg_comm.request_pending.store(1);
  proc1_wake();
  while (!dbg_comm.reply_ready && dbg_comm.started.load() != 0) dbg_comm.changed.wait_for(lock, REPLY_POLL);
  if (!dbg_comm.reply_ready) {
    dbg_comm.request_pending.store(0);  // the channel was stopped
    return;
  }
  uint8_t reply[sizeof dbg_comm.reply];
  const uint8_t reply_len = dbg_comm.reply_len;
  const uint64_t number = dbg_comm.reply_number;
  std::memcpy(reply, dbg_comm.reply, reply_len);
  lock.unlock();
  if (reply_len != 0) dbg_comm_send_reply(reply, reply_len);
  lock.lock();
  dbg_comm.sent_number = number;
  dbg_comm.changed.notify_all();
}

// Decodes the receive area: escapes resolved, 0x02 skipped, each 0x0D ends
// a request. Bytes after the last 0x0D (a dangling escape took it) are not
// a request.
void decode_area(const uint8_t* area, uint32_t n) {
  uint8_t request[sizeof dbg_comm.request];
  uint32_t len = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t c = area[i];
    if (c == DBG_STX) continue;
    if (c == DBG_CR) {
      run_request(request, static_cast<uint8_t>(len));
      len = 0;
      continue;
    }
    if (c == '\\' && i + 1 < n) {
      const uint8_t e = area[++i];
      c = e == 's' ? DBG_STX : e == 'r' ? DBG_CR : e;
    }
    if (len < sizeof request) request[len++] = c;
  }
}

}  // namespace

void os_api_dbg_comm_receive(uint8_t byte) {
  if (byte == DBG_STX) {
    dbg_comm.rx_fill = 0;
    dbg_comm.rx_overflow = false;
  } else if (dbg_comm.rx_fill == DBG_RX_AREA) {
    dbg_comm.rx_fill = 0;  // the area wraps; the frame is lost
    dbg_comm.rx_overflow = true;
  }
  dbg_comm.rx_area[dbg_comm.rx_fill++] = byte;
  if (byte != DBG_CR) return;
  // The area is used up: a later request without its 0x02 starts afresh
  // instead of running this one again.
  const uint32_t n = dbg_comm.rx_fill;
  const bool whole = !dbg_comm.rx_overflow;
  dbg_comm.rx_fill = 0;
  dbg_comm.rx_overflow = false;
  if (whole) decode_area(dbg_comm.rx_area, n);
}

void os_api_dbg_comm_check() {
  dbg_comm.reader_running.store(1);
  uint8_t buf[64];
  while (dbg_comm.started.load() != 0) {
    const uint32_t n = zelk_api_dbg_comm_read(buf, sizeof buf);
    for (uint32_t i = 0; i < n && dbg_comm.started.load() != 0; ++i) os_api_dbg_comm_receive(buf[i]);
  }
  dbg_comm.reader_running.store(0);
}

void dbg_comm_init() {
  if (!dvc_tty_configured()) return;
  dbg_comm.started.store(1);
  if (zelk_api_dbg_comm_init(os_api_dbg_comm_check) == 0) dbg_comm.started.store(0);
}

void os_api_dbg_comm_serve() {
  if (dbg_comm.request_pending.load() == 0) return;
  {
    std::lock_guard<std::mutex> lock(dbg_comm.mutex);
    if (dbg_comm.request_pending.load() == 0) return;
    str[0] = dbg_comm.request_len;
    std::memcpy(str + 1, dbg_comm.request, dbg_comm.request_len);
    dbg_comm.request_pending.store(0);
  }
  const uint16_t n = proc_dbg_cmd(CMD_SRC_SERIAL);
  const bool reboot = monitor_link.need_reboot == 1;
  {
    std::unique_lock<std::mutex> lock(dbg_comm.mutex);
    dbg_comm.reply_len = static_cast<uint8_t>(std::min<uint16_t>(n, sizeof dbg_comm.reply));
    std::memcpy(dbg_comm.reply, str + 1, dbg_comm.reply_len);
    dbg_comm.reply_ready = true;
    const uint64_t number = ++dbg_comm.reply_number;
    dbg_comm.changed.notify_all();
    // A later reply sent also means this one was.
    if (reboot) dbg_comm.changed.wait_for(lock, REBOOT_REPLY_WAIT, [number] { return dbg_comm.sent_number >= number; });
  }
  if (reboot) zelk_api_reboot();
}

void dbg_comm_send_reply(const uint8_t* reply, uint8_t len) {
  if (dbg_comm.started.load() == 0) return;
  uint8_t* out = dbg_comm.tx_area;
  uint32_t n = 0;
  out[n++] = DBG_STX;
  for (uint32_t i = 0; i < len; ++i) {
    const uint8_t c = reply[i];
    if (c == DBG_STX || c == DBG_CR || c == '\\') {
      out[n++] = '\\';
      out[n++] = c == DBG_STX ? 's' : c == DBG_CR ? 'r' : '\\';
    } else {
      out[n++] = c;
    }
  }
  out[n++] = DBG_CR;
  zelk_api_dbg_comm_write(out, n);
}
