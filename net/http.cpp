// The HTTP server: request parsing and page output on the VM thread.
#include "net/http.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "net/sock_events.h"
#include "net/sock_table.h"
#include "src/zelk_api.h"
#include "vm/event_codes.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "zelk/OS_API/src/cbuff.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_flash.h"
#include "zelk/OS_API/src/os_api_proc1.h"

HttpState http_state;

// The array includes the text's closing NUL, as C++ demands room for it, and page_complete sends
// the whole array, NUL included.
const char end_of_output_str[HTTP_END_OF_OUTPUT_LEN] = "<drusk_portwarden_http_proxy_end_of_output>";

namespace {

// Socket + 1 whose page output waits on the VM thread for the engine to free
// tx (0 none): the engine wakes it when the peer acknowledges.
std::atomic<uint8_t> output_waiting{0};

// Bit s: the VM thread is still writing socket s's reply (the header waits
// for the page, the page for its code's output), so the engine holds a
// segment that is not full until the writer pauses: a reply leaves in full
// segments, not one per piece, each with an ACK of its own.
std::atomic<uint32_t> output_corked{0};

void cork(uint8_t s) { output_corked.fetch_or(1u << (s % 32)); }
// The writer pauses: what it wrote leaves now, also when the OS loop sleeps.
void uncork(uint8_t s) {
  if ((output_corked.fetch_and(~(1u << (s % 32))) & 1u << (s % 32)) != 0) proc1_wake();
}

constexpr uint8_t KW_GET = 1;
constexpr uint8_t KW_IF_MODIFIED_SINCE = 2;
constexpr uint8_t KW_POST = 3;
constexpr uint8_t KW_CONTENT_LENGTH = 4;
constexpr uint8_t KW_HEAD = 5;
constexpr char keywords[] = "GET \x01If-Modified-Since: \x01POST \x01" "Content-Length: \x01HEAD ";
constexpr uint8_t keyword_len[] = {0, 4, 19, 5, 16, 5};
constexpr uint32_t METHOD_MAX = 20;

// An item's position from 0 is the file type and also the index into content_types, so both lists
// must keep the same order. Items match as prefixes: "HTM" covers "html" as well.
constexpr char extensions[] = "HTM,TXT,GIF,JPG,SWF,PNG,ICO,BMP,SVG,JS,JSON,CSS,WOFF2,GZ";
constexpr const char* content_types[] = {
    "text/html",       "text/plain", "image/gif",     "image/jpg",        "application/x-shockwave-flash",
    "image/png",       "image/ico",  "image/bmp",     "image/svg+xml",    "text/javascript",
    "application/json", "text/css",  "font/woff",     "application/octet-stream", "application/octet-stream"};

constexpr uint32_t DATE_TEXT_LEN = 24;  // display part of strdatefield_str
constexpr uint32_t DATE_KEY_LEN = 12;   // YYMMDDhhmmss after it

uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
bool is_path_end(uint8_t c) { return c == ' ' || c == '?' || c == '\r' || c == '\n'; }
bool is_letter(uint8_t c) { return upper(c) >= 'A' && upper(c) <= 'Z'; }

// A line of the form "METHOD SP ...": a request line, unlike a header line
// ("Name: value").
bool is_request_line(const uint8_t* line, uint32_t len) {
  uint32_t i = 0;
  while (i < len && i <= METHOD_MAX && is_letter(line[i])) ++i;
  return i > 0 && i <= METHOD_MAX && i + 1 < len && line[i] == ' ';
}

uint32_t tx_of(uint8_t s) { return sock_rec(s).buf.handle[SOCK_BUFF_TX]; }
uint32_t var_of(uint8_t s) { return sock_rec(s).buf.handle[SOCK_BUFF_VAR]; }

void put_text(uint32_t buf, const char* text) {
  cbuff_store(buf, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)));
}

// Appends to var and publishes, as far as var has room.
void var_append(uint8_t s, const uint8_t* data, uint32_t n) {
  const uint32_t var = var_of(s);
  cbuff_store(var, data, n);
  cbuff_wt_commit(var);
}

bool holds_lock(uint8_t s) { return ev_state.http_lock != 0 && ev_state.http_lock_sock == s; }
void release_lock(uint8_t s) {
  if (holds_lock(s)) ev_state.http_lock = 0;
}

// Reads a little-endian 24-bit number: bytes 10 02 00 (hex) give 0x210. An address outside the
// readable flash gives 0.
uint32_t hdr24(uint64_t addr) {
  uint8_t b[3] = {};
  if (uint64_t{FLASH_APP_BASE} + addr + 3 <= FLASH_APP_READ_END) fl_get_new(static_cast<uint32_t>(addr), 3, b);
  return b[0] | b[1] << 8 | static_cast<uint32_t>(b[2]) << 16;
}

bool rom_bytes(uint64_t addr, uint32_t len, uint8_t* dst) {
  // The sum is taken in 64 bits so that a large offset cannot wrap around and pass the check. On
  // false, dst is left untouched.
  if (uint64_t{FLASH_APP_BASE} + addr + len > FLASH_APP_READ_END) return false;
  fl_get_new(static_cast<uint32_t>(addr), len, dst);
  return true;
}

// The stored name at addr equals the first len request bytes and ends there.
bool stored_name_matches(uint64_t addr, const uint8_t* name, uint32_t len) {
  uint8_t stored[HTTP_NAME_MAX + 8];
  // One byte more than the name is read, to see the stored name's end: without it "index.htm"
  // would match a stored "index.html".
  if (len + 1 > sizeof stored || !rom_bytes(addr, len + 1, stored)) return false;
  for (uint32_t i = 0; i < len; ++i) {
    if (p2_comp_case_ins_http(name[i], stored[i]) != 0) return false;
  }
  return stored[len] == 0;
}

bool lookup(uint8_t s, const uint8_t* name, uint32_t len) {
  uint32_t addr = 0;
  uint16_t size = 0;
  // A miss leaves position and remaining as they were, so callers clear remaining beforehand or
  // after the miss.
  if (fl_find_item_64k(name, len, &addr, &size) == 0) return false;
  HttpSock& h = http_sock(s);
  h.position = addr;
  h.remaining = size;
  return true;
}

bool lookup_text(uint8_t s, const char* name) {
  return lookup(s, reinterpret_cast<const uint8_t*>(name), static_cast<uint32_t>(std::strlen(name)));
}

// Serves "404.html" as an HTML page; nothing when the project lacks it.
void serve_404_page(uint8_t s) {
  http_state.fltype = HTTP_TYPE_HTM;
  if (!lookup_text(s, "404.html")) http_sock(s).remaining = 0;
}

// The name is one of the comma-separated URL substitutes.
bool is_url_substitute(const uint8_t* name, uint32_t len) {
  const char* list = http_state.sock_url_subst_str;
  const uint32_t n = http_state.sock_url_subst_len;
  uint32_t start = 0;
  // The loop runs one step past the list, so that the last item, which has no comma after it, is
  // checked too.
  for (uint32_t i = 0; i <= n; ++i) {
    if (i < n && list[i] != ',') continue;
    uint32_t a = start, b = i;
    while (a < b && list[a] == ' ') ++a;
    while (b > a && list[b - 1] == ' ') --b;
    if (b - a == len) {
      bool same = true;
      for (uint32_t k = 0; k < len && same; ++k) same = upper(static_cast<uint8_t>(list[a + k])) == upper(name[k]);
      if (same) return true;
    }
    start = i + 1;
  }
  return false;
}

// Looks the name up with its variants (gzip, URL substitute); sets the type.
bool find_file(uint8_t s, uint8_t* name, uint32_t len, uint32_t last_dot) {
  HttpSock& h = http_sock(s);
  if (lookup(s, name, len)) return true;
  // HTML names get neither variant. The length limit leaves room to append to the name in place.
  if (http_state.fltype == HTTP_TYPE_HTM || len >= 126) return false;
  // A name that came in with .gz has the flag set already and does not get a second suffix. No NUL
  // is appended, as names go by their length.
  if (h.gzip == 0) {
    std::memcpy(name + len, ".gz", 3);
    if (lookup(s, name, len + 3)) {
      h.gzip = 1;
      return true;
    }
  }
  if (!is_url_substitute(name, len)) return false;
  // For "form.cgi" the last dot is at 4, so "html" goes to 5 and the new length is 4 + 5 = 9:
  // "form.html".
  std::memcpy(name + last_dot + 1, "html", 4);
  if (!lookup(s, name, last_dot + 5)) return false;
  http_state.fltype = HTTP_TYPE_HTM;
  return true;
}

void resolve(uint8_t s, const uint8_t* path, uint32_t len) {
  HttpSock& h = http_sock(s);
  http_state.fltype = HTTP_TYPE_HTM;
  h.gzip = 0;
  h.remaining = 0;
  if (len == 0) return serve_404_page(s);
  const uint8_t* slash = static_cast<const uint8_t*>(std::memchr(path, '/', len));
  if (slash != nullptr) {
    len -= static_cast<uint32_t>(slash + 1 - path);
    path = slash + 1;
  }
  if (len == 0) {
    if (!lookup_text(s, "index.html")) serve_404_page(s);
    return;
  }
  uint8_t name[HTTP_NAME_MAX + 8];
  const uint32_t n = p2_urldec(path, len, name, HTTP_NAME_MAX);
  uint32_t dots[10];
  uint32_t ndots = 0;
  for (uint32_t i = 0; i < n && ndots < 10; ++i) {
    if (name[i] == '.') dots[ndots++] = i;
  }
  if (ndots == 0 || ndots >= 10) return serve_404_page(s);
  uint32_t last = dots[ndots - 1];
  uint8_t type = find_match(name + last + 1, n - last - 1, extensions, sizeof extensions - 1, ',');
  type = type == 0 ? HTTP_TYPE_OTHER : static_cast<uint8_t>(type - 1);
  bool found = false;
  if (type == HTTP_TYPE_GZ) {
    http_state.fltype = type;  // a name whose only extension is gz is not found, nor served as a page
    if (ndots >= 2) {
      const uint32_t prev = dots[ndots - 2];
      const uint8_t t = find_match(name + prev + 1, last - prev - 1, extensions, sizeof extensions - 1, ',');
      type = t == 0 ? HTTP_TYPE_OTHER : static_cast<uint8_t>(t - 1);
      h.gzip = 1;
      http_state.fltype = type;
      found = find_file(s, name, n, last);
    }
  } else {
    http_state.fltype = type;
    found = find_file(s, name, n, last);
  }
  if (found) return;
  h.gzip = 0;
  if (http_state.fltype <= HTTP_TYPE_TXT) return serve_404_page(s);
  h.remaining = 0;
}

// Two decimal digits at p.
void copy2(char* key, const uint8_t* p) {
  key[0] = static_cast<char>(p[0]);
  key[1] = static_cast<char>(p[1]);
}

bool digits(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (!is_digit(p[i])) return false;
  }
  return true;
}

const char* month_number(const uint8_t* m) {
  // The sum of the three upper-case letters differs for all twelve months: JAN is 74 + 65 + 78 =
  // 217. December (204) has no case of its own, so unknown text counts as December too.
  switch (upper(m[0]) + upper(m[1]) + upper(m[2])) {
    case 217: return "01";
    case 205: return "02";
    case 224: return "03";
    case 227: return "04";
    case 231: return "05";
    case 237: return "06";
    case 235: return "07";
    case 221: return "08";
    case 232: return "09";
    case 230: return "10";
    case 243: return "11";
    default: return "12";
  }
}

void store_body_length(uint8_t s, const uint8_t* v, uint32_t len) {
  uint32_t n = 0;
  // The number ends at the first other character and is kept to 24 bits, so the multiplication
  // cannot overflow 32 bits. A value without leading digits gives 0, which end_of_header treats as
  // no body.
  for (uint32_t i = 0; i < len && is_digit(v[i]); ++i) n = (n * 10 + (v[i] - '0')) & 0xFFFFFF;
  http_sock(s).body_len = n;
}

// The request line after "GET " or "POST ": the path and, for a GET, the
// query string into var. `complete`: the line's end is in `line`.
void request_line(uint8_t s, const uint8_t* line, uint32_t len, bool complete) {
  HttpSock& h = http_sock(s);
  uint32_t i = 0;
  while (i < len && !is_path_end(line[i])) ++i;
  p2_proc_http_filename(s, line, i);
  // Right for a line cut by the window, whose rest must be skipped; parse_line sets the state back
  // when the line was complete.
  h.parse_state = HTTP_PARSE_SKIP;
  // A POST's query string is dropped, since var takes its body instead. For "/a.htm?x=1 HTTP/1.1"
  // after "GET ", var receives "x=1".
  if (h.keyword != KW_GET || i >= len || line[i] != '?') return;
  const uint32_t q = ++i;
  while (i < len && line[i] != ' ' && line[i] != '\r') ++i;
  var_append(s, line + q, i - q);
  // The window ended inside the query string, so the next windows continue it.
  if (i == len && !complete) h.parse_state = HTTP_PARSE_QUERY;
}

void end_of_header(uint8_t s) {
  HttpSock& h = http_sock(s);
  // A Content-Length on a GET is ignored, and a POST without a length is answered at once.
  if (h.post != 0 && h.body_len > 0) {
    h.parse_state = HTTP_PARSE_BODY;
    return;
  }
  init_http_reply(s);
}

// One line that starts at the window's start; the bytes consumed, 0 to wait
// for more of the line. `full`: no more of the line can come into view (the
// window or rx is full), so a line without its end is taken as it is.
uint32_t parse_line(uint8_t s, const uint8_t* win, uint32_t n, bool full) {
  HttpSock& h = http_sock(s);
  const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(win, '\n', n));
  if (lf == nullptr && !full) return 0;
  const bool complete = lf != nullptr;
  uint32_t len = complete ? static_cast<uint32_t>(lf - win) : n;
  const uint32_t used = complete ? len + 1 : n;
  if (complete && len > 0 && win[len - 1] == '\r') --len;
  if (complete && len == 0) {
    end_of_header(s);
    return used;
  }
  const uint8_t kw = find_match(win, len, keywords, sizeof keywords - 1, 1);
  h.parse_state = complete ? HTTP_PARSE_LINE : HTTP_PARSE_SKIP;
  if (kw == 0) {
    // A request line of a method the server does not serve.
    if (h.keyword == 0 && is_request_line(win, len)) h.unknown_method = 1;
    return used;
  }
  const uint8_t* value = win + keyword_len[kw];
  const uint32_t vlen = len - keyword_len[kw];
  if (kw == KW_GET || kw == KW_POST || kw == KW_HEAD) {
    h.keyword = kw;
    if (kw == KW_POST) h.post = 1;
    if (kw == KW_HEAD) h.head = 1;
    request_line(s, value, vlen, complete);
    if (complete) h.parse_state = HTTP_PARSE_LINE;
  } else if (complete && kw == KW_IF_MODIFIED_SINCE) {
    h.conditional = p2_proc_http_if_modified_since(value, vlen);
  } else if (complete && kw == KW_CONTENT_LENGTH) {
    store_body_length(s, value, vlen);
  }
  return used;
}

// The rest of a query string that did not fit the window.
uint32_t parse_query(uint8_t s, const uint8_t* win, uint32_t n) {
  uint32_t i = 0;
  while (i < n && win[i] != ' ' && win[i] != '\r' && win[i] != '\n') ++i;
  var_append(s, win, i);
  if (i < n) http_sock(s).parse_state = HTTP_PARSE_SKIP;
  return i;
}

uint32_t skip_line(uint8_t s, const uint8_t* win, uint32_t n) {
  const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(win, '\n', n));
  if (lf == nullptr) return n;
  http_sock(s).parse_state = HTTP_PARSE_LINE;
  return static_cast<uint32_t>(lf - win) + 1;
}

uint32_t parse_body(uint8_t s, const uint8_t* win, uint32_t n) {
  HttpSock& h = http_sock(s);
  const uint32_t var = var_of(s);
  // Only the bytes var accepted are reported as used, so the rest waits in rx rather than being
  // lost. The limit by body_len leaves bytes behind the body in rx.
  const uint32_t k = cbuff_store(var, win, std::min(n, h.body_len));
  cbuff_wt_commit(var);
  h.body_len -= k;
  if (h.body_len == 0) init_http_reply(s);
  return k;
}

uint32_t parse_step(uint8_t s, const uint8_t* win, uint32_t n, bool full) {
  switch (http_sock(s).parse_state) {
    case HTTP_PARSE_QUERY: return parse_query(s, win, n);
    case HTTP_PARSE_SKIP: return skip_line(s, win, n);
    case HTTP_PARSE_BODY: return parse_body(s, win, n);
    default: return parse_line(s, win, n, full);
  }
}

void consume(uint32_t rx, uint32_t n) {
  // The parser worked on a copy whose read was aborted, so the bytes are fetched again here, in as
  // many pieces as the buffer gives, and then committed.
  uint8_t* p = nullptr;
  while (n > 0) {
    const uint16_t k = cbuff_fetch_indir(rx, n, &p);
    if (k == 0) break;
    n -= k;
  }
  cbuff_rt_commit(rx);
}

// Writes the 24 display characters of the project's date into the template
// from its first "#".
void put_last_modified(uint32_t tx) {
  char trailer[] = "\r\nLast-modified: ###, ##-###-## ##:##:00  GMT\r\n\r\n";
  // The date covers the template from the first "#" through the first of the two spaces before
  // GMT, which is 24 characters. The rest stays, including the blank line that ends the header.
  char* at = std::strchr(trailer, '#');
  std::memcpy(at, project.strdatefield_str, DATE_TEXT_LEN);
  put_text(tx, trailer);
}

// Types 2 to 12 are GIF to WOFF2. HTML, plain text, lone .gz and unknown types carry no date and
// so never get a 304.
bool dated(uint8_t type) { return type >= 2 && type <= 12; }

bool sending_done(uint8_t s) {
  const SockRecord& r = sock_rec(s);
  // Bytes not yet committed count as unsent too.
  if (cbuff_len(r.buf.handle[SOCK_BUFF_TX]) != 0 || cbuff_wt_len(r.buf.handle[SOCK_BUFF_TX]) != 0) return false;
  return r.inband == 0 || cbuff_len(r.buf.handle[SOCK_BUFF_TX2]) == 0;
}

// A code block at `addr` being run for another socket.
bool block_busy(uint8_t s, uint32_t addr) {
  for (uint8_t t = 0; t < 32; ++t) {
    // event_pending is set when http_output hands out a block and cleared on that socket's next
    // http_output, so it covers the time the block runs.
    if (t != s && http_state.sock[t].event_pending != 0 && http_state.sock[t].code_addr == addr) return true;
  }
  return false;
}

uint8_t page_complete(uint8_t s) {
  SockRecord& r = sock_rec(s);
  HttpSock& h = http_sock(s);
  release_lock(s);
  uncork(s);
  if (r.http_noclose == 0) {
    ev_fifo_in(os_ev(OS_EV_SOCK_CLOSE, s));
  } else if (h.output_phase == HTTP_PHASE_REPLY) {
    h.output_phase = HTTP_PHASE_MARKER;
    const uint32_t tx = tx_of(s);
    cbuff_store(tx, reinterpret_cast<const uint8_t*>(end_of_output_str), HTTP_END_OF_OUTPUT_LEN);
    cbuff_wt_commit(tx);
    http_arm_sent_full(s);
  } else {
    http_reset(s);
    cbuff_clear(var_of(s));
  }
  return HTTP_OUT_DONE;
}

// How fill_tx stopped: room_used when there is no room or no file left, marker with a block to run
// in code_addr, busy with the marker still unread because another socket is running that block.
enum class Fill { room_used, marker, busy };

// Copies the page into tx while there is room; stops at a code marker.
// Each round takes half of the free space (the rest is left for page code
// at a marker); a round that used its room is committed and the next one
// follows at once, as a data-sent event each would have done with no
// acknowledgement in between.
Fill fill_tx(uint8_t s) {
  HttpSock& h = http_sock(s);
  const uint32_t tx = tx_of(s);
  for (;;) {
    const uint32_t room = cbuff_free(tx) / 2;
    const uint32_t wt = cbuff_wt_len(tx);
    if (h.remaining == 0) return Fill::room_used;
    if (room <= wt) {
      if (wt == 0) return Fill::room_used;
      cbuff_wt_commit(tx);
      continue;
    }
    uint8_t piece[255];
    const uint32_t n = std::min<uint32_t>({h.remaining, 255, room - wt});
    if (!rom_bytes(h.position, n, piece)) {
      h.remaining = 0;  // the file runs past the image: nothing more to send
      return Fill::room_used;
    }
    uint32_t send = n;
    if (h.file_type == HTTP_TYPE_HTM) {
      const uint8_t* tilde = static_cast<const uint8_t*>(std::memchr(piece, '~', n));
      if (tilde != nullptr) send = static_cast<uint32_t>(tilde - piece);
      if (tilde != nullptr && send == 0) {
        if (n >= 7) {
          const uint32_t page = p2_hstr_to_int(piece + 1, 2);
          const uint32_t addr = p2_hstr_to_int(piece + 3, 4);
          const uint32_t code = page << 16 | addr;
          if (code != 0 && block_busy(s, code)) return Fill::busy;
          h.position += 7;
          h.remaining = static_cast<uint16_t>(h.remaining - 7);
          if (code == 0) continue;
          h.code_addr = code;
          return Fill::marker;
        }
        if (h.remaining >= 7) return Fill::room_used;  // the marker is read whole next time
        send = n;  // a "~" in the file's last bytes is text
      }
    }
    const uint32_t k = cbuff_store(tx, piece, send);
    h.position += k;
    h.remaining = static_cast<uint16_t>(h.remaining - k);
    if (k < send) return Fill::room_used;
  }
}

// The page output stopped for the engine: the data-sent event comes when the
// output can go on, once tx has drained (the page is all in it) or half of it
// is free again (room for more), not on every pass while it cannot; the
// application never sees an HTTP socket's data-sent events.
void arm_sent_for_progress(uint8_t s) {
  const SockRecord& r = sock_rec(s);
  if (r.inband) return http_arm_sent_full(s);  // tx drains into tx2 meanwhile
  const uint32_t level = http_sock(s).remaining == 0 ? 0 : cbuff_cap(tx_of(s)) / 2;
  sock_table.extra[s % 32].ev2_sock_sent_level = static_cast<uint16_t>(std::min<uint32_t>(level, 0xFFFF));
  ev_state.en_ev2_sock_sent[s % 32].store(EV_ENABLED);
}

uint8_t http_output(uint8_t s) {
  HttpSock& h = http_sock(s);
  h.event_pending = 0;
  for (;;) {
    const uint32_t seen = zelk_api_wake_count(proc2_wakeup);
    if (!sock_can_send(sock_rec(s))) {
      release_lock(s);
      uncork(s);
      return HTTP_OUT_DONE;
    }
    cork(s);
    const uint32_t tx = tx_of(s);
    cbuff_wt_commit(tx);
    const Fill f = fill_tx(s);
    cbuff_wt_commit(tx);
    if (f == Fill::busy) {
      http_arm_sent_full(s);
      uncork(s);
      return HTTP_OUT_WAIT;
    }
    if (f == Fill::marker) {
      h.event_pending = 1;
      pcode.set_pc(h.code_addr);
      pcode.pm_sc_start_lev = pcode.pm_sc;
      return HTTP_OUT_RUN_CODE;
    }
    if (h.remaining == 0 && sending_done(s)) return page_complete(s);
    // The event or the wake-up is in place before the engine may answer.
    if (!holds_lock(s)) {
      arm_sent_for_progress(s);
      uncork(s);
      return HTTP_OUT_DONE;
    }
    // Right after this socket's page code: wait here for the engine to make
    // room, so that no other socket's code runs in between. The OS loop is
    // told of the page bytes first (it may be asleep until the next tick);
    // it wakes this thread when the peer acknowledges some (the timeout is a
    // net under a wake-up gone missing).
    output_waiting.store(static_cast<uint8_t>(s + 1));
    uncork(s);
    zelk_api_wait_spinning(proc2_wakeup, seen, HTTP_ACK_SPIN_US, 1);
    output_waiting.store(0);
  }
}

}  // namespace

void http_reset(uint8_t s) {
  HttpSock& h = http_sock(s);
  h = HttpSock{};
  uncork(s);
  // A request body that fills var arms the post-data event anew.
  ev_state.en_ev2_sock_postdata[s % 32].store(EV_ARMED);
}

bool http_output_waiting() { return output_waiting.load() != 0; }

bool http_output_corked(uint8_t s) { return (output_corked.load() & 1u << (s % 32)) != 0; }

bool http_output_passed(uint8_t s) {
  return sock_rec(s).http_mode == 0 || http_sock(s).output_phase != HTTP_PHASE_REQUEST;
}

bool http_setdata_allowed(uint8_t s) {
  if (sock_rec(s).http_mode == 0) return true;
  return ev_state.ev2_code == EV_SOCK_SENT && ev_state.ev2_origin == s &&
         http_sock(s).output_phase != HTTP_PHASE_REQUEST;
}

void http_tx_progress(uint8_t s) {
  if (output_waiting.load() == s + 1) proc2_wake();
}

void http_leave(uint8_t s) {
  sock_rec(s).http_mode = 0;
  http_sock(s).event_pending = 0;
  uncork(s);
  release_lock(s);
}

uint8_t find_match(const uint8_t* text, uint32_t len, const char* list, uint32_t list_len, uint8_t separator) {
  // The result is the position, from 1, of the first item that the text begins with, and 0 without
  // a match. Empty items match nothing but still count.
  uint8_t index = 1;
  uint32_t start = 0;
  for (uint32_t i = 0; i <= list_len; ++i) {
    if (i < list_len && static_cast<uint8_t>(list[i]) != separator) continue;
    const uint32_t n = i - start;
    bool prefix = n > 0 && n <= len;
    for (uint32_t k = 0; k < n && prefix; ++k) prefix = upper(text[k]) == upper(static_cast<uint8_t>(list[start + k]));
    if (prefix) return index;
    ++index;
    start = i + 1;
  }
  return 0;
}

uint32_t p2_urldec(const uint8_t* src, uint32_t len, uint8_t* dst, uint32_t dst_max) {
  auto hex = [](uint8_t c) { return is_digit(c) || (upper(c) >= 'A' && upper(c) <= 'F'); };
  uint32_t n = 0;
  for (uint32_t i = 0; i < len && n < dst_max; ++i) {
    // "%41" becomes "A". A "%" without two hex digits inside the text is copied as it is, and so
    // is "+". The result carries no closing NUL.
    if (src[i] == '%' && i + 2 < len && hex(src[i + 1]) && hex(src[i + 2])) {
      dst[n++] = static_cast<uint8_t>(p2_hstr_to_int(src + i + 1, 2));
      i += 2;
    } else {
      dst[n++] = src[i];
    }
  }
  return n;
}

uint32_t p2_hstr_to_int(const uint8_t* text, uint32_t n) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t c = upper(text[i]);
    if (is_digit(c)) {
      v = v << 4 | (c - '0');
    } else if (c >= 'A' && c <= 'F') {
      v = v << 4 | (c - 'A' + 10);
    } else {
      // The first other character ends the number: "2g" gives 2, and text without a leading hex
      // digit gives 0.
      break;
    }
  }
  return v;
}

int p2_comp_case_ins_http(uint8_t a, uint8_t b) {
  // A "/" or byte 28 in the first argument matches any stored byte, so the requested name must
  // come first and the stored one second.
  if (a == '/' || a == 28) return 0;
  return upper(a) == upper(b) ? 0 : 1;
}

// Entries: name offset (24 bits, in the symbol area), data offset (24 bits,
// in the HTML area), size (16 bits), then the size's high bytes, which flag
// a file too large to serve whole.
int fl_find_item_64k(const uint8_t* name, uint32_t len, uint32_t* addr, uint16_t* size) {
  // The search is linear over 12-byte entries, and the cap limits it to the first 5461 of them.
  // The first matching name wins.
  const uint32_t table_len = std::min<uint32_t>(project.romfile_table_len, 0xFFFF);
  if (len == 0) return 0;
  for (uint32_t at = 0; at + 12 <= table_len; at += 12) {
    const uint64_t entry = uint64_t{project.romfile_table} + at;
    if (!stored_name_matches(uint64_t{project.base_sym} + hdr24(entry), name, len)) continue;
    // Sizes beyond 16 bits are reported as 65534: 70000 is 0x11170, its third byte is 1, and so
    // the cap applies.
    uint8_t sz[4] = {};
    rom_bytes(entry + 8, 4, sz);
    *addr = project.base_html + hdr24(entry + 4);
    *size = (sz[2] | sz[3]) != 0 ? 65534 : static_cast<uint16_t>(sz[0] | sz[1] << 8);
    return 1;
  }
  return 0;
}

void p2_proc_http_filename(uint8_t s, const uint8_t* path, uint32_t len) {
  resolve(s, path, len);
  HttpSock& h = http_sock(s);
  h.file_type = http_state.fltype;
  // The start and size are kept apart because position and remaining move while the page is sent.
  // The condition is cleared so that one from an earlier request does not apply.
  h.file_start = h.position;
  h.file_size = h.remaining;
  h.conditional = HTTP_COND_NONE;
}

uint8_t p2_proc_http_if_modified_since(const uint8_t* value, uint32_t len) {
  // The weekday before the comma is not looked at; a date without a comma counts as no condition.
  const uint8_t* comma = static_cast<const uint8_t*>(std::memchr(value, ',', len));
  if (comma == nullptr) return HTTP_COND_NONE;
  const uint8_t* d = comma + 1;
  uint32_t n = len - static_cast<uint32_t>(d - value);
  while (n > 0 && *d == ' ') {
    ++d;
    --n;
  }
  char key[DATE_KEY_LEN];
  const uint8_t* time;
  // Byte 9 tells the forms apart: a year digit in the long form, the space before the time in the
  // short one.
  if (n >= 20 && is_digit(d[9])) {  // "18 Dec 2026 12:00:00"
    if (!digits(d + 7, 4)) return HTTP_COND_NONE;
    copy2(key, d + 9);
    time = d + 12;
  } else if (n >= 18) {  // "18-Dec-26 12:00:00"
    if (!digits(d + 7, 2)) return HTTP_COND_NONE;
    copy2(key, d + 7);
    time = d + 10;
  } else {
    return HTTP_COND_NONE;
  }
  if (!digits(d, 2) || !digits(time, 2) || !digits(time + 3, 2) || !digits(time + 6, 2)) return HTTP_COND_NONE;
  // The key is put in the order YYMMDDhhmmss, so comparing bytes compares times: "18 Dec 2026
  // 12:00:00" becomes "261218120000". With a two-digit year this holds within one century only.
  std::memcpy(key + 2, month_number(d + 3), 2);
  copy2(key + 4, d);
  copy2(key + 6, time);
  copy2(key + 8, time + 3);
  copy2(key + 10, time + 6);
  const int c = std::memcmp(key, project.strdatefield_str + DATE_TEXT_LEN, DATE_KEY_LEN);
  // A client copy as old as the project's date, or newer, counts as not modified.
  return c < 0 ? HTTP_COND_MODIFIED : HTTP_COND_NOT_MODIFIED;
}

void init_http_reply(uint8_t s) {
  HttpSock& h = http_sock(s);
  const uint32_t tx = tx_of(s);
  const uint8_t type = h.file_type;
  cbuff_wt_abort(tx);
  cbuff_clear(tx);
  if (h.unknown_method != 0) {
    h.remaining = 0;
    h.gzip = 0;
    put_text(tx, "HTTP/1.0 501 Not Implemented\r\n\r\n");
  } else if (h.remaining == 0) {
    h.gzip = 0;
    put_text(tx, "HTTP/1.0 404 Not found\r\n\r\n");
  } else if (h.conditional == HTTP_COND_NOT_MODIFIED && dated(type)) {
    h.remaining = 0;
    h.gzip = 0;
    put_text(tx, "HTTP/1.0 304 Not modified\r\n\r\n");
  } else {
    put_text(tx, dated(type) ? "HTTP/1.0 200 OK\r\nDate: Sat, 01-Jan-00 00:00:00\r\nContent-type: "
                             : "HTTP/1.0 200 OK\r\nContent-type: ");
    put_text(tx, content_types[std::min<uint8_t>(type, HTTP_TYPE_OTHER)]);
    // The encoding line goes before the header's end for every type, so
    // that it never lands in the body of an octet-stream reply.
    if (h.gzip != 0) put_text(tx, "\r\nContent-Encoding: gzip");
    if (dated(type))
      put_last_modified(tx);
    else
      put_text(tx, "\r\n\r\n");
  }
  if (h.head != 0) h.remaining = 0;  // the header alone
  cork(s);  // the page follows at the data-sent event
  h.output_phase = HTTP_PHASE_REPLY;
  http_arm_sent_full(s);
}

void http_arm_sent_full(uint8_t s) {
  // The level is tx's whole capacity, capped to what the 16-bit field holds.
  sock_table.extra[s % 32].ev2_sock_sent_level = static_cast<uint16_t>(std::min<uint32_t>(cbuff_cap(tx_of(s)), 0xFFFF));
  ev_state.en_ev2_sock_sent[s % 32].store(EV_ENABLED);
}

// --- System calls

void p2_proc_http_request() {
  const uint8_t s = ev_state.sock_num;
  if (sock_rec(s).http_mode == 0 || http_sock(s).output_phase != HTTP_PHASE_REQUEST) return;
  const uint32_t rx = sock_rec(s).buf.handle[SOCK_BUFF_RX];
  while (http_sock(s).output_phase == HTTP_PHASE_REQUEST) {
    uint8_t win[HTTP_WINDOW];
    const uint32_t n = cbuff_fetch(rx, win, HTTP_WINDOW);
    // Aborting the read makes the fetch a mere look: the bytes stay in rx until parse_step says
    // how many it used.
    cbuff_rt_abort(rx);
    if (n == 0) return;
    // When the window or rx is full, waiting could not bring the line's end into view, so
    // parse_line must take what is there.
    const uint32_t used = parse_step(s, win, n, n == HTTP_WINDOW || cbuff_free(rx) == 0);
    if (used == 0) return;
    consume(rx, used);
  }
}

void p2_sc_sock_httpoutput() {
  http_state.output_result = http_output(ev_state.sock_num);
}

uint8_t sock_http_output() {
  p2_sc_sock_httpoutput();
  return http_state.output_result;
}
