#include "io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace movik::agent {

void Fd::reset(int fd) {
  int old = std::exchange(_fd, fd);
  if (old >= 0) ::close(old);
}

ssize_t writeSome(int fd, const void* data, size_t length) {
  // A peer that has gone must be an error to handle, never a signal.
  ssize_t written = ::send(fd, data, length, MSG_NOSIGNAL);
  if (written < 0 && errno == ENOTSOCK) written = ::write(fd, data, length);
  return written;
}

bool writeAll(int fd, const void* data, size_t length) {
  auto* bytes = static_cast<const unsigned char*>(data);
  while (length > 0) {
    ssize_t written = writeSome(fd, bytes, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

ssize_t readSome(int fd, void* data, size_t length) {
  for (;;) {
    ssize_t got = ::read(fd, data, length);
    if (got >= 0 || errno != EINTR) return got;
  }
}

std::string errnoText() { return std::strerror(errno); }

}  // namespace movik::agent
