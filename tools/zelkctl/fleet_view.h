// Many devices at once: a job per device run on a bounded number of
// threads, and one progress line per device.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zelkctl {

// Runs job(0) ... job(count - 1), at most `width` of them at a time.
void run_parallel(size_t count, size_t width, const std::function<void(size_t)>& job);

// One line per device. On a terminal that has room for them all, the lines
// are drawn together and redrawn in place as they change (each cut at the
// terminal's width, so that none wraps); elsewhere (a pipe, a file, a short
// terminal) each device's line is printed once, when it is final.
class ProgressLines {
 public:
  // `names` head the lines, `texts` are what they say first; `out` is where
  // they go (stderr). Quiet: nothing is printed.
  ProgressLines(std::vector<std::string> names, std::vector<std::string> texts, FILE* out, bool quiet);
  ~ProgressLines();
  ProgressLines(const ProgressLines&) = delete;
  ProgressLines& operator=(const ProgressLines&) = delete;

  void update(size_t i, const std::string& text);
  void finish(size_t i, const std::string& text);

 private:
  void draw_locked();
  bool due_locked();

  std::vector<std::string> names_, texts_;
  FILE* out_;
  bool quiet_;
  size_t columns_ = 0;  // the terminal's width; 0: not drawn in place
  size_t width_ = 0;    // of the longest name
  bool drawn_ = false;
  long long last_draw_us_ = 0;
  std::mutex mutex_;
};

}  // namespace zelkctl
