// Bytes from the guest that the host end of one stream has not yet taken: a
// ring of fixed capacity, held only while it holds something, so that an
// idle stream costs nothing and a busy one no more than its capacity. A ring
// that empties goes to the spares, if the stream has any, for the next
// backlog to take: a host end slower than its guest makes a backlog again
// and again, and the memory need not be found anew each time.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace movik {

// A ring's bytes: whole pages of their own, given back to the system when
// the ring goes. From the allocator, a freed ring would stay in the device
// thread's arena (it raises its threshold for mapping blocks apart once such
// a block is freed), and a helper that served a burst of streams would go on
// holding their backlogs.
struct RingRelease {
  size_t mappedBytes = 0;  // none: the bytes came from the allocator
  void operator()(uint8_t* bytes) const;
};
using RingBytes = std::unique_ptr<uint8_t[], RingRelease>;

// Bytes for a ring of capacity, untouched until written (not cleared: only
// what is appended is ever read).
RingBytes newRing(uint32_t capacity);

// Emptied rings of one capacity, at most a few, kept for reuse.
class SpareRings {
 public:
  SpareRings(uint32_t capacity, size_t kept) : _capacity(capacity), _kept(kept) {}
  uint32_t capacity() const { return _capacity; }
  // A spare ring, or a new one.
  RingBytes take();
  void giveBack(RingBytes ring);
  size_t count() const { return _rings.size(); }

 private:
  uint32_t _capacity;
  size_t _kept;
  std::vector<RingBytes> _rings;
};

class StreamBacklog {
 public:
  explicit StreamBacklog(uint32_t capacity, SpareRings* spares = nullptr) : _capacity(capacity), _spares(spares) {}
  ~StreamBacklog() { clear(); }
  StreamBacklog(const StreamBacklog&) = delete;
  StreamBacklog& operator=(const StreamBacklog&) = delete;
  StreamBacklog(StreamBacklog&&) = default;

  uint32_t size() const { return _size; }
  bool empty() const { return _size == 0; }
  uint32_t room() const { return _capacity - _size; }

  // Appends the bytes of the pieces; the caller has checked room().
  void append(const std::vector<iovec>& pieces);

  // The bytes held, oldest first, as at most two pieces of the ring; the
  // count of pieces.
  size_t pieces(iovec out[2]) const;
  // The first count bytes were taken; the ring goes when it empties.
  void consume(uint32_t count);

  void clear();

 private:
  uint32_t _capacity;
  SpareRings* _spares;
  RingBytes _ring;
  uint32_t _head = 0;
  uint32_t _size = 0;
};

}  // namespace movik
