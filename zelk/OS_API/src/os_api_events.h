// The two event queues, the event enable flags and the current event context.
//
// ev2_fifo carries VM event records (a code byte whose top two bits count the
// data bytes that follow, low six bits the event code) to the VM thread;
// ev_fifo carries 16-bit OS events (type in bits 4-7 of the low byte,
// argument in the high byte) to the OS main loop.
//
// Writers of either queue serialise on the global lock (the queue functions
// take it themselves; it is recursive, so producers that already hold it are
// fine). Each queue has one reader, which works without the lock: the VM
// thread relies on a record's code byte being written last and cleared last
// (release/acquire), the OS loop on an entry being stored whole.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr unsigned EV2_FIFO_SIZE = 128;  // bytes
inline constexpr unsigned EV_FIFO_SIZE = 128;   // 16-bit entries
inline constexpr unsigned EV2_RECORD_MAX = 4;   // code byte and 3 data bytes
inline constexpr unsigned EV_SOCKETS = 32;      // sockets of the own stack
inline constexpr unsigned EV_SERIAL_PORTS = 4;

// Number of data bytes that follow a record's code byte.
inline constexpr unsigned ev2_data_len(uint8_t code_byte) { return code_byte >> 6; }
inline constexpr uint8_t ev2_event_code(uint8_t code_byte) { return code_byte & 0x3F; }

// Values of an enable flag: the producer may queue the event; an event is
// queued or being handled; armed by a notify-sent call, becomes EV_ENABLED
// when the running handler ends.
inline constexpr uint8_t EV_DISABLED = 0;
inline constexpr uint8_t EV_ENABLED = 1;
inline constexpr uint8_t EV_ARMED = 2;

using ev_flag = std::atomic<uint8_t>;

struct EventState {
  // VM event queue. A free byte is 0.
  std::atomic<uint8_t> ev2_fifo[EV2_FIFO_SIZE];
  std::atomic<uint8_t> ev2_fifo_in_ptr;   // writers, under the lock
  std::atomic<uint8_t> ev2_fifo_out_ptr;  // VM thread
  // 1 when a record was queued and the VM thread has not yet found the queue
  // empty. Written by both sides without the lock; a stale value only delays
  // a switch by one pass.
  std::atomic<uint32_t> ev2fl;

  // OS event queue. A free entry is 0.
  std::atomic<uint16_t> ev_fifo[EV_FIFO_SIZE];
  std::atomic<uint8_t> ev_fifo_in_ptr;   // writers, under the lock
  std::atomic<uint8_t> ev_fifo_out_ptr;  // OS loop

  // Enable flags: a producer queues an event only when its flag is
  // EV_ENABLED and clears it when it does; the VM thread sets it back when
  // the handler has finished (or the event was dropped), so at most one event
  // of each kind and object is outstanding.
  ev_flag en_ev2_tmr;
  ev_flag en_ev2_sock_data[EV_SOCKETS];
  ev_flag en_ev2_sock_inband[EV_SOCKETS];
  ev_flag en_ev2_sock_overrun[EV_SOCKETS];
  ev_flag en_ev2_sock_sent[EV_SOCKETS];
  ev_flag en_ev2_sock_postdata[EV_SOCKETS];
  ev_flag en_ev2_ser_data[EV_SERIAL_PORTS];
  ev_flag en_ev2_ser_sent[EV_SERIAL_PORTS];
  ev_flag en_ev2_ser_esc[EV_SERIAL_PORTS];
  ev_flag en_ev2_ser_overrun[EV_SERIAL_PORTS];
  ev_flag en_ev2_io_int;
  ev_flag en_ev2_nic_overflow;
  ev_flag en_ev2_kp;
  ev_flag en_ev2_kp_overflow;

  // Current event context, read by the objects' system calls. Owned by the
  // VM thread (system calls run there); the OS loop does not touch it.
  uint8_t ev2_code;    // code of the event being handled
  uint8_t ev2_origin;  // its object: socket, port or kernel socket number
  uint8_t sock_num;    // selected socket (sock_ptr, the sock object's, follows it)
  uint8_t ser_num;     // selected serial port
  uint8_t pat_channel;
  uint8_t proc2_button_ctr;  // count delivered with the last button event
  // An HTTP socket's own mark: its data-sent event waits in do events.
  uint8_t sock_sent_suspended[EV_SOCKETS];
  // One socket at a time runs page code of the HTTP output.
  uint8_t http_lock;
  uint8_t http_lock_sock;
};
extern EventState ev_state;

void ev2_fifo_init();  // clears the ring, both indices and ev2fl
// Queues one record (code byte, then its data bytes): 0 queued, 1 full or a
// code byte of 0 (nothing written). Sets ev2fl.
int ev2_fifo_in(const uint8_t* record);
// 0 taken (code byte and data bytes copied to dst, which holds
// EV2_RECORD_MAX bytes), 1 empty. VM thread only.
int ev2_fifo_out(uint8_t* dst);

// The producers' way to raise a VM event guarded by an enable flag: when
// `flag` is EV_ENABLED it is cleared and the record queued; when the queue
// refuses the record the flag is restored, so the event comes again at the
// producer's next opportunity instead of never. 0 queued, 1 not queued.
int ev2_raise(ev_flag& flag, const uint8_t* record);

// OS event types (the low byte of an entry AND 0xF0; the argument, usually a
// socket number, is the high byte). Other types are taken and ignored.
inline constexpr uint8_t OS_EV_HALF_SEC = 0x10;
inline constexpr uint8_t OS_EV_TICK_10MS = 0x20;
inline constexpr uint8_t OS_EV_BUTTON_PRESSED = 0x40;
inline constexpr uint8_t OS_EV_SOCK_RESOLVED = 0x50;  // target address resolved
inline constexpr uint8_t OS_EV_NIC_OVERFLOW = 0x60;   // a frame was lost for lack of room
inline constexpr uint8_t OS_EV_SOCK_SEND = 0x70;
inline constexpr uint8_t OS_EV_SOCK_CONNECT = 0x80;
inline constexpr uint8_t OS_EV_SOCK_CLOSE = 0x90;
inline constexpr uint8_t OS_EV_SOCK_RESET = 0xA0;
inline constexpr uint8_t OS_EV_SOCK_DISCARD = 0xB0;
inline constexpr uint8_t OS_EV_MONITOR_STATUS = 0xC0;  // unsolicited status to the monitor
inline constexpr uint8_t OS_EV_BUTTON_RELEASED = 0xD0;

inline constexpr uint16_t os_ev(uint8_t type, uint8_t arg = 0) {
  return static_cast<uint16_t>(arg << 8 | type);
}

void ev_fifo_init();             // clears the ring and both indices
// 0 queued, 1 full or value 0. Wakes the OS loop unless `wake` is false
// (the caller then decides whether it must).
int ev_fifo_in(uint16_t value, bool wake = true);
int ev_fifo_out(uint16_t* dst);  // 0 taken, 1 empty; OS loop only
