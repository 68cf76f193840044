// The HTTP server tests' project and socket (http_socket.h).
#include "tests/net/http_socket.h"

#include "net/http.h"
#include "net/sock_table.h"
#include "tests/support/test_image.h"
#include "vm/loader.h"
#include "zelk/OS_API/src/cbuff.h"
#include "zelk/OS_API/src/os_api_events.h"

namespace zelk::test {
namespace {

constexpr const char* SOURCE = R"(
.project "web"
.date "2026-12-18 15:04:30"
.html "index.html", "index.html"
.html "404.html", "404.html"
.html "big.html", "big.html"
.file "pic.png"
        .byte "PNGDATA"
.endfile
.file "app.js.gz"
        .byte "GZ"
.endfile
.file "notes.txt"
        .byte "text"
.endfile
.file "only.gz"
        .byte "GZ"
.endfile
start:  ret
)";

}  // namespace

zasm::Result load_http_project(const std::string& index_html, int* loaded) {
  zasm::Options o;
  o.files["big.html"] = std::string(600, 'x') + "\n";
  o.files["index.html"] = index_html;
  o.files["404.html"] = "missing\n";
  zasm::Result r = zasm::assemble(SOURCE, o);
  *loaded = -1;
  if (!r.ok()) return r;
  write_app_image(r.image);
  project.max_app_size = 0x800000 / 128;
  *loaded = init_tb_proj();
  return r;
}

void reset_http_socket() {
  ev_fifo_init();
  http_state = HttpState{};
  ev_state.http_lock = 0;
  sock_init();
  http_reset(HTTP_SOCK);
  SockRecord& rec = sock_rec(HTTP_SOCK);
  rec = SockRecord{};
  rec.protocol = PROTO_TCP;
  rec.engine_state = SST_CONNECTED;
  rec.http_mode = 1;
  cbuff_init(HTTP_RX, 5 * 256);
  cbuff_init(HTTP_TX, 256);
  cbuff_init(HTTP_VAR, 256);
  rec.buf.handle[SOCK_BUFF_RX] = HTTP_RX;
  rec.buf.handle[SOCK_BUFF_TX] = HTTP_TX;
  rec.buf.handle[SOCK_BUFF_VAR] = HTTP_VAR;
  ev_state.sock_num = ev_state.ev2_origin = HTTP_SOCK;
}

}  // namespace zelk::test
