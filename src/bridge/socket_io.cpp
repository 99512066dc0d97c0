#include "bridge/socket_io.h"

#include <fcntl.h>
#include <poll.h>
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

bool writeAllParts(int fd, iovec* parts, size_t count) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = count;
  // Empty parts are stepped over before each write.
  auto skipDone = [&message] {
    while (message.msg_iovlen > 0 && message.msg_iov[0].iov_len == 0) {
      ++message.msg_iov;
      --message.msg_iovlen;
    }
  };
  skipDone();
  while (message.msg_iovlen > 0) {
    ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOTSOCK) {
      for (size_t i = 0; i < message.msg_iovlen; ++i) {
        if (!writeAll(fd, message.msg_iov[i].iov_base, message.msg_iov[i].iov_len)) return false;
      }
      return true;
    }
    if (n <= 0) return false;
    // Step past what went out, into the next part where one is done.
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
    skipDone();
  }
  return true;
}

bool writeAllTwo(int fd, const void* first, uint64_t firstLength, const void* second,
                 uint64_t secondLength) {
  if (firstLength == 0 && secondLength == 0) return true;
  iovec parts[2] = {{const_cast<void*>(first), firstLength}, {const_cast<void*>(second), secondLength}};
  return writeAllParts(fd, parts, 2);
}

ssize_t readWhenReady(int fd, void* data, size_t length) {
  for (;;) {
    ssize_t n = recv(fd, data, length, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == ENOTSOCK) {
      do {
        n = read(fd, data, length);
      } while (n < 0 && errno == EINTR);
      return n;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

}  // namespace movik
