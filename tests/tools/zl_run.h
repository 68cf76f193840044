// Compiles a Zelk language program, loads it and runs it on the VM thread
// in-process: the start-up code at once, then the events a test queues.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "tools/zlang/zlang.h"

namespace zelk::test {

struct ZlRun {
  explicit ZlRun(const std::string& source, zlang::Options options = {});
  bool ok() const { return result.ok() && loaded; }
  // Queues the records and lets the VM thread handle them all.
  void handle(std::initializer_list<std::vector<uint8_t>> records);
  // A global's value, widened by its type (signed types sign-extended).
  int64_t value(const std::string& global) const;
  // A global string's text.
  std::string text(const std::string& global) const;
  uint32_t address(const std::string& global) const;

  zlang::Result result;
  bool loaded = false;
};

}  // namespace zelk::test
