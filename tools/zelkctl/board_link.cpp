// zelkctl's link to the virtual board's control socket.
#include "tools/zelkctl/board_link.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/virtual_board_socket.h"

namespace zelkctl {

std::vector<std::string> ask_board(const std::vector<std::string>& requests) {
  std::vector<std::string> replies;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return replies;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, zelk::board::CONTROL_SOCKET, sizeof addr.sun_path - 1);
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  for (const std::string& r : requests) out += r + "\n";
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size())) {
    std::string line;
    char buf[4096];
    ssize_t n;
    while (replies.size() < requests.size() && (n = ::read(fd, buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          line += buf[i];
          continue;
        }
        replies.push_back(line);
        line.clear();
      }
    }
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return replies;
}

}  // namespace zelkctl
