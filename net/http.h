// The HTTP server: serves the files of the project image over TCP sockets in
// HTTP mode and runs the application code that pages embed as "~PPAAAA"
// markers. Everything here runs on the VM thread: the request parser for
// each data-arrival event, the page output for each data-sent event.
//
// Buffers of an HTTP socket: rx holds the request, var the request
// variables (the query string of a GET, the body of a POST), tx the reply.
// The TCP engine sends tx only while the output phase is not 0
// (http_output_passed), so the reply header written at the end of the parse
// leaves together with the page.
#pragma once

#include <cstdint>

// Parse states.
inline constexpr uint8_t HTTP_PARSE_LINE = 0;   // at the start of a line
inline constexpr uint8_t HTTP_PARSE_QUERY = 2;  // a query string longer than the window
inline constexpr uint8_t HTTP_PARSE_SKIP = 3;   // skipping the rest of a line
inline constexpr uint8_t HTTP_PARSE_BODY = 4;

// Output phases.
inline constexpr uint8_t HTTP_PHASE_REQUEST = 0;
inline constexpr uint8_t HTTP_PHASE_REPLY = 1;
inline constexpr uint8_t HTTP_PHASE_MARKER = 2;  // end-of-output marker sent (no-close)

// The output that waits for room after page code holds the VM thread, and
// the OS loop meanwhile, look for the peer's ACK this long before they
// sleep: a relay on lo acknowledges within 40-180 us (the loop's round
// included), and each sleep and wake-up added tens of microseconds to every
// round while every other socket's events waited behind it.
inline constexpr unsigned HTTP_ACK_SPIN_US = 100;

// Results of p2_sc_sock_httpoutput.
inline constexpr uint8_t HTTP_OUT_DONE = 0;
inline constexpr uint8_t HTTP_OUT_WAIT = 1;
inline constexpr uint8_t HTTP_OUT_RUN_CODE = 2;

// Conditional request states.
inline constexpr uint8_t HTTP_COND_NONE = 0;
inline constexpr uint8_t HTTP_COND_NOT_MODIFIED = 1;
inline constexpr uint8_t HTTP_COND_MODIFIED = 2;

// File types: the index of the extension in the type list.
inline constexpr uint8_t HTTP_TYPE_HTM = 0;
inline constexpr uint8_t HTTP_TYPE_TXT = 1;
inline constexpr uint8_t HTTP_TYPE_GZ = 13;
inline constexpr uint8_t HTTP_TYPE_OTHER = 14;

inline constexpr uint32_t HTTP_WINDOW = 1275;      // request bytes looked at per call
inline constexpr uint32_t HTTP_NAME_MAX = 128;     // URL-decoded file name
inline constexpr uint8_t HTTP_URL_SUBST_MAX = 40;
inline constexpr uint32_t HTTP_END_OF_OUTPUT_LEN = 44;

// The HTTP fields of a socket.
struct HttpSock {
  uint8_t parse_state;
  uint8_t output_phase;
  uint8_t file_type;
  uint32_t position;  // application address of the next byte to send
  uint16_t remaining;
  uint32_t file_start;
  uint16_t file_size;
  uint8_t post;
  uint8_t gzip;
  uint8_t conditional;
  uint8_t keyword;  // 1-based index of the request keyword seen, 0 none
  uint8_t head;     // a HEAD request: the reply header without the file
  uint8_t unknown_method;  // the request line names a method not served
  // Set while this socket runs the page code at code_addr.
  uint8_t event_pending;
  uint32_t code_addr;
  uint32_t body_len;  // POST body bytes still expected (24 bits)
};

struct HttpState {
  HttpSock sock[32];
  uint8_t fltype;  // type of the file being set up
  char sock_url_subst_str[HTTP_URL_SUBST_MAX];
  uint8_t sock_url_subst_len;
  uint8_t output_result;  // of the last p2_sc_sock_httpoutput
};
extern HttpState http_state;

extern const char end_of_output_str[HTTP_END_OF_OUTPUT_LEN];

inline HttpSock& http_sock(uint8_t s) { return http_state.sock[s % 32]; }

// The HTTP fields cleared for a new connection (or request); the post-data
// event waits for a body that fills var.
void http_reset(uint8_t s);
// A socket not in HTTP mode, or one whose reply is being sent: the TCP engine
// may send its tx data.
bool http_output_passed(uint8_t s);
// The VM thread is still writing socket s's reply: the engine sends only
// full segments of it meanwhile.
bool http_output_corked(uint8_t s);
// The page output of some socket holds the VM thread until the engine frees
// room in its tx (after page code).
bool http_output_waiting();
// The application may write tx of socket s: not in HTTP mode, or from the
// page code of its data-sent event while the reply is being sent.
bool http_setdata_allowed(uint8_t s);
// Leaves HTTP mode; the page-code lock is released when s held it. Called by
// the TCP engine on every close, reset and abort.
void http_leave(uint8_t s);
// The TCP engine freed tx of socket s (acknowledged bytes) or ended its
// connection: a page output waiting for that goes on.
void http_tx_progress(uint8_t s);

// 1-based index of the first `separator`-separated entry of `list` that is a
// case-insensitive prefix of `text`, 0 when none.
uint8_t find_match(const uint8_t* text, uint32_t len, const char* list, uint32_t list_len, uint8_t separator);
// Decodes "%XX" escapes of src into dst (at most dst_max bytes); the count.
uint32_t p2_urldec(const uint8_t* src, uint32_t len, uint8_t* dst, uint32_t dst_max);
// The value of at most n hexadecimal digits, up to the first other character.
uint32_t p2_hstr_to_int(const uint8_t* text, uint32_t n);
// 0 when request byte a matches stored byte b: equal but for case, or a is
// "/" or the byte 28 (which match anything).
int p2_comp_case_ins_http(uint8_t a, uint8_t b);
// Looks `name` up in the project's file table: 1 with the file's application
// address and size (65534 for a file the table flags as too large), else 0.
int fl_find_item_64k(const uint8_t* name, uint32_t len, uint32_t* addr, uint16_t* size);
// Resolves a request path (without the character that ended it) into the
// socket's file fields.
void p2_proc_http_filename(uint8_t s, const uint8_t* path, uint32_t len);
// The condition of an If-Modified-Since value against the project's date.
uint8_t p2_proc_http_if_modified_since(const uint8_t* value, uint32_t len);
// Writes the reply header into tx and starts the output phase.
void init_http_reply(uint8_t s);
// Arms the data-sent event of s with the threshold at tx capacity.
void http_arm_sent_full(uint8_t s);
