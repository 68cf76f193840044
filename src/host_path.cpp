// Host paths under ZELK_ROOT.
#include "src/host_path.h"

#include <cstdlib>

namespace zelk {

std::string host_path(const char* absolute_path) {
  const char* root = std::getenv("ZELK_ROOT");
  if (root == nullptr || *root == '\0') return absolute_path;
  std::string path(root);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path + absolute_path;
}

}  // namespace zelk
