// The virtual board's control: a Unix stream socket in the working
// directory that takes one request per line and answers one line, "ok" with
// the result or "error: " with the reason. `zelkctl board` speaks it.
//
// Lines are runtime line numbers (0-59, as the pin map names them) or
// chip:offset ("gpiochip1:5").
//   button press|release       the MD button
//   key press|release S R      a matrix key joining scan line S and return line R
//   key press|release R        a key from line R to ground
//   keycode L0,L1,... CODE     an encoded keypad: line Li carries bit i of CODE
//   set N 0|1                  the level an input line idles at
//   get N                      the level on the line
//   line N                     the line's chip, offset, direction, level and consumer
//   leds                       the two status LEDs
//   buzzer                     the buzzer and its count of beeps
//   wiegand PORT [BITS]        queues a card ("0"/"1" characters, first bit
//                              first) on a serial port's reader; the
//                              reader's mode and queued cards
//   screen FILE                writes the panel as PNG (PPM for a ".ppm"
//                              name); FILE is taken as the runtime sees it
//   screen                     the panel's shape and a digest of its pixels
//   lines                      every mapped line's direction and level
//   keypad                     the keypad's mode and lines as the application set them
//   identity                   the stack's MAC and IP address, the project's name
//   traffic SEQ                serial bytes and debug prints from entry SEQ on
//   i2c ..., spi ...           the I2C and SPI buses (src/virtual_board_ssi.h)
//   buffers                    the runtime's buffer pages: the pool's, those
//                              its buffers take (both as the last allocation
//                              left them) and the I/O buffers' heap pages
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "net/packet_if.h"
#include "src/io.h"
#include "src/log.h"
#include "src/virtual_board.h"
#include "src/virtual_board_ssi.h"
#include "src/zelk_api.h"
#include "vm/loader.h"
#include "zelk/OS_API/src/os_api_buffers.h"
#include "zelk/OS_API/src/os_api_io.h"
#include "zelk/OS_API/src/os_api_kp.h"
#include "zelk/OS_API/src/os_api_proc1.h"

namespace zelk::board {
namespace {

struct LineName {
  std::string chip;
  unsigned offset = 0;
};

bool parse_number(const std::string& s, unsigned long max, unsigned long* v) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  *v = std::stoul(s);
  return *v <= max;
}

// A runtime line through the pin map, or chip:offset.
bool parse_line(const std::string& word, LineName* name, std::string* error) {
  const size_t colon = word.find(':');
  unsigned long v;
  if (colon != std::string::npos) {
    name->chip = word.substr(0, colon);
    if (!parse_number(word.substr(colon + 1), 63, &v)) {
      *error = "bad offset in '" + word + "'";
      return false;
    }
    name->offset = static_cast<unsigned>(v);
    return true;
  }
  if (!parse_number(word, 255, &v)) {
    *error = "bad line '" + word + "'";
    return false;
  }
  if (!zelk_api_io_locate(static_cast<unsigned>(v), &name->chip, &name->offset)) {
    *error = "line " + word + " is not mapped";
    return false;
  }
  return true;
}

std::string on_off(int on) { return on < 0 ? "unknown" : (on != 0 ? "on" : "off"); }

std::string no_such_line(const LineName& n) { return "error: no line " + n.chip + ":" + std::to_string(n.offset); }

std::string button(const std::vector<std::string>& w) {
  LineName n;
  if (w.size() != 2 || (w[1] != "press" && w[1] != "release")) return "error: usage: button press|release";
  if (!zelk_api_io_locate_button(&n.chip, &n.offset)) return "error: the pin map names no MD button line";
  // The MD line reads 1 while the button is held.
  return set_pull(n.chip, n.offset, w[1] == "press" ? 1 : 0) == 0 ? "ok" : no_such_line(n);
}

std::string key(const std::vector<std::string>& w) {
  if ((w.size() != 3 && w.size() != 4) || (w[1] != "press" && w[1] != "release")) {
    return "error: usage: key press|release [SCAN] RETURN";
  }
  const bool press = w[1] == "press";
  LineName a, b;
  std::string error;
  if (!parse_line(w[2], &a, &error)) return "error: " + error;
  int r;
  if (w.size() == 3) {
    r = press ? close_to_ground(a.chip, a.offset) : open_to_ground(a.chip, a.offset);
  } else {
    if (!parse_line(w[3], &b, &error)) return "error: " + error;
    r = press ? close_switch(a.chip, a.offset, b.chip, b.offset) : open_switch(a.chip, a.offset, b.chip, b.offset);
  }
  return r == 0 ? "ok" : "error: no such line";
}

std::string keycode(const std::vector<std::string>& w) {
  unsigned long code;
  if (w.size() != 3 || !parse_number(w[2], 255, &code)) return "error: usage: keycode L0,L1,... CODE";
  std::vector<LineName> lines;
  std::stringstream list(w[1]);
  std::string item, error;
  while (std::getline(list, item, ',')) {
    LineName n;
    if (!parse_line(item, &n, &error)) return "error: " + error;
    lines.push_back(n);
  }
  if (lines.empty() || lines.size() > 8) return "error: keycode takes 1 to 8 lines";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (set_pull(lines[i].chip, lines[i].offset, static_cast<int>((code >> i) & 1)) != 0) return no_such_line(lines[i]);
  }
  return "ok";
}

std::string line_command(const std::vector<std::string>& w) {
  LineName n;
  std::string error;
  if (w.size() < 2 || !parse_line(w[1], &n, &error)) return "error: " + (error.empty() ? "usage: " + w[0] + " LINE" : error);
  if (w[0] == "set") {
    unsigned long level;
    if (w.size() != 3 || !parse_number(w[2], 1, &level)) return "error: usage: set LINE 0|1";
    return set_pull(n.chip, n.offset, static_cast<int>(level)) == 0 ? "ok" : no_such_line(n);
  }
  const LineView v = line(n.chip, n.offset);
  if (!v.exists) return no_such_line(n);
  if (w[0] == "get") return "ok " + std::to_string(v.level);
  std::string text = "ok chip=" + n.chip + " offset=" + std::to_string(n.offset) +
                     " dir=" + (v.requested ? (v.output ? "out" : "in") : "free") +
                     " level=" + std::to_string(v.level);
  if (!v.consumer.empty()) text += " consumer=" + v.consumer;
  return text;
}

std::string leds() {
  // "SG" shows the red state and is lit by "0"; "SR" shows the green
  // state and is lit by "1".
  const int sg = led_brightness("SG");
  const int sr = led_brightness("SR");
  return "ok red=" + on_off(sg < 0 ? -1 : sg == 0) + " green=" + on_off(sr < 0 ? -1 : sr == 1);
}

std::string buzzer_state() {
  const BuzzerView b = buzzer();
  return "ok " + on_off(b.on) + " beeps=" + std::to_string(b.beeps);
}

std::string wiegand_command(const std::vector<std::string>& w) {
  unsigned long port;
  if (w.size() < 2 || w.size() > 3 || !parse_number(w[1], 255, &port)) return "error: usage: wiegand PORT [BITS]";
  if (w.size() == 3) {
    const std::string& bits = w[2];
    if (bits.size() > 8 * 64 || bits.find_first_not_of("01") != std::string::npos) {
      return "error: a card is 1 to 512 characters 0 or 1";
    }
    std::vector<uint8_t> data((bits.size() + 7) / 8);
    for (size_t i = 0; i < bits.size(); ++i) {
      if (bits[i] == '1') data[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    }
    if (!wiegand_card(static_cast<unsigned>(port), static_cast<uint16_t>(bits.size()), data)) {
      return "error: no reader on port " + w[1];
    }
  }
  const WiegandView v = wiegand(static_cast<unsigned>(port));
  if (!v.exists) return "error: no reader on port " + w[1];
  const char* mode = v.mode < 0 ? "none" : (v.mode == 1 ? "wiegand" : "clock-data");
  return std::string("ok mode=") + mode + " pending=" + std::to_string(v.pending);
}

std::string buffer_pages() {
  const BufferPageCounts c = os_api_buffer_page_counts();
  return "ok pool=" + std::to_string(c.pool) + " used=" + std::to_string(c.used) + " io=" + std::to_string(c.io);
}

std::string screen_command(const std::vector<std::string>& w) {
  if (w.size() > 2) return "error: usage: screen [FILE]";
  std::string error;
  if (w.size() == 2 && !write_screen(w[1], &error)) return "error: " + error;
  const ScreenView s = screen();
  std::string text = "ok " + std::to_string(s.var.xres) + "x" + std::to_string(s.var.yres) + " " +
                     std::to_string(s.var.bits_per_pixel) + "bpp";
  if (w.size() == 1) {
    char digest[32];
    std::snprintf(digest, sizeof digest, " digest=%016" PRIx64, screen_digest());
    text += digest;
  }
  return text;
}

std::string direction(const LineView& v) {
  if (v.consumer == "kernel") return "kernel";
  return v.requested ? (v.output ? "out" : "in") : "free";
}

// "N=DIR:LEVEL" for every runtime line the pin map names.
std::string lines_command() {
  std::string text = "ok";
  for (unsigned n = 0; n < IO_NUM_LINES; ++n) {
    LineName name;
    if (!zelk_api_io_locate(n, &name.chip, &name.offset)) continue;
    const LineView v = line(name.chip, name.offset);
    if (v.exists) text += " " + std::to_string(n) + "=" + direction(v) + ":" + std::to_string(v.level);
  }
  return text;
}

std::string line_list(const uint8_t* lines, uint8_t count) {
  std::string text;
  for (uint8_t i = 0; i < count && i < KP_MAX_LINES; ++i) text += (i != 0 ? "," : "") + std::to_string(lines[i]);
  return text;
}

std::string keypad_command() {
  GlobalLock lock;
  const KpState& k = kp_state;
  return std::string("ok mode=") + (k.kp_mode == 0 ? "matrix" : "encoded") +
         " enabled=" + std::to_string(k.kp_enabled) +
         " scan=" + line_list(k.kp_scan_mapping_array, k.kp_scan_mapping_len) +
         " return=" + line_list(k.kp_return_mapping_array, k.kp_return_mapping_len) +
         " idle=" + std::to_string(k.kp_idlecode);
}

std::string joined(const uint8_t* bytes, size_t n, const char* format, const char* separator) {
  std::string text;
  char part[8];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(part, sizeof part, format, bytes[i]);
    text += (i != 0 ? separator : "") + std::string(part);
  }
  return text;
}

// The project's name comes last: it may hold spaces.
std::string identity_command() {
  GlobalLock lock;
  std::string name;
  if (os_state.appdataerr.load() == 0) {
    const auto* p = reinterpret_cast<const char*>(project.proj_name);
    name.assign(p, strnlen(p, sizeof project.proj_name));
  }
  return "ok mac=" + joined(net.addr_ether, 6, "%02x", ":") + " ip=" + joined(net.addr_ip, 4, "%u", ".") +
         " project=" + name;
}

// "KIND=HEX" per entry: rxN and txN what serial port N received and sent,
// print a debug print. first= is the first entry given (later than asked
// when older ones were dropped), next= the one to ask for next (lower than
// asked when the runtime has started again).
std::string traffic_command(const std::vector<std::string>& w) {
  constexpr size_t REPLY_BYTES = 2048;
  unsigned long from;
  if (w.size() != 2 || !parse_number(w[1], 999999999, &from)) return "error: usage: traffic SEQ";
  const std::vector<TrafficEntry> entries = traffic_since(from, REPLY_BYTES);
  const uint64_t next = entries.empty() ? traffic_next() : entries.back().seq + 1;
  std::string text = "ok first=" + std::to_string(entries.empty() ? next : entries.front().seq) +
                     " next=" + std::to_string(next);
  for (const TrafficEntry& e : entries) {
    text += e.kind == TrafficKind::print ? " print=" : (e.kind == TrafficKind::received ? " rx" : " tx") +
                                                           std::to_string(e.port) + "=";
    text += joined(reinterpret_cast<const uint8_t*>(e.bytes.data()), e.bytes.size(), "%02x", "");
  }
  return text;
}

void serve(int listener) {
  for (;;) {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    const timeval idle_limit{5, 0};  // a silent client does not hold the board
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &idle_limit, sizeof idle_limit);
    std::string pending;
    char buf[512];
    ssize_t n;
    while ((n = ::read(conn, buf, sizeof buf)) > 0 && pending.size() < 4096) {
      pending.append(buf, static_cast<size_t>(n));
      size_t eol;
      while ((eol = pending.find('\n')) != std::string::npos) {
        const std::string reply = control_command(pending.substr(0, eol)) + "\n";
        pending.erase(0, eol + 1);
        (void)!::write(conn, reply.data(), reply.size());
      }
    }
    ::close(conn);
  }
}

}  // namespace

std::string control_command(const std::string& request) {
  std::vector<std::string> w;
  std::istringstream words(request);
  for (std::string word; words >> word;) w.push_back(word);
  if (w.empty()) return "error: empty request";
  const std::string& c = w[0];
  if (c == "button") return button(w);
  if (c == "key") return key(w);
  if (c == "keycode") return keycode(w);
  if (c == "set" || c == "get" || c == "line") return line_command(w);
  if (c == "leds" && w.size() == 1) return leds();
  if (c == "buzzer" && w.size() == 1) return buzzer_state();
  if (c == "buffers" && w.size() == 1) return buffer_pages();
  if (c == "wiegand") return wiegand_command(w);
  if (c == "screen") return screen_command(w);
  if (c == "lines" && w.size() == 1) return lines_command();
  if (c == "keypad" && w.size() == 1) return keypad_command();
  if (c == "identity" && w.size() == 1) return identity_command();
  if (c == "traffic") return traffic_command(w);
  if (c == "i2c" || c == "spi") return ssi_model::control(w);
  return "error: unknown request '" + request + "'";
}

bool start_control_server() {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    ZLOG_ERR("[board] control socket: %m");
    return false;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, CONTROL_SOCKET, sizeof addr.sun_path - 1);
  ::unlink(CONTROL_SOCKET);  // left by an earlier run in this directory
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 || ::listen(listener, 4) < 0) {
    ZLOG_ERR("[board] control socket '%s': %m", CONTROL_SOCKET);
    ::close(listener);
    return false;
  }
  std::thread(serve, listener).detach();
  ZLOG_INFO("[board] virtual board, control on '%s'", CONTROL_SOCKET);
  return true;
}

}  // namespace zelk::board
