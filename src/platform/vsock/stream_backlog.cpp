/*
 * Stores a stream's pending bytes in a ring taken at the first append and let go when the last
 * byte is consumed. A reader gets the bytes from pieces(), then passes the count taken to
 * consume(), which moves the head. Emptied rings go to the spares only when the capacities match.
 */
#include "platform/vsock/stream_backlog.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace movik {

void RingRelease::operator()(uint8_t* bytes) const {
  if (mappedBytes > 0) {
    ::munmap(bytes, mappedBytes);
  } else {
    delete[] bytes;
  }
}

RingBytes newRing(uint32_t capacity) {
  void* pages = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages != MAP_FAILED) return RingBytes(static_cast<uint8_t*>(pages), RingRelease{capacity});
  // No pages of its own: the allocator's, as any other buffer.
  return RingBytes(new uint8_t[capacity], RingRelease{});
}

RingBytes SpareRings::take() {
  if (_rings.empty()) return newRing(_capacity);
  RingBytes ring = std::move(_rings.back());
  _rings.pop_back();
  return ring;
}

void SpareRings::giveBack(RingBytes ring) {
  // A ring beyond the kept count is freed here, as the parameter goes out of scope.
  if (ring && _rings.size() < _kept) _rings.push_back(std::move(ring));
}

void StreamBacklog::append(const std::vector<iovec>& pieces) {
  if (!_ring) {
    _ring = _spares && _spares->capacity() == _capacity ? _spares->take() : newRing(_capacity);
  }
  for (const iovec& piece : pieces) {
    const uint8_t* from = static_cast<const uint8_t*>(piece.iov_base);
    // Room is read afresh for each piece, as the size grows; bytes that do not fit are left out.
    uint32_t left = static_cast<uint32_t>(std::min<uint64_t>(piece.iov_len, room()));
    while (left > 0) {
      uint32_t tail = (_head + _size) % _capacity;
      // With capacity 8, head 5 and size 1, four bytes go as two at offset 6, then two at offset
      // 0.
      uint32_t count = std::min(left, _capacity - tail);
      std::memcpy(_ring.get() + tail, from, count);
      from += count;
      left -= count;
      _size += count;
    }
  }
}

size_t StreamBacklog::pieces(iovec out[2]) const {
  if (_size == 0) return 0;
  uint32_t first = std::min(_size, _capacity - _head);
  out[0] = {_ring.get() + _head, first};
  out[1] = {_ring.get(), _size - first};
  return _size > first ? 2 : 1;
}

void StreamBacklog::consume(uint32_t count) {
  count = std::min(count, _size);
  _head = (_head + count) % _capacity;
  _size -= count;
  if (_size == 0) clear();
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
