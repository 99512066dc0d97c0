// A stream's backlog: what it holds comes out whole and in order, and the
// rings of emptied backlogs are reused, a bounded few at a time.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "platform/vsock/stream_backlog.h"

namespace movik {
namespace {

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    device.reset(fds[0]);
    host.reset(fds[1]);
  }
  std::string take() {
    std::string bytes(4096, '\0');
    ssize_t n = read(host.get(), bytes.data(), bytes.size());
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
  }
  UniqueFd device, host;
};

void append(StreamBacklog& backlog, std::string& bytes) {
  std::vector<iovec> pieces{{bytes.data(), bytes.size()}};
  backlog.append(pieces);
}

TEST(StreamBacklogTest, EmptiedRingsServeTheNextBacklogAndNoMoreThanTheKeptAreHeld) {
  SpareRings spares(16, 1);
  StreamBacklog first(16, &spares), second(16, &spares);
  SocketPair a, b;

  // A ring that held other bytes before.
  std::string one = "0123456789", two = "abcdefghijkl";
  append(first, one);
  ASSERT_EQ(first.writeTo(a.device.get()), 10);
  EXPECT_EQ(a.take(), one);
  EXPECT_EQ(spares.count(), 1u) << "an emptied ring is kept";
  append(first, two);
  EXPECT_EQ(spares.count(), 0u) << "the next backlog takes it";
  ASSERT_EQ(first.writeTo(a.device.get()), 12);
  EXPECT_EQ(a.take(), two) << "a reused ring gives back only what was appended to it";

  // Both hold something, then both empty: one ring is kept, the other freed.
  append(first, one);
  append(second, two);
  EXPECT_EQ(spares.count(), 0u);
  ASSERT_EQ(first.writeTo(a.device.get()), 10);
  ASSERT_EQ(second.writeTo(b.device.get()), 12);
  EXPECT_EQ(a.take(), one);
  EXPECT_EQ(b.take(), two);
  EXPECT_EQ(spares.count(), 1u);
}

}  // namespace
}  // namespace movik
