/*
 * Holds waiting bytes in a ring given by a head and a size. The ring is allocated at the first
 * append and let go by clear(), which consume() calls once nothing is left. A sender looks at the
 * bytes through pieces() and then tells consume() how many were taken, so a short write loses
 * nothing.
 */
#include "platform/vsock/stream_backlog.h"

#include <algorithm>
#include <cstring>

namespace movik {

std::unique_ptr<uint8_t[]> SpareRings::take() {
  if (_rings.empty()) return std::make_unique_for_overwrite<uint8_t[]>(_capacity);
  std::unique_ptr<uint8_t[]> ring = std::move(_rings.back());
  _rings.pop_back();
  return ring;
}

void SpareRings::giveBack(std::unique_ptr<uint8_t[]> ring) {
  // The null check matters because clear() also passes on the empty pointer of a backlog without a
  // ring.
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
      // With capacity 10, head 7 and size 2 the tail is 9: one byte fits there, and the next round
      // goes on at 0.
      uint32_t tail = (_head + _size) % _capacity;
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
