#include "bridge/socket_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "base/socket_address.h"

namespace movik {
namespace {

// One write of at most length bytes. Sockets are written with MSG_NOSIGNAL so
// that no write raises SIGPIPE even where nothing ignores the signal; other
// descriptors (ENOTSOCK) fall back to a plain write.
ssize_t writeSome(int fd, const unsigned char* data, uint64_t length, bool& socket) {
  if (socket) {
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n >= 0 || errno != ENOTSOCK) return n;
    socket = false;
  }
  return write(fd, data, length);
}

}  // namespace

void prepareSocket(int fd) { setCloseOnExec(fd); }

void setBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

bool writeAll(int fd, const void* data, uint64_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  bool socket = true;
  uint64_t written = 0;
  while (written < length) {
    ssize_t n = writeSome(fd, bytes + written, length - written, socket);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<uint64_t>(n);
  }
  return true;
}

bool writeAllTwo(int fd, const void* first, uint64_t firstLength, const void* second,
                 uint64_t secondLength) {
  iovec parts[2] = {{const_cast<void*>(first), firstLength}, {const_cast<void*>(second), secondLength}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  while (message.msg_iovlen > 0 && message.msg_iov[0].iov_len > 0) {
    ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOTSOCK) {
      return writeAll(fd, message.msg_iov[0].iov_base, message.msg_iov[0].iov_len) &&
             (message.msg_iovlen < 2 || writeAll(fd, message.msg_iov[1].iov_base, message.msg_iov[1].iov_len));
    }
    if (n <= 0) return false;
    // Step past what went out, into the second part if the first is done.
    auto done = static_cast<uint64_t>(n);
    while (message.msg_iovlen > 0 && done >= message.msg_iov[0].iov_len) {
      done -= message.msg_iov[0].iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov[0].iov_base = static_cast<uint8_t*>(message.msg_iov[0].iov_base) + done;
      message.msg_iov[0].iov_len -= done;
    }
  }
  return true;
}

}  // namespace movik
