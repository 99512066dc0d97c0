// The byte pattern and the hash that the test guest's agent and the host's
// tests agree on, so that a transfer of any size can be checked at both ends
// without keeping a copy of it. Header-only: the agent is built on its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace movik::agent {

// Bytes of a stream seeded by one number: xorshift64* words, little-endian.
// Any stretch can be made from its offset alone.
class Pattern {
 public:
  explicit Pattern(uint64_t seed) : _seed(seed) {}

  // Writes the bytes of the stream from offset on into out.
  void fill(uint64_t offset, unsigned char* out, size_t length) const {
    for (size_t i = 0; i < length; ++i) {
      uint64_t at = offset + i;
      if (i == 0 || at % 8 == 0) _word = wordAt(at / 8);
      out[i] = static_cast<unsigned char>(_word >> (8 * (at % 8)));
    }
  }

 private:
  uint64_t wordAt(uint64_t index) const {
    uint64_t x = (_seed + 1) * 0x9E3779B97F4A7C15ull + index * 0xD1B54A32D192ED03ull;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return x * 0x2545F4914F6CDD1Dull;
  }

  uint64_t _seed;
  mutable uint64_t _word = 0;
};

// FNV-1a, 64 bits, fed in pieces.
class Hash {
 public:
  void add(const unsigned char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
      _value ^= data[i];
      _value *= 0x100000001B3ull;
    }
  }
  uint64_t value() const { return _value; }

 private:
  uint64_t _value = 0xCBF29CE484222325ull;
};

}  // namespace movik::agent
