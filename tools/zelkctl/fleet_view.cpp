// zelkctl on many devices at once: bounded parallel jobs and a progress line each.
#include "tools/zelkctl/fleet_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace zelkctl {

namespace {

constexpr long long REDRAW_US = 100000;  // a terminal is redrawn at most ten times a second

long long now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The width of the terminal on `out` when `count` lines fit it with a line
// to spare, else 0.
size_t terminal_columns(FILE* out, size_t count) {
  winsize w{};
  if (!isatty(fileno(out)) || ::ioctl(fileno(out), TIOCGWINSZ, &w) != 0 || w.ws_row <= count) return 0;
  return w.ws_col;
}

}  // namespace

void run_parallel(size_t count, size_t width, const std::function<void(size_t)>& job) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < std::min(count, std::max<size_t>(width, 1)); ++t)
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < count;) job(i);
    });
  for (std::thread& t : threads) t.join();
}

ProgressLines::ProgressLines(std::vector<std::string> names, std::vector<std::string> texts, FILE* out, bool quiet)
    : names_(std::move(names)), texts_(std::move(texts)), out_(out), quiet_(quiet),
      columns_(quiet ? 0 : terminal_columns(out, names_.size())) {
  texts_.resize(names_.size());
  for (const std::string& n : names_) width_ = std::max(width_, n.size());
  std::lock_guard<std::mutex> lock(mutex_);
  if (columns_ != 0) draw_locked();
}

ProgressLines::~ProgressLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (columns_ != 0) draw_locked();
}

bool ProgressLines::due_locked() {
  const long long now = now_us();
  if (now - last_draw_us_ < REDRAW_US) return false;
  last_draw_us_ = now;
  return true;
}

void ProgressLines::draw_locked() {
  if (drawn_) std::fprintf(out_, "\x1b[%zuA", names_.size());
  for (size_t i = 0; i < names_.size(); ++i) {
    std::string line = names_[i] + std::string(width_ - names_[i].size() + 2, ' ') + texts_[i];
    if (line.size() >= columns_) line.resize(columns_ - 1);
    std::fprintf(out_, "\r%s\x1b[K\n", line.c_str());
  }
  std::fflush(out_);
  drawn_ = true;
}

void ProgressLines::update(size_t i, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  texts_[i] = text;
  if (columns_ != 0 && due_locked()) draw_locked();
}

void ProgressLines::finish(size_t i, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  texts_[i] = text;
  if (columns_ != 0) {
    if (due_locked()) draw_locked();
  } else if (!quiet_) {
    std::fprintf(out_, "%-*s  %s\n", static_cast<int>(width_), names_[i].c_str(), text.c_str());
    std::fflush(out_);
  }
}

}  // namespace zelkctl
