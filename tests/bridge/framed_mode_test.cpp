#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "bridge/egress_frame.h"
#include "bridge_harness.h"
#include "support/frame_peer.h"

namespace movik::test {
namespace {

constexpr uint64_t kWindow = 1 << 20;

std::string header(uint32_t value) {
  uint8_t bytes[4];
  egressFramePutHeader(bytes, value);
  return std::string(reinterpret_cast<char*>(bytes), 4);
}

// The bytes as data frames of at most 64 KiB, whatever the window says.
std::string framed(const std::string& bytes) {
  std::string out;
  for (size_t at = 0; at < bytes.size(); at += 65536) {
    std::string piece = bytes.substr(at, 65536);
    out += header(static_cast<uint32_t>(piece.size())) + piece;
  }
  return out;
}

std::string violationLine(const std::string& text) {
  return "movik-vm: egress: " + text + "; the connection is closed\n";
}

// Violation lines share one limiter of a line a second for the whole
// process: a test that expects one starts a second after the last such test
// has ended (its line written), whatever the machine's speed.
class ViolationPace {
 public:
  ViolationPace() { std::this_thread::sleep_until(lastEnd() + std::chrono::milliseconds(1100)); }
  ~ViolationPace() { lastEnd() = std::chrono::steady_clock::now(); }

 private:
  static std::chrono::steady_clock::time_point& lastEnd() {
    static std::chrono::steady_clock::time_point last;
    return last;
  }
};

// Reads exactly length bytes.
std::string readExactly(int fd, size_t length) {
  std::string bytes(length, '\0');
  size_t at = 0;
  while (at < length) {
    ssize_t n = read(fd, bytes.data() + at, length - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  bytes.resize(at);
  return bytes;
}

class FramedMode : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_DFL); }
};

TEST_F(FramedMode, LargeTransferBothWaysAtOnceEndsCleanly) {
  StderrCapture errors;
  BridgeRig rig;
  rig.start();
  FramePeer peer(std::move(rig.guestPeer));
  std::string toGuest = randomBytes(24 << 20, 41);
  std::string toHost = randomBytes(24 << 20, 42);
  Drain atHost(rig.hostClient.get());
  Feed fromHost(rig.hostClient.get(), toGuest, true, 3);
  std::thread fromGuest([&] {
    EXPECT_TRUE(peer.send(toHost));
    EXPECT_TRUE(peer.sendEnd());
  });
  EXPECT_TRUE(fromHost.finish());
  fromGuest.join();
  EXPECT_TRUE(atHost.finish() == toHost);
  EXPECT_TRUE(peer.waitForAcked(toHost.size()));
  peer.waitForHostEnd();
  EXPECT_TRUE(peer.hostEnded());
  EXPECT_TRUE(peer.received() == toGuest);
  EXPECT_FALSE(peer.broken());
  // The guest ends its stream only after both end frames.
  peer.closeNow();
  rig.waitForEnd();
  EXPECT_EQ(errors.finish(), "");
}

TEST_F(FramedMode, FullWindowStopsTheHostUntilAnAcknowledgementFreesRoom) {
  BridgeRig rig;
  rig.start();
  FramePeer peer(std::move(rig.guestPeer), false);
  std::string toGuest = randomBytes(kWindow + 30000, 43);
  Feed fromHost(rig.hostClient.get(), toGuest, true, 4);

  peer.waitForReceived(kWindow);
  EXPECT_EQ(peer.receivedCount(), kWindow);
  EXPECT_FALSE(peer.hostEnded());
  ASSERT_TRUE(peer.sendAck(30000));
  peer.waitForReceived(kWindow + 30000);
  EXPECT_EQ(peer.receivedCount(), kWindow + 30000);
  // The host's stream has ended, but its end frame waits for room too.
  EXPECT_TRUE(fromHost.finish());
  EXPECT_FALSE(peer.hostEnded());
  ASSERT_TRUE(peer.sendAck(kWindow));
  peer.waitForHostEnd();
  EXPECT_TRUE(peer.hostEnded());
  EXPECT_TRUE(peer.received() == toGuest);

  ASSERT_TRUE(peer.sendEnd());
  Drain atHost(rig.hostClient.get());
  EXPECT_EQ(atHost.finish(), "");
  peer.closeNow();
  rig.waitForEnd();
}

TEST_F(FramedMode, PieceAcrossTheRingsEndGoesOutAsTwoWritesWithTwoAcks) {
  BridgeRig rig;
  rig.start();
  FramePeer peer(std::move(rig.guestPeer));
  Drain atHost(rig.hostClient.get());
  std::string first = randomBytes(kWindow - 10, 44);
  std::string across = randomBytes(30, 45);
  ASSERT_TRUE(peer.send(first));
  ASSERT_TRUE(peer.waitForAcked(first.size()));
  ASSERT_TRUE(peer.send(across));
  ASSERT_TRUE(peer.waitForAcked(first.size() + across.size()));
  std::vector<uint32_t> acks = peer.acks();
  ASSERT_GE(acks.size(), 2u);
  EXPECT_EQ(acks[acks.size() - 2], 10u);
  EXPECT_EQ(acks.back(), 20u);

  ASSERT_TRUE(peer.sendEnd());
  shutdown(rig.hostClient.get(), SHUT_WR);
  peer.waitForHostEnd();
  peer.closeNow();
  EXPECT_TRUE(atHost.finish() == first + across);
  rig.waitForEnd();
}

TEST_F(FramedMode, RingDataOutlivesTheGuestsEndAndItsClose) {
  StderrCapture errors;
  BridgeRig rig;
  uint64_t prefill = fillToBlocking(rig.hostEnd.get());
  rig.start();
  FramePeer peer(std::move(rig.guestPeer));
  std::string toHost = randomBytes(600 * 1024, 46);
  ASSERT_TRUE(peer.send(toHost));
  ASSERT_TRUE(peer.sendEnd());
  shutdown(rig.hostClient.get(), SHUT_WR);
  peer.waitForHostEnd();
  // The guest is gone for good while its bytes still wait for the host; the
  // acknowledgements it can no longer read must not cost the host its data.
  peer.closeNow();
  Drain atHost(rig.hostClient.get());
  EXPECT_TRUE(atHost.finish() == std::string(prefill, 'f') + toHost);
  rig.waitForEnd();
  EXPECT_EQ(errors.finish(), "");
}

struct AckCase {
  const char* name;
  uint32_t extra;  // acknowledged beyond what is outstanding
};

void PrintTo(const AckCase& c, std::ostream* out) { *out << c.name; }

class Acknowledgements : public FramedMode, public ::testing::WithParamInterface<AckCase> {};

TEST_P(Acknowledgements, UpToWhatIsOutstandingAndNotOneByteMore) {
  ViolationPace pace;
  StderrCapture errors;
  BridgeRig rig;
  rig.start();
  FramePeer peer(std::move(rig.guestPeer), false);
  ASSERT_TRUE(writeAll(rig.hostClient.get(), std::string(1000, 'a').data(), 1000));
  peer.waitForReceived(1000);
  ASSERT_TRUE(peer.sendAck(1000 + GetParam().extra));
  if (GetParam().extra == 0) {
    // Accepted: the whole window is open again.
    std::string more = randomBytes(kWindow, 47);
    ASSERT_TRUE(writeAll(rig.hostClient.get(), more.data(), more.size()));
    peer.waitForReceived(1000 + kWindow);
    EXPECT_EQ(peer.receivedCount(), 1000 + kWindow);
    EXPECT_FALSE(rig.hasEnded());
    rig.bridge->abort();
    rig.waitForEnd();
    EXPECT_EQ(errors.finish(), "");
  } else {
    rig.waitForEnd();
    EXPECT_EQ(errors.finish(), violationLine("the guest acknowledged more than the host sent"));
  }
}

INSTANTIATE_TEST_SUITE_P(Framed, Acknowledgements,
                         ::testing::Values(AckCase{"equal", 0}, AckCase{"onePast", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

class GuestWindow : public FramedMode, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(GuestWindow, HoldsExactlyOneMiBUnacknowledged) {
  ViolationPace pace;
  StderrCapture errors;
  BridgeRig rig;
  // The host client reads nothing yet, so nothing is acknowledged.
  uint64_t prefill = fillToBlocking(rig.hostEnd.get());
  rig.start();
  FramePeer peer(std::move(rig.guestPeer), false);
  std::string toHost = randomBytes(GetParam(), 48);
  ASSERT_TRUE(peer.sendRaw(framed(toHost)));
  if (GetParam() <= kWindow) {
    EXPECT_EQ(readExactly(rig.hostClient.get(), prefill), std::string(prefill, 'f'));
    EXPECT_TRUE(readExactly(rig.hostClient.get(), toHost.size()) == toHost);
    EXPECT_TRUE(peer.waitForAcked(toHost.size()));
    rig.bridge->abort();
    rig.waitForEnd();
    EXPECT_EQ(errors.finish(), "");
  } else {
    rig.waitForEnd();
    EXPECT_EQ(errors.finish(), violationLine("the guest passed the window"));
  }
}

INSTANTIATE_TEST_SUITE_P(Framed, GuestWindow, ::testing::Values(kWindow, kWindow + 1),
                         [](const auto& info) { return info.param == kWindow ? "exact" : "onePast"; });

struct ViolationCase {
  const char* name;
  std::string bytes;    // what the guest sends before it ends its stream
  bool endStream;
  std::string message;  // the violation's text, or none
};

void PrintTo(const ViolationCase& c, std::ostream* out) { *out << c.name; }

class Violations : public FramedMode, public ::testing::WithParamInterface<ViolationCase> {};

TEST_P(Violations, CloseTheConnectionWithTheirLine) {
  const ViolationCase& c = GetParam();
  ViolationPace pace;
  StderrCapture errors;
  BridgeRig rig;
  rig.start();
  ASSERT_TRUE(writeAll(rig.guestPeer.get(), c.bytes.data(), c.bytes.size()));
  if (c.endStream) shutdown(rig.guestPeer.get(), SHUT_WR);
  rig.waitForEnd();
  EXPECT_EQ(errors.finish(), c.message.empty() ? "" : violationLine(c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Framed, Violations,
    ::testing::Values(
        ViolationCase{"brokenFrame", header(0x80000000u), false, "the guest sent a broken frame"},
        ViolationCase{"dataAfterEnd", header(0) + header(1) + "x", false, "the guest sent a broken frame"},
        ViolationCase{"ackOfNothingSent", header(egressAckHeader(1)), false,
                      "the guest acknowledged more than the host sent"},
        ViolationCase{"endInsideFrame", header(5) + "ab", true, "the guest's data ended inside a frame"},
        ViolationCase{"endInsideHeader", std::string("\0\0", 2), true, "the guest's data ended inside a frame"},
        ViolationCase{"endBeforeEndFrame", header(1) + "x", true, "the guest's data ended before the end frame"},
        // The guest's own end is fine, but the host had not ended yet.
        ViolationCase{"endBeforeTheHostsEnd", header(1) + "x" + header(0), true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace movik::test
