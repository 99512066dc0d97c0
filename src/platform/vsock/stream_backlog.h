// Bytes from the guest that the host end of one stream has not yet taken: a
// ring of fixed capacity, allocated only while it holds something, so that
// an idle stream costs nothing and a busy one no more than its capacity.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace movik {

class StreamBacklog {
 public:
  explicit StreamBacklog(uint32_t capacity) : _capacity(capacity) {}

  uint32_t size() const { return _size; }
  bool empty() const { return _size == 0; }
  uint32_t room() const { return _capacity - _size; }

  // Appends the bytes of the pieces; the caller has checked room().
  void append(const std::vector<iovec>& pieces);

  // Writes as much as the socket takes without blocking; the count written,
  // or -1 with errno when the socket failed.
  int64_t writeTo(int fd);

  void clear();

 private:
  uint32_t _capacity;
  std::unique_ptr<uint8_t[]> _ring;
  uint32_t _head = 0;
  uint32_t _size = 0;
};

}  // namespace movik
