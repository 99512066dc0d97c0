// Host-side unix sockets for the port tests: a service that listens, a
// client that connects, and moving bytes through them.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "base/socket_address.h"
#include "platform/unique_fd.h"
#include "support/socket_harness.h"
#include "support/waiting.h"

namespace movik::test {

// A unix socket where a host service listens; accepts when asked.
class HostService {
 public:
  explicit HostService(const std::string& path, int backlog = 128)
      : _socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    fillAddress(address, path);
    if (::bind(_socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(_socket.get(), backlog) != 0) {
      _socket.reset();
    }
  }
  bool listening() const { return _socket.valid(); }
  int fd() const { return _socket.get(); }
  // Invalid when no connection came within the quiet limit.
  UniqueFd accept() {
    if (!readableWithin(_socket.get(), "HostService::accept")) return UniqueFd();
    return UniqueFd(::accept4(_socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  UniqueFd _socket;
};

// A client connected to the unix socket at path; invalid when the connect
// failed. Non-blocking when asked, so a full backlog does not wait.
inline UniqueFd connectClient(const std::string& path, bool nonBlocking = false) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
  sockaddr_un address{};
  fillAddress(address, path);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd.reset();
  return fd;
}

inline bool writeBytes(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until count bytes came, the stream ended or it fell silent.
inline std::string readBytes(int fd, size_t count) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < count) {
    if (!readableWithin(fd, "readBytes")) break;
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

// Bytes the guest program can write without blocking now, in blocks, until
// the helper has taken nothing more for a while.
inline uint64_t writeUntilHeldBack(int guest) {
  const std::string block(65536, 'b');
  uint64_t written = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - lastProgress < std::chrono::seconds(2)) {
    ssize_t n = ::send(guest, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<uint64_t>(n);
      lastProgress = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return written;
}

// True when the peer closed: the next read gives the end of the stream (or
// a reset) rather than data; false, with a failure, when the peer neither
// ends nor sends.
inline bool endsWithoutData(int fd) {
  if (!readableWithin(fd, "endsWithoutData")) return false;
  char byte;
  ssize_t n;
  do {
    n = ::read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

}  // namespace movik::test
