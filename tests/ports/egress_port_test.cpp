// EgressPort in this process, on the real socket device and a guest's
// driver: which guest streams it keeps, what it tells, and how it ends.
#include "ports/egress_port.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <thread>

#include "base/socket_address.h"
#include "bridge/egress_frame.h"
#include "platform/queues.h"
#include "platform/vsock/vsock_device.h"
#include "support/temp_dir.h"
#include "support/vhost_user_front_end.h"
#include "support/vsock_guest_driver.h"
#include "vsock/vsock_rig.h"
#include "unix_sockets.h"

namespace movik {
namespace {

using test::GuestKey;
using test::HostService;
using test::Rig;
using test::StderrCapture;
using test::TempDir;
using test::VhostUserFrontEnd;
using test::VsockGuestDriver;

// Puts the 4-byte header, filled in from the payload's size, in front of the payload, so "waits"
// goes out as 9 bytes.
std::string dataFrame(const std::string& payload) {
  uint8_t header[4];
  egressFramePutHeader(header, static_cast<uint32_t>(payload.size()));
  return std::string(reinterpret_cast<char*>(header), 4) + payload;
}

// The explicit count of 4 matters: a string built from a plain literal of zero bytes would stop at
// the first one and come out empty.
std::string endFrame() { return std::string(4, '\0'); }

// What the host sent a guest stream, decoded.
struct Decoded {
  std::string data;
  // Sum of the acknowledgements seen so far, to be compared with the payload bytes the guest sent.
  uint64_t acked = 0;
  bool ended = false;
  bool broken = false;
};

// Starts a fresh decoder on each call, so it must be given the stream from its first byte. The
// waits below call it again on the whole of what has been received as that grows. A frame cut off
// at the end is no error: the loop stops there and returns what was complete.
Decoded decode(const std::string& bytes) {
  Decoded decoded;
  EgressFrameDecoder decoder;
  const uint8_t* cursor = reinterpret_cast<const uint8_t*>(bytes.data());
  uint64_t available = bytes.size();
  for (;;) {
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
    uint32_t ack = 0;
    int item = egressFrameNext(decoder, cursor, available, payload, length, ack);
    if (item == egressNeedMore) break;
    if (item == egressData) decoded.data.append(reinterpret_cast<const char*>(payload), length);
    // Each acknowledgement carries an amount to add, not a running total, so acks of 10 and 4 make
    // 14.
    if (item == egressAck) decoded.acked += ack;
    if (item == egressEnd) decoded.ended = true;
    if (item == egressBroken) {
      decoded.broken = true;
      break;
    }
  }
  return decoded;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Runs the condition on the calling thread, at least once, and looks at the deadline only after it
// failed. Conditions may therefore hop to the machine queue and wait there, as streamCount does.
bool eventually(const std::function<bool()>& condition) {
  // A bound for a failing test only; nothing here measures time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs ports against a real device and guest driver. The test thread reaches the ports, the
// device's listeners and the stopping flag through rig.queue.runAndWait. Members are destroyed in
// reverse order, so ports go before the rig they point into, and the directory goes last.
class EgressPortTest : public testing::Test {
 protected:
  void SetUp() override {
    // A failure here skips the test body, but TearDown still runs; it then finds no ports to
    // close.
    ASSERT_TRUE(rig.started);
    port = openPort(6001);
  }

  // Closes first, waits until the streams have left, and only then drops the vector's reference. A
  // test that closed its port itself gets a second close here, so close() must bear being called
  // twice.
  void TearDown() override {
    for (auto& open : ports) {
      rig.queue.runAndWait([&] { open->close(); });
      EXPECT_TRUE(eventually([&] { return streamCount(*open) == 0; })) << "every stream ends after close";
      rig.queue.runAndWait([&] { open.reset(); });
    }
  }

  // Making the port and giving its listener to the device happen in one queue task. Whatever the
  // number, the host side is the same web.sock, so ports 6001 and 6002 reach one service.
  std::shared_ptr<EgressPort> openPort(uint32_t number) {
    std::shared_ptr<EgressPort> made;
    rig.queue.runAndWait([&] {
      made = EgressPort::make(number, dir / "web.sock", wiring());
      rig.device->setSocketListener(made->listener(), number);
    });
    ports.push_back(made);
    return made;
  }

  // Holds raw pointers into the rig and captures this, so a port must not call through its wiring
  // once the fixture is gone.
  PortWiring wiring() { return PortWiring{&rig.queue, rig.device.get(), [this] { return stopping; }}; }

  size_t streamCount(EgressPort& egress) {
    size_t count = 0;
    rig.queue.runAndWait([&] { count = egress.streams().size(); });
    return count;
  }

  // A guest stream to the port, once the device has answered: whether it
  // was kept.
  std::pair<bool, GuestKey> connect(uint32_t number = 6001) {
    GuestKey key = rig.guest->connect(number);
    bool answered = rig.guest->waitFor([&](VsockGuestDriver& g) {
      auto* s = g.stream(key);
      return s->connected || s->reset;
    });
    EXPECT_TRUE(answered);
    // Reads connected rather than the absence of a reset: with no host service a stream is
    // accepted and then soon reset, and it must still count as kept.
    return {rig.guest->snapshot(key).connected, key};
  }

  bool waitForReset(GuestKey key) {
    return rig.guest->waitFor([&](VsockGuestDriver& g) { return g.stream(key)->reset; });
  }

  TempDir dir;
  Rig rig;
  bool stopping = false;  // machine queue only
  std::shared_ptr<EgressPort> port;
  // Shares ownership of the 6001 port with the port member, so dropping that port means letting go
  // of both.
  std::vector<std::shared_ptr<EgressPort>> ports;
};

TEST_F(EgressPortTest, JoinsEachGuestStreamToANewHostClientBothWays) {
  HostService service(dir / "web.sock");
  auto [kept, key] = connect();
  ASSERT_TRUE(kept);
  UniqueFd host = service.accept();
  ASSERT_TRUE(host);
  rig.guest->send(key, dataFrame("from the guest"));
  EXPECT_EQ(test::readBytes(host.get(), 14), "from the guest");
  ASSERT_TRUE(test::writeBytes(host.get(), "from the host"));
  // The acknowledged 14 is the payload alone; the 4 header bytes sent before it are not counted.
  EXPECT_TRUE(rig.guest->waitFor([&](VsockGuestDriver& g) {
    Decoded got = decode(g.stream(key)->received);
    return got.data == "from the host" && got.acked == 14;
  })) << "the host's bytes arrive framed, and the guest's are acknowledged once taken";
  // Both ends finish: the stream leaves the port's set.
  rig.guest->send(key, endFrame());
  ::shutdown(host.get(), SHUT_WR);
  char byte;
  EXPECT_EQ(::read(host.get(), &byte, 1), 0) << "the guest's end frame ends the service's stream";
  EXPECT_TRUE(rig.guest->waitFor([&](VsockGuestDriver& g) { return decode(g.stream(key)->received).ended; }));
  // With both end frames through, the guest closes its stream.
  rig.guest->shutdown(key, kShutdownReceive | kShutdownSend);
  EXPECT_TRUE(waitForReset(key));
  EXPECT_TRUE(eventually([&] { return streamCount(*port) == 0; }));
}

TEST_F(EgressPortTest, WithNoHostServiceEachStreamEndsWithAPacedLineAndThePortStaysOpen) {
  const std::string path = dir / "web.sock";
  // Capturing starts before the first connect, because the first failure is the one whose line
  // must appear.
  StderrCapture errors;
  const int attempts = 30;
  std::vector<GuestKey> keys;
  for (int i = 0; i < attempts; ++i) {
    auto [kept, key] = connect();
    EXPECT_TRUE(kept) << "the port takes the stream before it knows the host side";
    keys.push_back(key);
  }
  for (GuestKey key : keys) EXPECT_TRUE(waitForReset(key)) << "the guest sees its stream closed";
  EXPECT_TRUE(eventually([&] { return streamCount(*port) == 0; }));
  // An empty task serves as a barrier: work already waiting on the machine queue gets its turn
  // before the capture is read.
  rig.queue.runAndWait([] {});
  std::string err = errors.finish();
  const std::string line = "movik-vm: egress 6001: cannot connect to " + path + ": No such file or directory\n";
  EXPECT_EQ(err.substr(0, line.size()), line) << err;
  const size_t lines = countOf(err, "egress 6001: cannot connect to");
  EXPECT_GE(lines, 1u);
  EXPECT_LT(lines, static_cast<size_t>(attempts)) << "a burst of failures is paced:\n" << err;

  HostService service(path);
  auto [kept, key] = connect();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(service.accept()) << "a later stream reaches a service that came up";
}

TEST_F(EgressPortTest, KeepsSixtyFourLiveStreamsAndRefusesMoreWithAPacedLine) {
  HostService service(dir / "web.sock");
  std::vector<GuestKey> keys;
  std::vector<UniqueFd> hosts;
  for (size_t i = 0; i < kMostEgressStreams; ++i) {
    auto [kept, key] = connect();
    ASSERT_TRUE(kept) << i;
    keys.push_back(key);
    // The host ends are kept in the vector because closing one would end its stream and bring the
    // count below the limit.
    hosts.push_back(service.accept());
  }
  EXPECT_EQ(streamCount(*port), kMostEgressStreams);

  StderrCapture errors;
  const int refusals = 20;
  for (int i = 0; i < refusals; ++i) EXPECT_FALSE(connect().first);
  // Another port's streams do not count against this one.
  std::shared_ptr<EgressPort> other = openPort(6002);
  EXPECT_TRUE(connect(6002).first);
  rig.queue.runAndWait([] {});
  std::string err = errors.finish();
  EXPECT_EQ(err.substr(0, 45), "movik-vm: egress 6001: too many connections\n") << err;
  const size_t lines = countOf(err, "egress 6001: too many connections");
  EXPECT_GE(lines, 1u);
  EXPECT_LT(lines, static_cast<size_t>(refusals)) << err;

  // One ends; once its end is heard, a new stream is kept again.
  rig.guest->reset(keys.front());
  // The port hears of the reset some time later, so connecting without this wait could still meet
  // a full port.
  EXPECT_TRUE(eventually([&] { return streamCount(*port) < kMostEgressStreams; }));
  EXPECT_TRUE(connect().first);
}

TEST_F(EgressPortTest, CloseEndsLiveStreamsAndRefusesNewOnes) {
  HostService service(dir / "web.sock");
  auto [kept, key] = connect();
  ASSERT_TRUE(kept);
  UniqueFd host = service.accept();
  rig.guest->send(key, dataFrame("waits"));
  EXPECT_EQ(test::readBytes(host.get(), 5), "waits");
  rig.queue.runAndWait([&] { port->close(); });
  bool removed = false;
  // Asks the port directly, since with its listener removed the device would not pass a new stream
  // on to it.
  rig.queue.runAndWait([&] { removed = !port->shouldAcceptNewStream(99).has_value(); });
  EXPECT_TRUE(removed) << "a closed port keeps nothing, even offered past the device";
  EXPECT_TRUE(waitForReset(key)) << "the guest is told its stream is over";
  char byte;
  // Accepts 0 for an orderly end and -1 for a connection that was reset; only a byte of data
  // fails.
  EXPECT_LE(::read(host.get(), &byte, 1), 0) << "the service's connection is closed";
  EXPECT_TRUE(eventually([&] { return streamCount(*port) == 0; }));
  EXPECT_FALSE(connect().first) << "its listener is gone";
}

TEST_F(EgressPortTest, CloseWhileConnectingEndsTheStreamAndConnectsNothingLater) {
  // A service whose backlog is full: the device waits for room.
  HostService slow(dir / "web.sock", 0);
  sockaddr_un address{};
  fillAddress(address, dir / "web.sock");
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 16; ++i) {
    UniqueFd filler(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // The sockets are nonblocking, so a connect to a full backlog fails at once instead of hanging
    // the test. That failure ends the loop, and fillers holds exactly the clients that are
    // waiting.
    if (::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
    fillers.push_back(std::move(filler));
  }
  StderrCapture errors;
  auto [kept, key] = connect();
  ASSERT_TRUE(kept);
  EXPECT_EQ(streamCount(*port), 1u) << "the machine queue did not wait for the host side";
  rig.queue.runAndWait([&] { port->close(); });
  EXPECT_TRUE(waitForReset(key));
  EXPECT_TRUE(eventually([&] { return streamCount(*port) == 0; }));
  // The service takes its waiting clients at last: none of them is the
  // stream's, which was never connected.
  for (size_t i = 0; i < fillers.size(); ++i) EXPECT_TRUE(slow.accept());
  pollfd more{slow.fd(), POLLIN, 0};
  // Poll returns 0 when 200 ms pass with no client waiting. The accepts above have taken every
  // filler, so a client found now could only be the stream's.
  EXPECT_EQ(::poll(&more, 1, 200), 0) << "no client is left in the service's backlog";
  rig.queue.runAndWait([] {});
  EXPECT_EQ(countOf(errors.finish(), "cannot connect"), 0u) << "a closed port says nothing of it";
}

TEST_F(EgressPortTest, AStreamEndingAfterItsPortWasDroppedChangesNothing) {
  HostService service(dir / "web.sock");
  auto [kept, key] = connect();
  ASSERT_TRUE(kept);
  UniqueFd host = service.accept();
  // Dropped without close: only the device's stream is left.
  std::weak_ptr<EgressPort> weak = port;
  rig.queue.runAndWait([&] {
    rig.device->removeSocketListener(6001);
    // TearDown then has nothing to close, so the stream's end below arrives with no port left to
    // hear it.
    ports.clear();
    port.reset();
  });
  EXPECT_TRUE(weak.expired()) << "a stream never keeps its port alive";
  host.reset();
  rig.guest->reset(key);
  rig.queue.runAndWait([] {});
  EXPECT_TRUE(rig.guest->waitFor([](VsockGuestDriver& g) { return g.allTransmitted(); }));
}

TEST_F(EgressPortTest, RefusesEveryNewStreamOnceStopping) {
  HostService service(dir / "web.sock");
  // Set on the machine queue, where the wiring's callback reads it, so the next connect is sure to
  // see the change.
  rig.queue.runAndWait([&] { stopping = true; });
  StderrCapture errors;
  EXPECT_FALSE(connect().first);
  rig.queue.runAndWait([] {});
  EXPECT_EQ(errors.finish(), "") << "refused silently";
  EXPECT_EQ(streamCount(*port), 0u);
}

}  // namespace
}  // namespace movik
