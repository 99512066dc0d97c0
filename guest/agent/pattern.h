// The byte pattern and the hash that the test guest's agent and the host's
// tests agree on, so that a transfer of any size can be checked at both ends
// without keeping a copy of it. Header-only: the agent is built on its own.
//
// Both work a 64-bit word at a time: the guest runs them under emulation,
// where a loop per byte would cap every transfer well below what the
// devices under test can move.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace movik::agent {

static_assert(std::endian::native == std::endian::little, "the pattern's words are little-endian");

// Bytes of a stream seeded by one number: xorshift64* words, little-endian.
// Any stretch can be made from its offset alone.
class Pattern {
 public:
  explicit Pattern(uint64_t seed) : _seed(seed) {}

  // Writes the bytes of the stream from offset on into out.
  void fill(uint64_t offset, unsigned char* out, size_t length) const {
    size_t i = 0;
    for (; i < length && (offset + i) % 8 != 0; ++i) out[i] = byteAt(offset + i);
    for (; i + 8 <= length; i += 8) {
      uint64_t word = wordAt((offset + i) / 8);
      std::memcpy(out + i, &word, 8);
    }
    for (; i < length; ++i) out[i] = byteAt(offset + i);
  }

 private:
  unsigned char byteAt(uint64_t at) const { return static_cast<unsigned char>(wordAt(at / 8) >> (8 * (at % 8))); }

  uint64_t wordAt(uint64_t index) const {
    uint64_t x = (_seed + 1) * 0x9E3779B97F4A7C15ull + index * 0xD1B54A32D192ED03ull;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return x * 0x2545F4914F6CDD1Dull;
  }

  uint64_t _seed;
};

// A 64-bit hash of a byte stream fed in pieces of any size: each
// little-endian word of the stream is mixed into the state in turn, then
// the zero-padded last part word and the length. Not for adversaries: it
// catches lost, changed, repeated and reordered bytes.
class Hash {
 public:
  void add(const unsigned char* data, size_t length) {
    _length += length;
    while (length > 0 && _partBytes > 0) {
      takeByte(*data++);
      --length;
    }
    for (; length >= 8; data += 8, length -= 8) {
      uint64_t word;
      std::memcpy(&word, data, 8);
      _value = mix(_value, word);
    }
    while (length-- > 0) takeByte(*data++);
  }

  uint64_t value() const {
    uint64_t value = _partBytes > 0 ? mix(_value, _part) : _value;
    return mix(value, _length);
  }

 private:
  static uint64_t mix(uint64_t state, uint64_t word) {
    uint64_t x = (state ^ word) * 0x9E3779B97F4A7C15ull;
    return x ^ (x >> 29);
  }

  void takeByte(unsigned char byte) {
    _part |= uint64_t{byte} << (8 * _partBytes);
    if (++_partBytes == 8) {
      _value = mix(_value, _part);
      _part = 0;
      _partBytes = 0;
    }
  }

  uint64_t _value = 0xCBF29CE484222325ull;
  uint64_t _part = 0;
  unsigned _partBytes = 0;
  uint64_t _length = 0;
};

}  // namespace movik::agent
