// The HTTP server's request parser and page output on one socket in HTTP
// mode, serving a project with pages of every kind (code blocks, a large
// page, the page for missing files, dated and compressed files). The first
// bytes sent must be a status line.
//
// The input is records, an operation byte and a length-prefixed body:
//   0 the body arrives in rx (as far as it fits) and the parser runs
//   1 the page output runs up to body[0] % 8 + 1 times (its data-sent
//     events) while the reply is being sent
//   2 the application reads the request variables (var)
//   3 the no-close property is set to body[0] & 1
#include <cstring>
#include <string>

#include "net/http.h"
#include "net/sock_events.h"
#include "net/sock_table.h"
#include "tests/fuzz/fuzz.h"
#include "tests/net/http_socket.h"
#include "tools/zasm/zasm.h"
#include "vm/loader.h"
#include "vm/syscall_table.h"
#include "vm/user_buffer.h"
#include "zelk/OS_API/src/cbuff.h"
#include "zelk/OS_API/src/os_api_events.h"

namespace zelk::fuzz {
namespace {

constexpr uint8_t S = test::HTTP_SOCK;
constexpr uint32_t RX = test::HTTP_RX, TX = test::HTTP_TX, VAR = test::HTTP_VAR;

void drain(uint32_t buf, std::string* out) {
  uint8_t b[256];
  while (uint16_t n = cbuff_fetch(buf, b, sizeof b)) {
    if (out) out->append(reinterpret_cast<char*>(b), n);
  }
  cbuff_rt_commit(buf);
}

}  // namespace

void fuzz_init() {
  int loaded = 0;
  const zasm::Result r = test::load_http_project("<p>Hi <? ldi 1 ?>! <? ldi 2 ?></p>\n", &loaded);
  fuzz_check(r.ok(), "the test project does not assemble");
  fuzz_check(loaded == PROJ_LOADED, "the test project does not load");
}

void fuzz_one(const uint8_t* data, size_t size) {
  test::reset_http_socket();
  std::string sent;
  Input in(data, size);
  for (int n = 0; n < 64 && !in.empty(); ++n) {
    const uint8_t op = in.u8() % 4;
    const Bytes body = in.record();
    const uint8_t arg = body.empty() ? 0 : body[0];
    if (op == 0) {
      // As the VM thread does: the parser runs while no reply is being sent.
      cbuff_store(RX, body.data(), static_cast<uint32_t>(body.size()));
      cbuff_wt_commit(RX);
      if (sock_http_serving(S))
        sock_rx_discard(S);
      else
        p2_proc_http_request();
    } else if (op == 1) {
      for (int i = 0; i <= arg % 8 && sock_http_serving(S); ++i) {
        sock_http_output();
        drain(TX, &sent);
      }
    } else if (op == 2) {
      drain(VAR, nullptr);
    } else {
      sock_rec(S).http_noclose = arg & 1;
    }
  }
  if (!sent.empty() && sent.rfind("HTTP/1.0 ", 0) != 0) {
    std::fprintf(stderr, "fuzz: sent \"%s\"\n", sent.substr(0, 120).c_str());
    fuzz_fail("the reply does not begin with a status line");
  }
}

std::vector<Bytes> fuzz_seeds() {
  auto input = [](std::initializer_list<std::pair<uint8_t, std::string>> ops) {
    Bytes in;
    for (const auto& [op, body] : ops) {
      in.push_back(op);
      add_record(in, text_bytes(body));
    }
    return in;
  };
  std::vector<Bytes> seeds;
  for (const char* request :
       {"GET / HTTP/1.0\r\n\r\n", "GET /pic.png HTTP/1.0\r\n\r\n", "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /nothing.png HTTP/1.0\r\n\r\n", "GET /big.html HTTP/1.0\r\n\r\n",
        "GET /pic.png HTTP/1.0\r\nIf-Modified-Since: Sat, 19 Dec 2026 10:00:00 GMT\r\n\r\n",
        "GET /pic.png HTTP/1.0\r\nIf-Modified-Since: Thursday, 17-Dec-26 10:00:00 GMT\r\n\r\n",
        "GET /pic%2Epng?a=1&b=%41 HTTP/1.0\r\nAccept: */*\r\n\r\n",
        "POST /index.html HTTP/1.0\r\nContent-Length: 12\r\n\r\nmsg=hello+wo"}) {
    seeds.push_back(input({{0, request}, {1, "\x07"}, {2, ""}, {1, "\x07"}}));
  }
  seeds.push_back(input({{3, "\x01"}, {0, "GET /notes.txt HTTP/1.0\r\n\r\n"}, {1, "\x04"}, {0, "GE"},
                         {0, "T /pic.png HTTP/1.0\r\n\r\n"}, {1, "\x04"}}));
  return seeds;
}

}  // namespace zelk::fuzz
