// The UART driver: termios and RS-485 settings and the I/O of serial ports 0-4.
#include "src/uart.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <iterator>

#include "src/device.h"
#include "src/log.h"
#include "src/zelk_api.h"

namespace {

// The order is part of the interface, since zelk_api_uart_set_baudrate takes a position in this
// table: index 12 is 9600 and index 16 is 115200. Inserting a rate in the middle would change the
// meaning of the indexes after it.
constexpr TtySpeed dvc_tty_speeds[TTY_SPEEDS] = {
    {50, B50},          {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},        {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},      {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},  {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

constexpr const char* interface_names[] = {"RS232", "RS485"};
constexpr const char* direction_names[] = {"RTS for TX", "RTS for RX"};

// Each element needs its own -1: one left out would start as 0, which is a valid descriptor.
int uart_fds[UART_PORTS] = {-1, -1, -1, -1, -1};

// A port out of range looks like a closed one, so callers that go through here need no range check
// of their own.
int fd_of(uint8_t port) { return port < UART_PORTS ? uart_fds[port] : -1; }

bool get_settings(uint8_t port, termios* t) {
  if (zelk_api_dev_tcgetattr(fd_of(port), t) == 0) return true;
  ZLOG_ERR("[serial] Failed to get settings on port %d: %m", port);
  return false;
}

bool set_settings(uint8_t port, const termios& t) {
  if (zelk_api_dev_tcsetattr(fd_of(port), TCSANOW, &t) == 0) return true;
  ZLOG_ERR("[serial] Failed to set settings on port %d: %m", port);
  return false;
}

// Read-modify-write of the termios settings; 1 when both ends succeeded.
template <typename Change>
int change_settings(uint8_t port, Change change) {
  termios t;
  if (!get_settings(port, &t)) return 0;
  change(t);
  return set_settings(port, t) ? 1 : 0;
}

bool get_rs485(uint8_t port, serial_rs485* rs) {
  if (zelk_api_dev_ioctl(fd_of(port), TIOCGRS485, rs) == 0) return true;
  ZLOG_ERR("[serial] Failed to get RS485 settings on port %d: %m", port);
  return false;
}

bool set_rs485(uint8_t port, serial_rs485* rs) {
  if (zelk_api_dev_ioctl(fd_of(port), TIOCSRS485, rs) == 0) return true;
  ZLOG_ERR("[serial] Failed to set RS485 settings on port %d: %m", port);
  return false;
}

bool set_rs485_defaults(uint8_t port) {
  serial_rs485 rs{};
  // Reading first keeps the driver's remaining fields, such as the RTS delays. Just the mode bits
  // are reset: RS-485 off, RTS active while sending once it is enabled.
  if (!get_rs485(port, &rs)) return false;
  rs.flags &= ~(SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX | SER_RS485_TERMINATE_BUS);
  rs.flags |= SER_RS485_RTS_ON_SEND;
  return set_rs485(port, &rs);
}

bool set_line_defaults(uint8_t port) {
  termios t{};  // raw, no echo, every control character 0
  // CREAD switches the receiver on, and CLOCAL makes the port ignore the modem control lines, so a
  // cable without carrier detect works.
  t.c_cflag = CS8 | CREAD | CLOCAL;
  cfsetspeed(&t, B9600);
  return set_settings(port, t);
}

// Indexes the table directly, so the caller must have checked the port. Writing -1 keeps a later
// call from using a descriptor number that the system may have given to another file.
void forget(uint8_t port) {
  zelk_api_dev_close(uart_fds[port]);
  uart_fds[port] = -1;
}

}  // namespace

const TtySpeed* dvc_tty_speedbyI(uint32_t index) { return index < TTY_SPEEDS ? &dvc_tty_speeds[index] : nullptr; }

const TtySpeed* dvc_tty_speedbyV(uint32_t rate) {
  for (const TtySpeed& s : dvc_tty_speeds) {
    if (s.rate == rate) return &s;
  }
  return nullptr;
}

// Marks the ports closed without closing anything, so it is meant for start-up; on open ports it
// would lose the descriptors. zelk_api_uart_close_all is the call that releases them.
void zelk_api_uart_reset_list() {
  for (int& fd : uart_fds) fd = -1;
}

void zelk_api_uart_close_all() {
  for (uint8_t p = 0; p < UART_PORTS; ++p) zelk_api_uart_close(p);
}

int zelk_api_uart_fd(uint8_t port) { return fd_of(port); }

int zelk_api_uart_open(uint8_t port) {
  if (port >= UART_PORTS) return 0;
  // Opening an open port closes it first, so its old descriptor is not leaked and the settings
  // return to the defaults.
  zelk_api_uart_close(port);
  char path[16];
  // Ports count from 0 and the device names used here from 1: port 0 is "/dev/ttyS1".
  std::snprintf(path, sizeof path, "/dev/ttyS%d", port + 1);
  uart_fds[port] = zelk_api_dev_open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (uart_fds[port] < 0) {
    ZLOG_ERR("[serial] open port %d: %m", port);
    return 0;
  }
  // A driver without RS-485 support refuses this step, and the port remains usable for RS-232, so
  // it is just a warning. Without the line settings the port is given up.
  if (!set_rs485_defaults(port)) ZLOG_WARNING("[serial] %s(%d) def 485 problem", __func__, port);
  if (!set_line_defaults(port)) {
    forget(port);
    return 0;
  }
  ZLOG_INFO("[serial] port %d opened", port);
  return 1;
}

void zelk_api_uart_close(uint8_t port) {
  if (fd_of(port) < 0) return;
  // Bytes still queued in either direction are discarded before the descriptor goes.
  tcflush(uart_fds[port], TCIOFLUSH);
  forget(port);
  ZLOG_INFO("[serial] port %d closed", port);
}

// Errors are not logged: the poll reads every 10 ms and a line without a
// peer would fill the journal.
uint32_t zelk_api_uart_read(uint8_t port, uint8_t* buf, uint32_t len) {
  if (fd_of(port) < 0) return 0;
  // The descriptor is non-blocking, so a line with no data returns at once with an error. That, a
  // real error and a closed port all give 0.
  const ssize_t n = zelk_api_dev_read(uart_fds[port], buf, len);
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

uint32_t zelk_api_uart_send(uint8_t port, const uint8_t* buf, uint32_t len) {
  if (fd_of(port) < 0 || len == 0) return 0;
  // A non-blocking write may take fewer bytes than offered. The result says how many were
  // accepted, and the caller has to offer the rest again.
  const ssize_t n = zelk_api_dev_write(uart_fds[port], buf, len);
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

int zelk_api_uart_clear_input_buffer(uint8_t port) {
  if (tcflush(fd_of(port), TCIFLUSH) != 0) {
    ZLOG_ERR("[serial] Failed to clear input buffer for port %d: %m", port);
    return 0;
  }
  ZLOG_DEBUG("[serial] Cleared input buffer on port %d", port);
  return 1;
}

int zelk_api_uart_set_bits(uint8_t port, uint8_t bits) {
  const int r = change_settings(port, [&](termios& t) {
    // The size field has to be cleared first: its values share bits, and setting CS7 over CS8
    // would leave CS8 in force.
    t.c_cflag = (t.c_cflag & ~CSIZE) | (bits != 0 ? CS8 : CS7);
  });
  if (r != 0) ZLOG_DEBUG("[serial] char size %d bits on port %d set", bits != 0 ? 8 : 7, port);
  return r;
}

int zelk_api_uart_set_parity(uint8_t port, uint8_t parity) {
  struct ParityBits {
    tcflag_t set, clear;
    const char* text;
  };
  // Indexed by the parity argument, 0 to 4. CMSPAR turns the parity bit into a constant whose
  // value PARODD selects, set for mark and clear for space. Each row names the bits to clear as
  // well, so a change from mark to even leaves neither PARODD nor CMSPAR behind.
  static constexpr ParityBits table[] = {
      {0, PARENB | CMSPAR, "disabled parity"},
      {PARENB, PARODD | CMSPAR, "Set even parity"},
      {PARENB | PARODD, CMSPAR, "Set odd parity"},
      {PARENB | PARODD | CMSPAR, 0, "Set mark parity"},
      {PARENB | CMSPAR, PARODD, "Set space parity"},
  };
  if (parity >= std::size(table)) {
    ZLOG_ERR("[serial] Invalid parity setting on port %d: %hhu", port, parity);
    return 0;
  }
  const ParityBits& p = table[parity];
  const int r = change_settings(port, [&](termios& t) {
    if (parity == 0) {
      t.c_iflag &= ~INPCK;
    } else {
      // INPCK enables the input check. With IGNPAR clear, a byte that fails it is not silently
      // dropped from the stream.
      t.c_iflag = (t.c_iflag & ~IGNPAR) | INPCK;
    }
    t.c_cflag = (t.c_cflag & ~p.clear) | p.set;
  });
  if (r != 0) ZLOG_DEBUG("[serial] %s on port %d", p.text, port);
  return r;
}

int zelk_api_uart_set_flow_control(uint8_t port, uint8_t fc) {
  static constexpr const char* names[] = {"Disabled", "Enabled hardware", "Enabled software"};
  // The same bound protects names[fc] in the log line below, so a new mode needs a name here as
  // well as a case.
  if (fc >= std::size(names)) {
    ZLOG_ERR("[serial] Invalid flow control setting on port %d: %d", port, fc);
    return 0;
  }
  const int r = change_settings(port, [&](termios& t) {
    // Hardware and software flow control exclude each other: each case clears the bits of the
    // other, whatever was set before.
    switch (fc) {
      case 1:
        t.c_cflag |= CRTSCTS;
        t.c_iflag &= ~(IXON | IXOFF);
        break;
      case 2:
        t.c_iflag = (t.c_iflag & ~IXANY) | IXON | IXOFF;
        t.c_cflag &= ~CRTSCTS;
        break;
      default:
        t.c_cflag &= ~CRTSCTS;
        t.c_iflag &= ~(IXON | IXOFF);
    }
  });
  if (r != 0) ZLOG_DEBUG("[serial] %s flow control on port %d", names[fc], port);
  return r;
}

int zelk_api_uart_set_baudrate(uint8_t port, uint8_t index) {
  const TtySpeed* s = dvc_tty_speedbyI(index);
  if (s == nullptr) {
    ZLOG_ERR("[uart] port#%d baudrate #%d not found", port, index);
    return 0;
  }
  // The rate is changed in a local copy, so a failure before set_settings leaves the port at its
  // old rate.
  termios t;
  if (!get_settings(port, &t)) return 0;
  if (cfsetspeed(&t, s->speed) != 0) {
    ZLOG_ERR("[uart] port#%d cfsetspeed(%d) error", port, index);
    return 0;
  }
  if (!set_settings(port, t)) return 0;
  ZLOG_DEBUG("[uart] port#%d baudrate %d->%u", port, index, s->rate);
  return 1;
}

int zelk_api_uart_set_rs_mode(uint8_t port, uint8_t interface) {
  const bool rs485 = interface != 0;
  serial_rs485 rs{};
  if (rs485) {
    if (!get_rs485(port, &rs)) return 0;
    // The flags are rebuilt, and just the bus termination bit is carried over. A direction set
    // earlier is dropped from them, so zelk_api_uart_set_direction_control belongs after this
    // call.
    rs.flags = (rs.flags & SER_RS485_TERMINATE_BUS) | SER_RS485_ENABLED;
    if (!set_rs485(port, &rs)) return 0;
  } else if (get_rs485(port, &rs)) {
    // Back to RS-232 counts as done whatever the driver says.
    rs.flags &= ~(SER_RS485_ENABLED | SER_RS485_TERMINATE_BUS);
    set_rs485(port, &rs);
  }
  ZLOG_DEBUG("[serial] Enabled %s mode on port %d", interface_names[rs485], port);
  return 1;
}

int zelk_api_uart_set_direction_control(uint8_t port, uint8_t dir) {
  serial_rs485 rs{};
  if (!get_rs485(port, &rs)) return 0;
  // Outside RS-485 mode the request is logged and reported as done, but nothing is stored: it does
  // not take effect when the mode is enabled later.
  if ((rs.flags & SER_RS485_ENABLED) == 0) {
    ZLOG_WARNING("[serial] 485 looks not enabled at %s(%d,%d)", __func__, port, dir);
    return 1;
  }
  const bool rts_for_rx = dir != 0;
  // Both branches set one RTS flag and clear the other, so the line has opposite levels while
  // sending and afterwards.
  if (rts_for_rx) {
    rs.flags = (rs.flags & ~SER_RS485_RTS_ON_SEND) | SER_RS485_RTS_AFTER_SEND;
  } else {
    rs.flags = (rs.flags & ~SER_RS485_RTS_AFTER_SEND) | SER_RS485_RTS_ON_SEND;
  }
  if (!set_rs485(port, &rs)) return 0;
  ZLOG_DEBUG("[serial] Set %s on port %d", direction_names[rts_for_rx], port);
  return 1;
}
