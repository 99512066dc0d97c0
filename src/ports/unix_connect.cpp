#include "ports/unix_connect.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

#include "base/socket_address.h"

namespace movik {

bool connectUnixSocket(int fd, std::string_view path) {
  sockaddr_un address{};
  if (!fillAddress(address, path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINTR) return false;
  // An interrupted connect goes on in the background; its outcome is read
  // once the socket is writable.
  pollfd waiting{fd, POLLOUT, 0};
  while (::poll(&waiting, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  if (error == 0) return true;
  errno = error;
  return false;
}

}  // namespace movik
