// zelkctl board serve: the web page of a running virtual board.
#include "tools/zelkctl/panel.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "src/virtual_board_socket.h"
#include "tools/zelkctl/board_link.h"

namespace zelkctl {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto POLL_PERIOD = 50ms;
constexpr int IDENTITY_EVERY = 20;      // polls: the address may change as the application sets it
constexpr size_t TRAFFIC_BACKLOG = 1000;  // entries a new page is sent first
constexpr auto EVENT_KEEPALIVE = 10s;
// What the page may ask the board to do: its inputs only.
constexpr const char* PAGE_REQUESTS[] = {"button", "key", "keycode", "set"};

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> w;
  std::istringstream in(text);
  for (std::string word; in >> word;) w.push_back(word);
  return w;
}

// A decimal number, 0 for anything else (the replies come from another
// process: a word it does not have is no reason to stop).
uint64_t number(const std::string& text) {
  uint64_t v = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
  return error == std::errc() && end == text.data() + text.size() ? v : 0;
}

// "ok a=1 b=2" to {a: 1, b: 2}.
std::map<std::string, std::string> fields_of(const std::string& reply) {
  std::map<std::string, std::string> f;
  for (const std::string& w : words_of(reply)) {
    const size_t eq = w.find('=');
    if (eq != std::string::npos) f[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return f;
}

json numbers_of(const std::string& list) {
  json out = json::array();
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(number(item));
  }
  return out;
}

json lines_of(const std::string& reply) {
  json out = json::array();
  for (const auto& [n, value] : fields_of(reply)) {
    const size_t colon = value.find(':');
    if (colon == std::string::npos) continue;
    out.push_back({{"n", number(n)}, {"dir", value.substr(0, colon)}, {"level", number(value.substr(colon + 1))}});
  }
  std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return a["n"] < b["n"]; });
  return out;
}

json keypad_of(const std::string& reply) {
  auto f = fields_of(reply);
  return {{"mode", f["mode"]},
          {"enabled", f["enabled"] == "1"},
          {"scan", numbers_of(f["scan"])},
          {"return", numbers_of(f["return"])},
          {"idle", number(f["idle"])}};
}

json identity_of(const std::string& reply) {
  auto f = fields_of(reply);
  const size_t at = reply.find(" project=");
  return {{"mac", f["mac"]}, {"ip", f["ip"]}, {"project", at == std::string::npos ? "" : reply.substr(at + 9)}};
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Polls the board, keeps the latest state, picture and traffic, and tells
// the pages' event streams when something changed.
class Watcher {
 public:
  explicit Watcher(std::string shot_path) : shot_path_(std::move(shot_path)) {}

  void run() {
    for (int round = 0;; ++round) {
      poll(round % IDENTITY_EVERY == 0 || !has_identity_);
      std::unique_lock<std::mutex> lock(mutex_);
      poll_wake_.wait_for(lock, POLL_PERIOD, [this] { return poll_now_ || stopping_; });
      poll_now_ = false;
      if (stopping_) return;
    }
  }

  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    poll_wake_.notify_all();
    changed_.notify_all();
  }

  // After an input: look again now rather than at the next period.
  void poll_soon() {
    std::lock_guard<std::mutex> lock(mutex_);
    poll_now_ = true;
    poll_wake_.notify_all();
  }

  std::string state_text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dump(state_);
  }

  std::string picture() {
    std::lock_guard<std::mutex> lock(mutex_);
    return png_;
  }

  // What one page's event stream has been sent so far.
  struct Cursor {
    uint64_t version = 0;
    uint64_t traffic = 0;
  };

  // Waits for news after `cursor` and returns it as server-sent events
  // (a comment when there is none in a while); "" once stopping.
  std::string next_events(Cursor& cursor) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, EVENT_KEEPALIVE, [&] {
      return stopping_ || version_ != cursor.version || (!traffic_.empty() && traffic_.back().at("seq") > cursor.traffic);
    });
    if (stopping_) return "";
    std::string out;
    if (version_ != cursor.version) {
      out += "event: state\ndata: " + dump(state_) + "\n\n";
      cursor.version = version_;
    }
    json fresh = json::array();
    for (const json& e : traffic_) {
      if (e.at("seq") > cursor.traffic) fresh.push_back(e);
    }
    if (!fresh.empty()) {
      out += "event: traffic\ndata: " + dump(fresh) + "\n\n";
      cursor.traffic = fresh.back().at("seq");
    }
    return out.empty() ? ": idle\n\n" : out;
  }

 private:
  void poll(bool with_identity) {
    std::vector<std::string> requests = {"leds", "buzzer", "lines", "keypad", "screen",
                                         "traffic " + std::to_string(traffic_from_)};
    if (with_identity) requests.emplace_back("identity");
    const std::vector<std::string> replies = ask_board(requests);
    const bool connected = replies.size() == requests.size();
    json next;
    std::string picture;
    bool new_picture = false;
    json entries = json::array();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      next = state_;
    }
    next["connected"] = connected;
    if (connected) {
      auto leds = fields_of(replies[0]);
      next["leds"] = {{"red", leds["red"]}, {"green", leds["green"]}};
      const std::vector<std::string> buzzer = words_of(replies[1]);
      next["buzzer"] = {{"on", buzzer.size() > 1 && buzzer[1] == "on"},
                        {"beeps", number(fields_of(replies[1])["beeps"])}};
      next["lines"] = lines_of(replies[2]);
      next["keypad"] = keypad_of(replies[3]);
      if (with_identity) next["identity"] = identity_of(replies[6]);
      has_identity_ = has_identity_ || with_identity;
      new_picture = take_picture(replies[4], &next, &picture);
      entries = take_traffic(replies[5]);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (new_picture) png_ = picture;
    for (json& e : entries) {
      e["seq"] = ++traffic_seq_;
      traffic_.push_back(e);
      if (traffic_.size() > TRAFFIC_BACKLOG) traffic_.pop_front();
    }
    const bool changed = next != state_;
    if (changed) {
      state_ = next;
      ++version_;
    }
    if (changed || !entries.empty()) changed_.notify_all();
  }

  // A new picture when the digest moved on: the runtime writes it as a file
  // that is read and removed at once.
  bool take_picture(const std::string& reply, json* state, std::string* png) {
    const std::vector<std::string> w = words_of(reply);
    const std::string digest = fields_of(reply)["digest"];
    if (w.size() < 3 || digest.empty() || digest == digest_) return false;
    const std::vector<std::string> wrote = ask_board({"screen " + shot_path_});
    if (wrote.empty() || !wrote[0].starts_with("ok")) return false;
    *png = read_whole(shot_path_);
    ::unlink(shot_path_.c_str());
    if (png->empty()) return false;
    digest_ = digest;
    unsigned width = 0, height = 0;
    std::sscanf(w[1].c_str(), "%ux%u", &width, &height);
    (*state)["screen"] = {{"width", width}, {"height", height}, {"version", ++picture_version_}};
    return true;
  }

  json take_traffic(const std::string& reply) {
    json entries = json::array();
    auto f = fields_of(reply);
    if (f["next"].empty()) return entries;
    const uint64_t next = number(f["next"]);
    // A lower number than asked: the runtime has started again.
    traffic_from_ = next < traffic_from_ ? 1 : next;
    // "print=HEX", "rxN=HEX", "txN=HEX".
    for (const std::string& w : words_of(reply)) {
      const size_t eq = w.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = w.substr(0, eq), hex = w.substr(eq + 1);
      if (name == "print") {
        entries.push_back({{"kind", name}, {"hex", hex}});
      } else if (name.size() > 2 && (name.starts_with("rx") || name.starts_with("tx"))) {
        entries.push_back({{"kind", name.substr(0, 2)}, {"port", number(name.substr(2))}, {"hex", hex}});
      }
    }
    return entries;
  }

  const std::string shot_path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable poll_wake_;
  bool has_identity_ = false;  // the watcher's own
  bool poll_now_ = false;
  bool stopping_ = false;
  json state_ = {{"connected", false}};
  uint64_t version_ = 1;
  std::string png_;
  std::string digest_;
  uint64_t picture_version_ = 0;
  uint64_t traffic_from_ = 1;
  uint64_t traffic_seq_ = 0;
  std::deque<json> traffic_;
};

bool is_loopback_name(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// "HOST:PORT", "[V6]:PORT" or "PORT".
bool parse_listen(const std::string& text, std::string* host, int* port) {
  const size_t colon = text.rfind(':');
  std::string p = colon == std::string::npos ? text : text.substr(colon + 1);
  *host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  if (host->empty() || p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  *port = std::stoi(p);
  return *port <= 65535;
}

// The name a request was sent to, without its port.
std::string host_of(const httplib::Request& req) {
  const std::string h = req.get_header_value("Host");
  if (h.starts_with("[")) return h.substr(1, h.find(']') - 1);
  return h.substr(0, h.find(':'));
}

void add_routes(httplib::Server& server, Watcher& watcher, bool loopback) {
  // A page elsewhere on the web reaching a loopback listener through a name
  // of its own (DNS rebinding) is turned away.
  server.set_pre_routing_handler([loopback](const httplib::Request& req, httplib::Response& res) {
    if (!loopback || is_loopback_name(host_of(req))) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content("not a loopback name\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(PANEL_PAGE, "text/html; charset=utf-8");
  });
  server.Get("/state", [&watcher](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(watcher.state_text(), "application/json");
  });
  server.Get("/screen.png", [&watcher](const httplib::Request&, httplib::Response& res) {
    const std::string png = watcher.picture();
    res.set_header("Cache-Control", "no-store");
    if (png.empty()) {
      res.status = 404;
      return;
    }
    res.set_content(png, "image/png");
  });
  server.Get("/events", [&watcher](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    auto cursor = std::make_shared<Watcher::Cursor>();
    res.set_chunked_content_provider("text/event-stream", [&watcher, cursor](size_t, httplib::DataSink& sink) {
      const std::string events = watcher.next_events(*cursor);
      if (events.empty()) {
        sink.done();
        return true;
      }
      return sink.write(events.data(), events.size());
    });
  });
  // The header is one a cross-site form cannot send, so only the page
  // itself (or a tool that means it) drives the inputs.
  server.Post("/board", [&watcher](const httplib::Request& req, httplib::Response& res) {
    const std::vector<std::string> w = words_of(req.body);
    const bool allowed = !w.empty() && std::find(std::begin(PAGE_REQUESTS), std::end(PAGE_REQUESTS), w[0]) !=
                                           std::end(PAGE_REQUESTS);
    if (!req.has_header("X-Zelk-Panel") || !allowed || req.body.find('\n') != std::string::npos) {
      res.status = 403;
      res.set_content("the panel drives the button, keys and input lines only\n", "text/plain");
      return;
    }
    const std::vector<std::string> reply = ask_board({req.body});
    watcher.poll_soon();
    res.status = reply.empty() ? 502 : (reply[0].starts_with("ok") ? 200 : 400);
    res.set_content((reply.empty() ? "error: the runtime does not answer" : reply[0]) + "\n", "text/plain");
  });
}

std::string absolute_dir() {
  char cwd[4096];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
}

}  // namespace

int serve_panel(const std::string& dir, const std::string& listen) {
  std::string host;
  int port = 0;
  if (!parse_listen(listen, &host, &port)) {
    std::fprintf(stderr, "zelkctl: board serve: bad --listen '%s' (HOST:PORT)\n", listen.c_str());
    return 2;
  }
  if (::chdir(dir.c_str()) != 0) {
    std::fprintf(stderr, "zelkctl: %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  // Stopped by SIGINT or SIGTERM, taken by a thread of its own; every
  // thread started from here inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // The runtime writes pictures beside its control socket.
  Watcher watcher(absolute_dir() + "/.zelk-panel-" + std::to_string(::getpid()) + ".png");
  httplib::Server server;
  add_routes(server, watcher, is_loopback_name(host));
  const int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "zelkctl: board serve: cannot listen on %s: %s\n", listen.c_str(), std::strerror(errno));
    return 1;
  }
  std::thread watching([&watcher] { watcher.run(); });
  std::thread stopping([&] {
    int sig;
    sigwait(&stop_signals, &sig);
    watcher.stop();
    server.stop();
  });
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::printf("zelkctl: the panel of %s/%s is at http://%s:%d/\n", dir.c_str(), zelk::board::CONTROL_SOCKET,
              shown.c_str(), bound);
  std::fflush(stdout);
  server.listen_after_bind();
  watcher.stop();
  watching.join();
  // The signal thread ends with the process when the server stopped on
  // its own.
  stopping.detach();
  return 0;
}

}  // namespace zelkctl
