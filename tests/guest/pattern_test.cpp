// The pattern and the hash both ends check transfers with: any split of a
// stream gives the same bytes and the same hash, and the faults a transfer
// can have change the hash.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "pattern.h"

namespace movik::agent {
namespace {

using Bytes = std::vector<unsigned char>;

// Pattern is built afresh from the seed on each call, so a piece at an offset depends on no bytes
// drawn before it.
Bytes patternBytes(uint64_t seed, uint64_t offset, size_t length) {
  Bytes bytes(length);
  Pattern(seed).fill(offset, bytes.data(), length);
  return bytes;
}

uint64_t hashOf(const Bytes& bytes) {
  Hash hash;
  hash.add(bytes.data(), bytes.size());
  return hash.value();
}

TEST(Pattern, AnyStretchMatchesTheWholeStream) {
  const Bytes whole = patternBytes(7, 0, 4099);
  std::mt19937 random(1);
  for (int round = 0; round < 500; ++round) {
    size_t offset = random() % whole.size();
    // The + 1 lets a piece reach the last byte, and the length may be 0: at offset 4098 of 4099 it
    // is 0 or 1. The generator's seed is fixed, so a failing round repeats.
    size_t length = random() % (whole.size() - offset + 1);
    Bytes piece = patternBytes(7, offset, length);
    ASSERT_TRUE(std::equal(piece.begin(), piece.end(), whole.begin() + static_cast<std::ptrdiff_t>(offset)))
        << "offset " << offset << " length " << length;
  }
  // Without this, a pattern that ignored its seed would pass the rounds above.
  EXPECT_NE(patternBytes(8, 0, 64), patternBytes(7, 0, 64));
}

TEST(Hash, AnySplitGivesTheSameValue) {
  const Bytes whole = patternBytes(3, 0, 1001);
  const uint64_t expected = hashOf(whole);
  std::mt19937 random(2);
  for (int round = 0; round < 300; ++round) {
    Hash hash;
    size_t at = 0;
    while (at < whole.size()) {
      // Pieces are 0 to 19 bytes, so empty adds occur too and must leave the value alone. The
      // minimum stops the last piece at byte 1001.
      size_t piece = std::min<size_t>(random() % 20, whole.size() - at);
      hash.add(whole.data() + at, piece);
      at += piece;
    }
    ASSERT_EQ(hash.value(), expected) << "round " << round;
  }
}

TEST(Hash, TransferFaultsChangeTheValue) {
  const Bytes original = patternBytes(5, 0, 256);
  const uint64_t expected = hashOf(original);
  struct Case {
    const char* fault;
    Bytes bytes;
  };
  Bytes flipped = original;
  flipped[100] ^= 0x01;
  Bytes highBit = original;
  // Byte 7 ends the first eight-byte group, so 0x80 is that word's top bit in little-endian order.
  highBit[7] ^= 0x80;
  Bytes swapped = original;
  // Exchanges bytes 0 to 7 with 8 to 15: length and content stay equal, only the order differs.
  std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 8);
  Bytes lost(original.begin(), original.end() - 1);
  Bytes extraZero = original;
  extraZero.push_back(0);
  Bytes repeated = original;
  // The vector grows from 256 to 264 bytes; the source is the untouched original, since inserting
  // a vector's own range into itself is not allowed.
  repeated.insert(repeated.end(), original.end() - 8, original.end());
  const Case cases[] = {{"one bit flipped", flipped},        {"a word's top bit flipped", highBit},
                        {"two words swapped", swapped},      {"the last byte lost", lost},
                        {"a zero byte added", extraZero},    {"the last word repeated", repeated}};
  for (const Case& c : cases) EXPECT_NE(hashOf(c.bytes), expected) << c.fault;
  EXPECT_NE(hashOf(Bytes{}), hashOf(Bytes{0})) << "nothing and one zero byte";
}

}  // namespace
}  // namespace movik::agent
