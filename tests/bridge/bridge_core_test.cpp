#include "bridge/bridge.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bridge_harness.h"

namespace movik::test {
namespace {

bool readsEndOfStream(int fd) {
  char byte;
  return read(fd, &byte, 1) == 0;
}

class BridgeCore : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_DFL); }
};

TEST_F(BridgeCore, AbortBeforeStartClosesBothOnTheCallersThread) {
  int before = openDescriptors();
  {
    BridgeRig rig;
    rig.bridge->abort();
    EXPECT_TRUE(rig.bridge->isAborted());
    rig.start();
    EXPECT_EQ(rig.endCount(), 1);
    EXPECT_EQ(rig.endThread, std::this_thread::get_id());
    EXPECT_TRUE(readsEndOfStream(rig.hostClient.get()));
    EXPECT_TRUE(readsEndOfStream(rig.guestPeer.get()));
    // No thread holds it: the owner's reference is the last.
    EXPECT_EQ(rig.bridge.use_count(), 1);
    rig.waitForEnd();
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(BridgeCore, CloseBothTwiceCallsBackOnceAndLaterAbortTouchesNoDescriptor) {
  BridgeRig rig;
  int guestNumber = rig.guestEnd;
  rig.bridge->closeBoth();
  rig.bridge->closeBoth();
  EXPECT_EQ(rig.endCount(), 1);
  EXPECT_TRUE(readsEndOfStream(rig.guestPeer.get()));
  // The bridge never had a host socket: that end is still the test's.
  EXPECT_EQ(fcntl(rig.hostEnd.get(), F_GETFD) >= 0, true);

  // The guest descriptor's number is free again; whatever takes it must not
  // be shut down by an abort of the closed bridge.
  UniqueFd reused, other;
  makeSocketPair(reused, other);
  if (reused.get() != guestNumber && other.get() != guestNumber) GTEST_SKIP() << "number not reused";
  rig.bridge->abort();
  EXPECT_TRUE(writeAll(reused.get(), "x", 1));
  EXPECT_TRUE(writeAll(other.get(), "y", 1));
  EXPECT_EQ(unread(reused.get()), 1);
  EXPECT_EQ(unread(other.get()), 1);
  rig.waitForEnd();
}

TEST_F(BridgeCore, AbortWhileRunningEndsAllThreadsAndClosesBothOnce) {
  int before = openDescriptors();
  {
    BridgeRig rig;
    rig.start();
    EXPECT_FALSE(rig.hasEnded());
    rig.bridge->abort();
    rig.bridge->abort();
    rig.waitForEnd();
    EXPECT_NE(rig.endThread, std::this_thread::get_id());
    EXPECT_TRUE(readsEndOfStream(rig.hostClient.get()));
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(BridgeCore, PeerVanishingMidStreamAbortsWithoutSigpipe) {
  // Each side in turn disappears while the other keeps sending; SIGPIPE is
  // not ignored here, so a raised one would end the test program.
  for (bool hostVanishes : {false, true}) {
    BridgeRig rig;
    rig.start();
    std::string bytes = randomBytes(4 << 20, 3);
    if (hostVanishes) {
      rig.hostClient.reset();
      std::string frame = std::string("\0\1\0\0", 4) + bytes.substr(0, 65536);
      writeAll(rig.guestPeer.get(), frame.data(), frame.size());
    } else {
      rig.guestPeer.reset();
      writeAll(rig.hostClient.get(), bytes.data(), bytes.size());
    }
    rig.waitForEnd();
  }
}

}  // namespace
}  // namespace movik::test
