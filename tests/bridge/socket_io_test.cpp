#include "bridge/socket_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/socket_harness.h"

namespace movik::test {
namespace {

TEST(WriteAll, ZeroLengthSucceedsWithoutWriting) {
  UniqueFd a, b;
  makeSocketPair(a, b);
  EXPECT_TRUE(writeAll(a.get(), nullptr, 0));
  EXPECT_EQ(unread(b.get()), 0);
}

TEST(WriteAll, WritesMoreThanOneSocketBufferHolds) {
  UniqueFd a, b;
  makeSocketPair(a, b);
  std::string bytes = randomBytes(3 << 20, 1);
  Drain drain(b.get());
  EXPECT_TRUE(writeAll(a.get(), bytes.data(), bytes.size()));
  a.reset();
  EXPECT_EQ(drain.finish(), bytes);
}

TEST(WriteAll, VanishedPeerFailsWithoutSigpipe) {
  // Nothing in this process ignores SIGPIPE: a raised one would end the test.
  signal(SIGPIPE, SIG_DFL);
  UniqueFd a, b;
  makeSocketPair(a, b);
  b.reset();
  char byte = 'x';
  EXPECT_FALSE(writeAll(a.get(), &byte, 1));
}

TEST(WriteAll, WritesDescriptorsThatAreNotSockets) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  EXPECT_TRUE(writeAll(writeEnd.get(), "abc", 3));
  char buffer[4] = {};
  EXPECT_EQ(read(readEnd.get(), buffer, sizeof buffer), 3);
  EXPECT_STREQ(buffer, "abc");
}

TEST(WriteAllTwo, GathersBothPartsWhateverTheSocketTakesAtOnce) {
  UniqueFd a, b;
  makeSocketPair(a, b);
  std::string head = "head", body = randomBytes(3 << 20, 2);
  Drain drain(b.get());
  EXPECT_TRUE(writeAllTwo(a.get(), head.data(), head.size(), body.data(), body.size()));
  a.reset();
  EXPECT_TRUE(drain.finish() == head + body);

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  EXPECT_TRUE(writeAllTwo(writeEnd.get(), "ab", 2, "cd", 2));
  char buffer[5] = {};
  EXPECT_EQ(read(readEnd.get(), buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "abcd");

  signal(SIGPIPE, SIG_DFL);
  b.reset();
  UniqueFd c, d;
  makeSocketPair(c, d);
  d.reset();
  EXPECT_FALSE(writeAllTwo(c.get(), "ab", 2, "cd", 2));
}

TEST(PrepareSocket, MarksCloseOnExecAndSetBlockingClearsNonBlocking) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  prepareSocket(a.get());
  setBlocking(a.get());
  EXPECT_TRUE(fcntl(a.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(fcntl(a.get(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(b.get(), F_GETFL) & O_NONBLOCK);
}

}  // namespace
}  // namespace movik::test
