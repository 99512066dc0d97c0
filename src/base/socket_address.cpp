#include "base/socket_address.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cstring>

namespace movik {

bool fillAddress(sockaddr_un& address, std::string_view path) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= kSocketPathLimit || path.find('\0') != std::string_view::npos) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

void setCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace movik
