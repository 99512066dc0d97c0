// A stream's backlog: what it holds comes out whole and in order, and the
// rings of emptied backlogs are reused, a bounded few at a time.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/vsock/stream_backlog.h"

namespace movik {
namespace {

// Everything the backlog holds, taken from its pieces as a host end's
// writes take them: the first write only some.
std::string takeAll(StreamBacklog& backlog, uint32_t firstOnly = UINT32_MAX) {
  std::string bytes;
  while (!backlog.empty()) {
    iovec pieces[2];
    size_t count = backlog.pieces(pieces);
    std::string held;
    for (size_t i = 0; i < count; ++i) held.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
    EXPECT_EQ(held.size(), backlog.size());
    uint32_t taken = std::min<uint32_t>(static_cast<uint32_t>(held.size()), firstOnly);
    firstOnly = UINT32_MAX;
    bytes += held.substr(0, taken);
    backlog.consume(taken);
  }
  return bytes;
}

void append(StreamBacklog& backlog, std::string& bytes) {
  std::vector<iovec> pieces{{bytes.data(), bytes.size()}};
  backlog.append(pieces);
}

TEST(StreamBacklogTest, EmptiedRingsServeTheNextBacklogAndNoMoreThanTheKeptAreHeld) {
  SpareRings spares(16, 1);
  StreamBacklog first(16, &spares), second(16, &spares);

  // A ring that held other bytes before.
  std::string one = "0123456789", two = "abcdefghijkl";
  append(first, one);
  EXPECT_EQ(takeAll(first), one);
  EXPECT_EQ(spares.count(), 1u) << "an emptied ring is kept";
  append(first, two);
  EXPECT_EQ(spares.count(), 0u) << "the next backlog takes it";
  EXPECT_EQ(takeAll(first), two) << "a reused ring gives back only what was appended to it";

  // Both hold something, then both empty: one ring is kept, the other freed.
  append(first, one);
  append(second, two);
  EXPECT_EQ(spares.count(), 0u);
  EXPECT_EQ(takeAll(first), one);
  EXPECT_EQ(takeAll(second), two);
  EXPECT_EQ(spares.count(), 1u);
}

TEST(StreamBacklogTest, BytesThatWrapAroundTheRingComeOutWholeAndInOrder) {
  StreamBacklog backlog(16);
  std::string one = "0123456789", two = "abcdefghij";
  append(backlog, one);
  backlog.consume(6);
  append(backlog, one);
  append(backlog, two);
  EXPECT_EQ(backlog.size(), 16u) << "what does not fit is not taken";
  iovec pieces[2];
  EXPECT_EQ(backlog.pieces(pieces), 2u);
  EXPECT_EQ(takeAll(backlog, 3), "6789" "0123456789" "ab");
}

}  // namespace
}  // namespace movik
