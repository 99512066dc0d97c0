#include "stream_pattern.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace movik::bench {
namespace {

constexpr size_t kPatternSize = (4 << 20) + 1;
constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;

uint64_t rotl(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

}  // namespace

const std::vector<uint8_t>& pattern() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> out(kPatternSize);
    std::mt19937_64 generator(2026);
    for (auto& byte : out) byte = static_cast<uint8_t>(generator());
    return out;
  }();
  return bytes;
}

void StreamHash::add(const uint8_t* data, size_t length) {
  _total += length;
  if (_fill > 0) {
    size_t take = std::min(length, sizeof _pending - _fill);
    std::memcpy(_pending + _fill, data, take);
    _fill += take;
    data += take;
    length -= take;
    if (_fill < sizeof _pending) return;
    block(_pending);
    _fill = 0;
  }
  while (length >= 32) {
    block(data);
    data += 32;
    length -= 32;
  }
  std::memcpy(_pending, data, length);
  _fill = length;
}

uint64_t StreamHash::digest() const {
  uint64_t h = _total;
  for (uint64_t lane : _lanes) h = rotl(h ^ lane, 27) * kPrime1;
  for (size_t i = 0; i < _fill; ++i) h = (h ^ _pending[i]) * kPrime2;
  return h;
}

void StreamHash::block(const uint8_t* data) {
  for (int i = 0; i < 4; ++i) {
    uint64_t word;
    std::memcpy(&word, data + 8 * i, 8);
    _lanes[i] = rotl(_lanes[i] + word * kPrime2, 31) * kPrime1;
  }
}

bool sendPattern(uint64_t total, uint64_t pieceSize, const std::function<bool(const uint8_t*, uint64_t)>& send) {
  const auto& bytes = pattern();
  uint64_t at = 0;
  while (at < total) {
    uint64_t offset = at % kPatternSize;
    uint64_t piece = std::min<uint64_t>({total - at, pieceSize, kPatternSize - offset});
    if (!send(bytes.data() + offset, piece)) return false;
    at += piece;
  }
  return true;
}

uint64_t expectedHash(uint64_t total) {
  StreamHash hash;
  sendPattern(total, 1 << 20, [&](const uint8_t* data, uint64_t length) {
    hash.add(data, length);
    return true;
  });
  return hash.digest();
}

// Whether bytes, at stream position at, are the pattern's.
bool matchesPattern(uint64_t at, const uint8_t* bytes, uint64_t length) {
  const std::vector<uint8_t>& p = pattern();
  while (length > 0) {
    uint64_t offset = at % p.size();
    uint64_t piece = std::min<uint64_t>(length, p.size() - offset);
    if (std::memcmp(bytes, p.data() + offset, piece) != 0) return false;
    at += piece;
    bytes += piece;
    length -= piece;
  }
  return true;
}

}  // namespace movik::bench
