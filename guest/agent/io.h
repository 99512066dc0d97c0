// Descriptor ownership and whole reads and writes for the agent. The agent is
// built on its own, statically, so it carries these few lines itself.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>

namespace movik::agent {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : _fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : _fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return _fd; }
  bool valid() const { return _fd >= 0; }
  int release() { return std::exchange(_fd, -1); }
  void reset(int fd = -1);

 private:
  int _fd = -1;
};

// One write, without SIGPIPE on sockets: the count, or -1 with errno set.
ssize_t writeSome(int fd, const void* data, size_t length);

// Writes every byte, retrying after interruptions and short writes.
bool writeAll(int fd, const void* data, size_t length);

// Reads up to length bytes once, retrying after interruptions: the count,
// 0 at the end of the stream, or -1 with errno set.
ssize_t readSome(int fd, void* data, size_t length);

// The text of errno, for replies and console lines.
std::string errnoText();

}  // namespace movik::agent
