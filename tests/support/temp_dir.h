// A fresh directory under /tmp, removed with everything in it at the end of
// its scope.
#pragma once

#include <string>

namespace zelk::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A fresh TempDir that is the current directory for the life of the guard
// (the runtime's files "flash", "fd", ... are relative to it).
class TempCwd : public TempDir {
 public:
  TempCwd();
  ~TempCwd();

 private:
  std::string previous_;
};

// Writes `content` to `path` (replacing it); false on failure.
bool write_file(const std::string& path, const std::string& content);
// The whole file, or "" when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace zelk::test
