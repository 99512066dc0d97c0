#include "platform/vsock/stream_backlog.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace movik {

std::unique_ptr<uint8_t[]> SpareRings::take() {
  if (_rings.empty()) return std::make_unique_for_overwrite<uint8_t[]>(_capacity);
  std::unique_ptr<uint8_t[]> ring = std::move(_rings.back());
  _rings.pop_back();
  return ring;
}

void SpareRings::giveBack(std::unique_ptr<uint8_t[]> ring) {
  if (ring && _rings.size() < _kept) _rings.push_back(std::move(ring));
}

void StreamBacklog::append(const std::vector<iovec>& pieces) {
  if (!_ring) {
    _ring = _spares && _spares->capacity() == _capacity ? _spares->take()
                                                        : std::make_unique_for_overwrite<uint8_t[]>(_capacity);
  }
  for (const iovec& piece : pieces) {
    const uint8_t* from = static_cast<const uint8_t*>(piece.iov_base);
    uint32_t left = static_cast<uint32_t>(std::min<uint64_t>(piece.iov_len, room()));
    while (left > 0) {
      uint32_t tail = (_head + _size) % _capacity;
      uint32_t count = std::min(left, _capacity - tail);
      std::memcpy(_ring.get() + tail, from, count);
      from += count;
      left -= count;
      _size += count;
    }
  }
}

int64_t StreamBacklog::writeTo(int fd) {
  int64_t total = 0;
  while (_size > 0) {
    uint32_t first = std::min(_size, _capacity - _head);
    iovec pieces[2] = {{_ring.get() + _head, first}, {_ring.get(), _size - first}};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = _size > first ? 2 : 1;
    ssize_t n = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) return -1;
    _head = (_head + static_cast<uint32_t>(n)) % _capacity;
    _size -= static_cast<uint32_t>(n);
    total += n;
  }
  if (_size == 0) clear();
  return total;
}

void StreamBacklog::clear() {
  if (_spares && _spares->capacity() == _capacity) {
    _spares->giveBack(std::move(_ring));
  }
  _ring.reset();
  _head = 0;
  _size = 0;
}

}  // namespace movik
