// The bytes every benchmark here moves, and the hash that checks them on
// arrival: a repeated pseudo-random pattern of an odd size, so that no two
// consecutive copies line up with any buffer, and a position-sensitive hash
// that gives the same digest whatever pieces the stream arrives in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace movik::bench {

const std::vector<uint8_t>& pattern();

// Four independent lanes over 32-byte blocks: fast enough not to be what any
// measurement here waits for.
class StreamHash {
 public:
  void add(const uint8_t* data, size_t length);
  uint64_t digest() const;
  uint64_t total() const { return _total; }

 private:
  void block(const uint8_t* data);
  uint64_t _lanes[4] = {1, 2, 3, 4};
  uint8_t _pending[32] = {};
  size_t _fill = 0;
  uint64_t _total = 0;
};

// Calls send with consecutive slices of the repeated pattern, at most
// pieceSize each and total bytes in all; false as soon as send fails.
bool sendPattern(uint64_t total, uint64_t pieceSize, const std::function<bool(const uint8_t*, uint64_t)>& send);

// Whether bytes, at stream position at, are the repeated pattern's.
bool matchesPattern(uint64_t at, const uint8_t* bytes, uint64_t length);

// The digest of the first total bytes of the repeated pattern.
uint64_t expectedHash(uint64_t total);

}  // namespace movik::bench
