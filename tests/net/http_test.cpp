// The HTTP server in-process: requests fed into a socket's rx buffer, the
// reply read back from its tx buffer, pages from an assembled project.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "net/http.h"
#include "net/sock_events.h"
#include "net/sock_table.h"
#include "tests/net/http_socket.h"
#include "tests/support/fresh_runtime.h"
#include "tests/support/test_image.h"
#include "tools/zasm/zasm.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "vm/syscall_table.h"
#include "vm/user_buffer.h"
#include "vm/vm_thread.h"
#include "zelk/OS_API/src/cbuff.h"
#include "zelk/OS_API/src/os_api_events.h"

namespace {

constexpr uint8_t S = zelk::test::HTTP_SOCK;
constexpr uint32_t RX = zelk::test::HTTP_RX, TX = zelk::test::HTTP_TX, VAR = zelk::test::HTTP_VAR;

class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    zelk::test::fresh_runtime();
    int loaded = 0;
    r_ = zelk::test::load_http_project("<p>Hi <? ldi 1 ?>!</p>\n", &loaded);
    ASSERT_TRUE(r_.ok()) << r_.error_text();
    ASSERT_EQ(loaded, PROJ_LOADED);
    reset_socket();
  }

  static void reset_socket() { zelk::test::reset_http_socket(); }

  // Stores the text into rx as the engine would, as far as it fits, and
  // runs the parser after each piece as the data-arrival events do.
  void feed(const std::string& text) {
    // cbuff_store returns how much fitted, so long text goes in over several rounds, each relying
    // on the parser to free room in rx; with rx full and nothing consumed the loop would not end.
    // Once the phase leaves request, the rest of the text is dropped.
    for (size_t at = 0; at < text.size();) {
      at += cbuff_store(RX, reinterpret_cast<const uint8_t*>(text.data() + at), static_cast<uint32_t>(text.size() - at));
      cbuff_wt_commit(RX);
      p2_proc_http_request();
      if (http_sock(S).output_phase != HTTP_PHASE_REQUEST) return;
    }
  }

  static std::string drain(uint32_t buf) {
    std::string out;
    uint8_t b[256];
    while (uint16_t n = cbuff_fetch(buf, b, sizeof b)) out.append(reinterpret_cast<char*>(b), n);
    cbuff_rt_commit(buf);
    return out;
  }

  // Pops events until it meets the close, so others ahead of it are lost and a second call does
  // not find the same close again.
  static bool close_queued() {
    uint16_t e = 0;
    while (ev_fifo_out(&e) == 0) {
      if (e == os_ev(OS_EV_SOCK_CLOSE, S)) return true;
    }
    return false;
  }

  // Runs the page output as the data-sent events would, until it stops for
  // page code or the page is complete; returns everything sent.
  std::string reply(uint8_t* last = nullptr) {
    std::string out;
    for (int i = 0; i < 100; ++i) {
      const uint8_t result = sock_http_output();
      out += drain(TX);
      if (last) *last = result;
      // The result is tested first: when page code stops the output, the event queue stays
      // untouched for a later close_queued().
      if (result != HTTP_OUT_DONE || close_queued()) return out;
    }
    ADD_FAILURE() << "the page did not complete";
    return out;
  }

  zasm::Result r_;
};

const std::string kLastModified = "\r\nLast-modified: Fri, 18-Dec-26 15:04:30  GMT\r\n\r\n";
const std::string kDated = "HTTP/1.0 200 OK\r\nDate: Sat, 01-Jan-00 00:00:00\r\nContent-type: ";

TEST_F(Http, ReplyHeadersAndBodies) {
  struct Case {
    std::string request, expected;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n<p>Hi "},
      {"GET /pic.png HTTP/1.0\r\n\r\n", kDated + "image/png" + kLastModified + "PNGDATA"},
      {"GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n",
       kDated + "text/javascript\r\nContent-Encoding: gzip" + kLastModified + "GZ"},
      {"GET /nothing.png HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found\r\n\r\n"},
      {"GET /nothing.html HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\nmissing\n"},
      {"GET /NOTES.TXT HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\ntext"},
      {"GET /pic.png HTTP/1.0\r\nIf-Modified-Since: Sat, 19 Dec 2026 10:00:00 GMT\r\n\r\n",
       "HTTP/1.0 304 Not modified\r\n\r\n"},
      {"GET /pic.png HTTP/1.0\r\nIf-Modified-Since: Thursday, 17-Dec-26 10:00:00 GMT\r\n\r\n",
       kDated + "image/png" + kLastModified + "PNGDATA"},
      {"GET /noext HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\nmissing\n"},
      {"GET /pic%2Epng HTTP/1.0\r\n\r\n", kDated + "image/png" + kLastModified + "PNGDATA"},
      // A name whose only extension is gz is not found, though the file exists.
      {"GET /only.gz HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found\r\n\r\n"},
      // HEAD: the header that GET gets, no file and no page code.
      {"HEAD / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n"},
      {"HEAD /pic.png HTTP/1.1\r\nHost: x\r\n\r\n", kDated + "image/png" + kLastModified},
      {"HEAD /nothing.png HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found\r\n\r\n"},
      {"PUT /pic.png HTTP/1.0\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.0 501 Not Implemented\r\n\r\n"},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.0 501 Not Implemented\r\n\r\n"},
      {"X-Early: 1\r\nGET /NOTES.TXT HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\ntext"},
  };
  for (const Case& c : cases) {
    SetUp();
    feed(c.request);
    uint8_t last = 0xFF;
    const std::string got = reply(&last);
    const std::string want = c.expected;
    if (want.ends_with("<p>Hi ")) {
      EXPECT_EQ(last, HTTP_OUT_RUN_CODE) << c.request;
    }
    EXPECT_EQ(got, want) << c.request;
  }
}

TEST_F(Http, RequestInPiecesAndQueryString) {
  feed("GE");
  feed("T /pic.png?a=1&b=%41");
  EXPECT_EQ(http_sock(S).output_phase, HTTP_PHASE_REQUEST);
  feed(" HTTP/1.0\r\nAccept: */*\r\n");
  EXPECT_EQ(http_sock(S).output_phase, HTTP_PHASE_REQUEST) << "the header has not ended";
  feed("\r\n");
  EXPECT_EQ(http_sock(S).output_phase, HTTP_PHASE_REPLY);
  EXPECT_EQ(drain(VAR), "a=1&b=%41");
  EXPECT_EQ(cbuff_len(RX), 0u);
}

TEST_F(Http, PostBodyGoesToVarThenReplies) {
  feed("POST /index.html HTTP/1.0\r\nContent-Length: 12\r\n\r\nmsg=");
  EXPECT_EQ(http_sock(S).output_phase, HTTP_PHASE_REQUEST);
  EXPECT_EQ(http_sock(S).post, 1);
  feed("hello+wo");
  EXPECT_EQ(http_sock(S).output_phase, HTTP_PHASE_REPLY);
  EXPECT_EQ(drain(VAR), "msg=hello+wo");
}

// A body that fits var raises no post-data event (the page reads var); one
// that fills it turns the armed event on in the service pass, and from then
// on each event's handler drains var so that the parser goes on.
TEST_F(Http, PostBodyLargerThanVarGoesThroughThePostDataEvent) {
  auto postdata_events = [] {
    int n = 0;
    uint8_t rec[EV2_RECORD_MAX];
    while (ev2_fifo_out(rec) == 0) n += rec[0] == 0x58 && rec[1] == S;
    return n;
  };
  ev2_fifo_init();
  feed("POST / HTTP/1.0\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'a'));
  sock_service();
  EXPECT_EQ(postdata_events(), 0) << "var is not full";
  EXPECT_EQ(http_sock(S).output_phase, HTTP_PHASE_REPLY);

  reset_socket();
  std::string body;
  for (int i = 0; i < 700; ++i) body += static_cast<char>('a' + i % 26);
  feed("POST / HTTP/1.0\r\nContent-Length: 700\r\n\r\n" + body);
  std::string got;
  int events = 0;
  for (int i = 0; i < 10 && http_sock(S).output_phase == HTTP_PHASE_REQUEST; ++i) {
    EXPECT_EQ(cbuff_free(VAR), 0u) << "the parser waits for room in var";
    sock_service();
    ASSERT_EQ(postdata_events(), 1) << "round " << i;
    ++events;
    got += drain(VAR);  // the application's handler
    ev_state.en_ev2_sock_postdata[S].store(EV_ENABLED);  // its end
    p2_proc_http_request();  // the next data-arrival event
  }
  EXPECT_EQ(http_sock(S).output_phase, HTTP_PHASE_REPLY);
  sock_service();
  EXPECT_EQ(postdata_events(), 1) << "the rest of the body";
  got += drain(VAR);
  EXPECT_EQ(got, body);
  EXPECT_GE(events, 3);
}

TEST_F(Http, PageCodeMarkerRunsItsBlockAndIsNotSent) {
  feed("GET / HTTP/1.0\r\n\r\n");
  uint8_t last = 0;
  std::string got = reply(&last);
  ASSERT_EQ(last, HTTP_OUT_RUN_CODE);
  EXPECT_EQ(got.find('~'), std::string::npos);
  EXPECT_GT(pcode.pc(), static_cast<uint32_t>(r_["start"])) << "the page's block follows the program's code";
  // The block's output, then the rest of the page: with the lock held the
  // output waits in the call until the engine (here a thread) has sent tx.
  ev_state.http_lock = 1;
  ev_state.http_lock_sock = S;
  cbuff_store(TX, reinterpret_cast<const uint8_t*>("42"), 2);
  std::atomic<bool> stop{false};
  std::string sent;
  std::thread engine([&] {
    while (!stop) {
      sent += drain(TX);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sent += drain(TX);
  });
  EXPECT_EQ(sock_http_output(), HTTP_OUT_DONE);
  // Set only after the output call has returned, and the thread is joined before sent is read,
  // because sent itself is not synchronised.
  stop = true;
  engine.join();
  EXPECT_TRUE(close_queued());
  EXPECT_EQ(sent, "42!</p>\n");
  EXPECT_EQ(ev_state.http_lock, 0) << "the lock is released with the page";
}

// Page code that lets other events run (do events) suspends only its own
// socket's data-sent event: another data-sent event of that socket is
// dropped meanwhile, while a plain socket's runs its handler; the end of do
// events resumes the page, which then completes once.
TEST_F(Http, DoEventsInPageCodeSuspendsOnlyThatSocketsDataSentEvent) {
  zasm::Options o;
  o.files["wait.html"] = "a<? sys8 135 ?>b\n";
  const zasm::Result r = zasm::assemble(R"(
.project "wait"
.html "wait.html", "wait.html"
.var sent, 1
.event on_sock_data_sent, on_sent
start:  ret
on_sent:
        lda.u8 sent
        ldb.u8 #1
        add
        sta.8 sent
        ret
)", o);
  ASSERT_TRUE(r.ok()) << r.error_text();
  zelk::test::write_app_image(r.image);
  ASSERT_EQ(init_tb_proj(), PROJ_LOADED);
  auto run_until_idle = [] {
    for (int i = 0; i < 100000; ++i)
      if (os_api_proc2_step() == Proc2Step::idle) return;
    ADD_FAILURE() << "the VM thread never went idle";
  };
  os_api_proc2_start();
  run_until_idle();
  reset_socket();  // after the VM start's defaults
  constexpr uint8_t PLAIN = 5;
  sock_rec(PLAIN).protocol = PROTO_TCP;
  sock_rec(PLAIN).engine_state = SST_CONNECTED;

  feed("GET /wait.html HTTP/1.0\r\n\r\n");
  for (uint8_t s : {S, S, PLAIN}) {
    const uint8_t sent[] = {0x4D, s};
    ASSERT_EQ(ev2_fifo_in(sent), 0);
  }
  // With the page-code lock held the output waits for tx to be sent: the
  // engine is a thread here.
  std::atomic<bool> stop{false};
  std::string out;
  std::thread engine([&] {
    while (!stop) {
      out += drain(TX);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    out += drain(TX);
  });
  run_until_idle();
  stop = true;
  engine.join();
  EXPECT_EQ(out.substr(out.size() - 3), "ab\n") << out;
  EXPECT_EQ(out.find("ab\n"), out.size() - 3) << "the page once: " << out;
  EXPECT_EQ(user_buffer[r["sent"]], 1) << "the plain socket's handler ran during do events";
  EXPECT_EQ(ev_state.sock_sent_suspended[S], 0);
  EXPECT_TRUE(close_queued()) << "the page is complete";
}

// Each output call fills tx in rounds of half its free space, as far as
// they go, and the data-sent event then waits for the engine: until half of
// tx is free while the page goes on, until tx is empty once all of it is in.
// Meanwhile the engine holds back what is not a full segment.
TEST_F(Http, LargePageFillsTxAndItsEventWaitsForRoom) {
  feed("GET /big.html HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(http_output_corked(S)) << "the header waits for the page";
  const uint32_t cap = cbuff_cap(TX);
  std::string got;
  int calls = 0;
  for (bool closed = false; calls < 20 && !closed; ++calls) {
    sock_http_output();
    EXPECT_FALSE(http_output_corked(S)) << "the writer paused";
    const bool all_in = http_sock(S).remaining == 0;
    closed = close_queued();
    if (!closed) {
      EXPECT_EQ(sock_table.extra[S].ev2_sock_sent_level, all_in ? 0u : cap / 2);
      if (!all_in) {
        EXPECT_GE(cbuff_len(TX), cap - 1) << "tx filled";
      }
    }
    got += drain(TX);
  }
  EXPECT_EQ(got, "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n" + std::string(600, 'x') + "\n");
  EXPECT_LE(calls, 5) << "one call per tx full, not one per half of its room";
}

TEST_F(Http, NoCloseSendsTheEndMarkerAndWaitsForTheNextRequest) {
  sock_rec(S).http_noclose = 1;
  feed("GET /notes.txt HTTP/1.0\r\n\r\n");
  std::string got;
  // No close event ends this page, so a fixed number of steps is run; those after the end marker
  // must add nothing, or the exact comparison fails.
  for (int i = 0; i < 5; ++i) {
    sock_http_output();
    got += drain(TX);
  }
  EXPECT_FALSE(close_queued());
  EXPECT_EQ(got, "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\ntext" + std::string(end_of_output_str, 44));
  EXPECT_EQ(http_sock(S).output_phase, HTTP_PHASE_REQUEST);
  feed("GET /pic.png HTTP/1.0\r\n\r\n");
  EXPECT_EQ(http_sock(S).output_phase, HTTP_PHASE_REPLY);
}

TEST_F(Http, HelpersOnEdgeInput) {
  const uint8_t hex[] = "1fZ";
  EXPECT_EQ(p2_hstr_to_int(hex, 3), 0x1Fu);
  uint8_t out[8];
  const uint8_t enc[] = "a%2x%41%";
  // "%2x" is no valid escape and the last % has no digits, so both stay as they are; "%41" becomes
  // A.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), p2_urldec(enc, 8, out, 8)), "a%2xA%");
  const uint8_t json[] = "json";
  EXPECT_EQ(find_match(json, 4, "HTM,TXT,JS,JSON", 15, ','), 3) << "JS is a prefix of json";
  const uint8_t bad[] = "Mon, 1";
  EXPECT_EQ(p2_proc_http_if_modified_since(bad, 6), HTTP_COND_NONE);
}

TEST_F(Http, GarbageAndOversizedRequestsStaySafe) {
  // 3000 bytes without a line end are more than the five pages of rx (1280 bytes) hold, so feed()
  // returns only if the parser throws part of them away.
  feed(std::string(3000, 'A'));
  EXPECT_EQ(http_sock(S).output_phase, HTTP_PHASE_REQUEST);
  feed("\r\nGET /" + std::string(2000, 'a') + ".png?" + std::string(100, 'q') + " HTTP/1.0\r\n\r\n");
  // The path is cut at the window, before its extension: no dot, 404.html.
  EXPECT_EQ(reply(), "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\nmissing\n");
}

// Requests built from pieces of real ones, cut, doubled and filled with
// junk: each gets a reply that starts like one, or none, and the server
// still serves a page afterwards. Under AddressSanitizer any read outside
// the buffers fails the run.
TEST_F(Http, DamagedRequestsGetAReplyOrNothingAndTheServerStillServes) {
  const std::string pieces[] = {
      "GET ", "POST ", "HEAD ", "/", "/index.html", "/pic.png", "/%41%2", "/%%", "/a?b=c&d=%zz", "?", "/../../x",
      " HTTP/1.0", " HTTP/1.1", "\r\n", "\n", "\r", "Host: x", "Content-Length: 5", "Content-Length: 99999999999",
      "Content-Length: -3", "If-Modified-Since: ", "Sat, 19 Dec 2026 10:00:00 GMT", "Thursday, 99-Zzz-26 99:99:99",
      ":", std::string(1, '\0'), "\xff\xfe", "x=1&y=2", std::string(300, 'A'), std::string(1200, '/'), "~", "%00",
  };
  // The page output as the data-sent events run it, a bounded number of
  // times (a page with code stops for the application).
  const auto output = [] {
    std::string out;
    // Close events are not looked at here: the phase going back to request, a stop for page code
    // or 50 steps end the loop.
    for (int i = 0; i < 50 && http_sock(S).output_phase != HTTP_PHASE_REQUEST; ++i) {
      const uint8_t result = sock_http_output();
      out += drain(TX);
      if (result != HTTP_OUT_DONE) break;
    }
    (void)drain(VAR);
    return out;
  };
  std::mt19937 rng(1812);
  size_t replies = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string request;
    for (size_t n = 1 + rng() % 12; n-- > 0;) request += pieces[rng() % std::size(pieces)];
    if (rng() % 2 == 0) request += "\r\n\r\n";
    feed(request);
    const std::string reply = output();
    if (!reply.empty()) {
      ++replies;
      EXPECT_EQ(reply.rfind("HTTP/1.0 ", 0), 0u) << i << ": " << reply.substr(0, 40);
    }
    // A request cut off before its blank line leaves the parser waiting; without the reset the
    // next one would be read as its continuation.
    reset_socket();
  }
  EXPECT_GT(replies, 500u) << "most requests must get as far as a reply";
  feed("GET /pic.png HTTP/1.0\r\n\r\n");
  EXPECT_NE(output().find("PNGDATA"), std::string::npos);
}

}  // namespace
