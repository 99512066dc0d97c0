// Local sockets for the tests of what carries a stream's bytes: socket
// pairs, feeding and draining them on threads of their own, what is left
// unread, and what the process said on standard error meanwhile.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/socket_io.h"
#include "platform/unique_fd.h"
#include "support/waiting.h"

namespace movik::test {

inline void makeSocketPair(UniqueFd& first, UniqueFd& second) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  first.reset(fds[0]);
  second.reset(fds[1]);
}

// Polls until the condition holds; false after a minute, so that a broken
// stream fails the test instead of hanging it. Not a timing assertion.
template <typename Condition>
bool eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Bytes waiting to be read on a socket.
inline int unread(int fd) {
  int count = 0;
  ioctl(fd, FIONREAD, &count);
  return count;
}

inline int openDescriptors() {
  int count = 0;
  DIR* folder = opendir("/proc/self/fd");
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(folder);
  return count;
}

// Fills the socket's way to its peer until it would block, without reading:
// the next write to it then blocks until the peer reads. Returns
// the bytes written.
inline uint64_t fillToBlocking(int fd) {
  static const std::string filler(4096, 'f');
  uint64_t total = 0;
  for (;;) {
    ssize_t n = send(fd, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return total;
    total += static_cast<uint64_t>(n);
  }
}

inline std::string randomBytes(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(length, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Reads a socket to its end on a thread of its own; a stream that falls
// silent without ending fails the test instead of holding finish() forever.
class Drain {
 public:
  explicit Drain(int fd) : _thread([this, fd] { run(fd); }) {}
  ~Drain() {
    if (_thread.joinable()) _thread.join();
  }
  // The bytes up to the end of the stream (or a read error, or silence).
  std::string finish() {
    if (_thread.joinable()) _thread.join();
    return _bytes;
  }

 private:
  void run(int fd) {
    char buffer[65536];
    for (;;) {
      if (!readableWithin(fd, "Drain")) return;
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      _bytes.append(buffer, static_cast<size_t>(n));
    }
  }
  std::string _bytes;
  std::thread _thread;
};

// Writes bytes to a socket in uneven pieces on a thread of its own.
class Feed {
 public:
  Feed(int fd, std::string bytes, bool shutdownAfter, uint32_t seed = 7)
      : _thread([=, this] { run(fd, bytes, shutdownAfter, seed); }) {}
  ~Feed() {
    if (_thread.joinable()) _thread.join();
  }
  bool finish() {
    if (_thread.joinable()) _thread.join();
    return _ok;
  }

 private:
  void run(int fd, const std::string& bytes, bool shutdownAfter, uint32_t seed) {
    std::mt19937 generator(seed);
    size_t at = 0;
    while (at < bytes.size() && _ok) {
      size_t piece = std::min<size_t>(bytes.size() - at, 1 + generator() % 200000);
      _ok = writeAll(fd, bytes.data() + at, piece);
      at += piece;
    }
    if (shutdownAfter) shutdown(fd, SHUT_WR);
  }
  bool _ok = true;
  std::thread _thread;
};

// Everything written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::fflush(stderr);
    _saved = dup(2);
    dup2(fds[1], 2);
    close(fds[1]);
    _reader = std::thread([this, fd = fds[0]] {
      char buffer[4096];
      for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> held(_lock);
        _text.append(buffer, static_cast<size_t>(n));
      }
      close(fd);
    });
  }
  ~StderrCapture() { finish(); }
  // Puts standard error back and returns what was written to it.
  std::string finish() {
    if (_saved >= 0) {
      std::fflush(stderr);
      dup2(_saved, 2);
      close(_saved);
      _saved = -1;
      _reader.join();
    }
    std::lock_guard<std::mutex> held(_lock);
    return _text;
  }

 private:
  int _saved = -1;
  std::mutex _lock;
  std::string _text;
  std::thread _reader;
};

}  // namespace movik::test
