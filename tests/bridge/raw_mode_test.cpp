#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "bridge/raw_mode.h"
#include "bridge_harness.h"

namespace movik::test {
namespace {

const char kNotReading[] = "movik-vm: bridge: the host side does not read; the connection is closed\n";

// Holds the condition for a short run of polls in a row, so that a chunk
// read but not yet queued is not taken for a settled queue.
template <typename Condition>
bool settles(Condition condition) {
  return eventually([&] {
    for (int i = 0; i < 20; ++i) {
      if (!condition()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  });
}

class RawMode : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_DFL);
    ASSERT_EQ(gAllQueuedBytes.load(), 0u);
  }
};

// The host client's socket is full before start, and one byte from the
// guest is with the host writer, which blocks on it: whatever the guest
// sends next stays in the queue until the client reads.
void blockHostWriter(BridgeRig& rig, uint64_t& prefill) {
  prefill = fillToBlocking(rig.hostEnd.get());
  rig.start();
  ASSERT_TRUE(writeAll(rig.guestPeer.get(), "Y", 1));
}

bool sendFromGuest(BridgeRig& rig, uint64_t length, uint32_t seed = 5) {
  std::string bytes = randomBytes(length, seed);
  return writeAll(rig.guestPeer.get(), bytes.data(), bytes.size());
}

TEST_F(RawMode, EachDirectionEndsOnItsOwn) {
  for (bool hostEndsFirst : {true, false}) {
    BridgeRig rig(true);
    rig.start();
    std::string toGuest = randomBytes(3 << 20, 11);
    std::string toHost = randomBytes(5 << 20, 12);
    if (hostEndsFirst) {
      // The client shuts down only its write side: the guest sees the end of
      // the stream, and the guest's bytes keep flowing to the client.
      Feed feed(rig.hostClient.get(), toGuest, true);
      Drain atGuest(rig.guestPeer.get());
      EXPECT_EQ(atGuest.finish(), toGuest);
      EXPECT_FALSE(rig.hasEnded());
      Drain atHost(rig.hostClient.get());
      ASSERT_TRUE(writeAll(rig.guestPeer.get(), toHost.data(), toHost.size()));
      shutdown(rig.guestPeer.get(), SHUT_WR);
      EXPECT_EQ(atHost.finish(), toHost);
    } else {
      // The guest ends while the client has read nothing: every queued byte
      // still reaches it before the end of its stream.
      ASSERT_TRUE(writeAll(rig.guestPeer.get(), toHost.data(), toHost.size()));
      shutdown(rig.guestPeer.get(), SHUT_WR);
      Drain atHost(rig.hostClient.get());
      EXPECT_EQ(atHost.finish(), toHost);
      EXPECT_FALSE(rig.hasEnded());
      Feed feed(rig.hostClient.get(), toGuest, true);
      Drain atGuest(rig.guestPeer.get());
      EXPECT_EQ(atGuest.finish(), toGuest);
    }
    rig.waitForEnd();
  }
}

TEST_F(RawMode, LargeTransferBothWaysAtOnceIsByteExact) {
  BridgeRig rig(true);
  rig.start();
  // Eight MiB toward the host can never pass the queue's limit.
  std::string toGuest = randomBytes(24 << 20, 21);
  std::string toHost = randomBytes(8 << 20, 22);
  Drain atGuest(rig.guestPeer.get());
  Drain atHost(rig.hostClient.get());
  Feed fromHost(rig.hostClient.get(), toGuest, true, 1);
  Feed fromGuest(rig.guestPeer.get(), toHost, true, 2);
  EXPECT_TRUE(fromHost.finish());
  EXPECT_TRUE(fromGuest.finish());
  EXPECT_TRUE(atGuest.finish() == toGuest);
  EXPECT_TRUE(atHost.finish() == toHost);
  rig.waitForEnd();
}

TEST_F(RawMode, QueueHoldsExactlyItsLimitAndClosesOnTheNextByte) {
  StderrCapture errors;
  BridgeRig rig(true);
  uint64_t prefill = 0;
  blockHostWriter(rig, prefill);
  auto queued = [&](uint64_t bytes) {
    return settles([&] { return gAllQueuedBytes.load() == bytes && unread(rig.guestEnd) == 0; });
  };
  ASSERT_TRUE(queued(0));
  ASSERT_TRUE(sendFromGuest(rig, kQueueLimit - 65536));
  ASSERT_TRUE(queued(kQueueLimit - 65536));
  ASSERT_TRUE(sendFromGuest(rig, 65536));
  ASSERT_TRUE(queued(kQueueLimit));
  EXPECT_FALSE(rig.hasEnded());
  EXPECT_EQ(errors.finish(), "");

  StderrCapture more;
  ASSERT_TRUE(writeAll(rig.guestPeer.get(), "!", 1));
  rig.waitForEnd();
  // Closing gave the whole queue back.
  EXPECT_EQ(gAllQueuedBytes.load(), 0u);
  EXPECT_EQ(more.finish(), kNotReading);
}

TEST_F(RawMode, ProcessWideLimitClosesOnlyTheBridgeThatWouldPassIt) {
  constexpr uint64_t kSlice = 128 * 1024;
  // The rest of the process-wide room is taken by bridges that exist only
  // as a count; the three real ones share what is left.
  const uint64_t others = kAllQueuesLimit - 3 * kSlice;
  BridgeRig a(true), b(true), c(true);
  uint64_t prefillA = 0, prefillB = 0, prefillC = 0;
  blockHostWriter(a, prefillA);
  blockHostWriter(b, prefillB);
  blockHostWriter(c, prefillC);
  auto queued = [&](uint64_t bytes) {
    return settles([&] {
      return gAllQueuedBytes.load() == bytes && unread(a.guestEnd) == 0 && unread(b.guestEnd) == 0 &&
             unread(c.guestEnd) == 0;
    });
  };
  ASSERT_TRUE(queued(0));
  gAllQueuedBytes += others;

  std::string keptByA = randomBytes(kSlice, 31);
  ASSERT_TRUE(writeAll(a.guestPeer.get(), keptByA.data(), keptByA.size()));
  ASSERT_TRUE(queued(others + kSlice));
  ASSERT_TRUE(sendFromGuest(b, 2 * kSlice));
  ASSERT_TRUE(queued(kAllQueuesLimit));
  EXPECT_FALSE(b.hasEnded());

  StderrCapture errors;
  ASSERT_TRUE(writeAll(b.guestPeer.get(), "!", 1));
  b.waitForEnd();
  EXPECT_EQ(errors.finish(), kNotReading);
  EXPECT_EQ(gAllQueuedBytes.load(), others + kSlice);

  // What b gave back is room for c; a kept its queue all along.
  ASSERT_TRUE(sendFromGuest(c, 2 * kSlice));
  ASSERT_TRUE(queued(kAllQueuesLimit));
  EXPECT_FALSE(a.hasEnded());
  EXPECT_FALSE(c.hasEnded());
  c.bridge->abort();
  c.waitForEnd();

  shutdown(a.guestPeer.get(), SHUT_WR);
  shutdown(a.hostClient.get(), SHUT_WR);
  Drain atHost(a.hostClient.get());
  EXPECT_TRUE(atHost.finish() == std::string(prefillA, 'f') + "Y" + keptByA);
  a.waitForEnd();
  EXPECT_EQ(gAllQueuedBytes.load(), others);
  gAllQueuedBytes -= others;
}

}  // namespace
}  // namespace movik::test
