#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "bridge/raw_mode.h"
#include "bridge_harness.h"

namespace movik::test {
namespace {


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

TEST_F(RawMode, AFullQueueStopsReadingTheGuestUntilTheClientTakesMore) {
  StderrCapture errors;
  BridgeRig rig(true);
  uint64_t prefill = 0;
  blockHostWriter(rig, prefill);
  auto queued = [&](uint64_t bytes, int waiting) {
    return settles([&] { return gAllQueuedBytes.load() == bytes && unread(rig.guestEnd) == waiting; });
  };
  // The byte the host writer is blocked on counts until written.
  ASSERT_TRUE(queued(kChunkSize, 0));
  std::string toHost = randomBytes(kQueueLimit - kChunkSize, 41);
  ASSERT_TRUE(writeAll(rig.guestPeer.get(), toHost.data(), toHost.size()));
  ASSERT_TRUE(queued(kQueueLimit, 0));
  // One byte more waits in the read that brought it, and the guest is not
  // read any further.
  ASSERT_TRUE(writeAll(rig.guestPeer.get(), "!", 1));
  ASSERT_TRUE(queued(kQueueLimit, 0));
  ASSERT_TRUE(writeAll(rig.guestPeer.get(), "?", 1));
  ASSERT_TRUE(queued(kQueueLimit, 1));
  EXPECT_FALSE(rig.hasEnded());

  shutdown(rig.guestPeer.get(), SHUT_WR);
  shutdown(rig.hostClient.get(), SHUT_WR);
  Drain atHost(rig.hostClient.get());
  EXPECT_TRUE(atHost.finish() == std::string(prefill, 'f') + "Y" + toHost + "!?");
  rig.waitForEnd();
  EXPECT_EQ(gAllQueuedBytes.load(), 0u);
  EXPECT_EQ(errors.finish(), "");
}

TEST_F(RawMode, SmallWritesShareBuffers) {
  BridgeRig rig(true);
  uint64_t prefill = 0;
  blockHostWriter(rig, prefill);
  ASSERT_TRUE(settles([&] { return unread(rig.guestEnd) == 0; }));
  std::string toHost;
  for (int i = 0; i < 3000; ++i) {
    toHost += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(writeAll(rig.guestPeer.get(), toHost.data() + i, 1));
  }
  // 3000 bytes fill one buffer, whatever the reads were, beside the one
  // the host writer is blocked on.
  EXPECT_TRUE(settles([&] { return gAllQueuedBytes.load() == 2 * kChunkSize && unread(rig.guestEnd) == 0; }))
      << gAllQueuedBytes.load();
  shutdown(rig.guestPeer.get(), SHUT_WR);
  shutdown(rig.hostClient.get(), SHUT_WR);
  Drain atHost(rig.hostClient.get());
  EXPECT_TRUE(atHost.finish() == std::string(prefill, 'f') + "Y" + toHost);
  rig.waitForEnd();
}

TEST_F(RawMode, AtTheProcessWideLimitBridgesWaitAndGoOnAsRoomComesBack) {
  constexpr uint64_t kSlice = 2 * kChunkSize;
  // The rest of the process-wide room is taken by bridges that exist only
  // as a count; the two real ones share what is left.
  const uint64_t others = kAllQueuesLimit - 2 * kSlice - 2 * kChunkSize;
  StderrCapture errors;
  BridgeRig a(true), b(true);
  uint64_t prefillA = 0, prefillB = 0;
  blockHostWriter(a, prefillA);
  blockHostWriter(b, prefillB);
  auto queued = [&](uint64_t bytes, int waitingAtB) {
    return settles([&] {
      return gAllQueuedBytes.load() == bytes && unread(a.guestEnd) == 0 &&
             unread(b.guestEnd) == waitingAtB;
    });
  };
  // The bytes the host writers are blocked on count until written.
  ASSERT_TRUE(queued(2 * kChunkSize, 0));
  gAllQueuedBytes += others;
  std::string toA = randomBytes(kSlice, 31), toB = randomBytes(kSlice, 32);
  ASSERT_TRUE(writeAll(a.guestPeer.get(), toA.data(), toA.size()));
  ASSERT_TRUE(writeAll(b.guestPeer.get(), toB.data(), toB.size()));
  ASSERT_TRUE(queued(kAllQueuesLimit, 0));
  ASSERT_TRUE(writeAll(b.guestPeer.get(), "!", 1));
  ASSERT_TRUE(queued(kAllQueuesLimit, 0));
  ASSERT_TRUE(writeAll(b.guestPeer.get(), "?", 1));
  ASSERT_TRUE(queued(kAllQueuesLimit, 1)) << "b waits for room";

  // a's client reads everything: its room goes to b.
  shutdown(a.guestPeer.get(), SHUT_WR);
  shutdown(a.hostClient.get(), SHUT_WR);
  Drain atA(a.hostClient.get());
  EXPECT_TRUE(atA.finish() == std::string(prefillA, 'f') + "Y" + toA);
  a.waitForEnd();
  ASSERT_TRUE(queued(others + kChunkSize + kSlice + kChunkSize, 0));

  shutdown(b.guestPeer.get(), SHUT_WR);
  shutdown(b.hostClient.get(), SHUT_WR);
  Drain atB(b.hostClient.get());
  EXPECT_TRUE(atB.finish() == std::string(prefillB, 'f') + "Y" + toB + "!?");
  b.waitForEnd();
  EXPECT_EQ(gAllQueuedBytes.load(), others);
  gAllQueuedBytes -= others;
  EXPECT_EQ(errors.finish(), "");
}

}  // namespace
}  // namespace movik::test
