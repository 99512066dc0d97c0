// Sole owner of one file descriptor: closes it once, when released.
#pragma once

#include <unistd.h>

#include <utility>

namespace movik {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : _fd(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : _fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return _fd; }
  bool valid() const { return _fd >= 0; }
  explicit operator bool() const { return valid(); }

  int release() { return std::exchange(_fd, -1); }
  void reset(int fd = -1) {
    int old = std::exchange(_fd, fd);
    if (old >= 0) ::close(old);
  }

 private:
  int _fd = -1;
};

}  // namespace movik
