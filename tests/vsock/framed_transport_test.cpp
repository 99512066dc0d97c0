// Egress streams served by the transport on one thread, with the clock the
// test moves: the guest speaks the egress frame format in packets cut
// anywhere, the host end is a real service's unix socket, and what each
// side sees is checked: frames and acknowledgements for the guest, plain
// bytes and ends for the service, cut-offs and what is said of them.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/socket_address.h"
#include "bridge/egress_frame.h"
#include "platform/vsock/vsock_packet.h"
#include "vsock/transport_rig.h"

namespace movik {
namespace {

using test::TransportRig;

constexpr uint32_t kEgressPort = 6000;
constexpr uint32_t kGuestPort = 41000;
constexpr uint64_t kToken = 77;

std::string header(uint32_t value) {
  uint8_t bytes[4];
  egressFramePutHeader(bytes, value);
  return std::string(reinterpret_cast<const char*>(bytes), 4);
}
std::string dataFrame(const std::string& payload) { return header(static_cast<uint32_t>(payload.size())) + payload; }
std::string ackFrame(uint32_t count) { return header(egressAckHeader(count)); }
std::string endFrame() { return header(0); }

PacketHeader g(uint16_t op, uint32_t flags = 0) {
  PacketHeader h = TransportRig::header(op, kGuestPort, kEgressPort, 1 << 20);
  h.flags = flags;
  return h;
}

// A service listening at a path of its own.
class Service {
 public:
  explicit Service(int backlog = 16) {
    char dir[] = "/tmp/mvk-framed.XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    _dir = dir;
    path = _dir + "/service.sock";
    listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    EXPECT_TRUE(fillAddress(address, path));
    EXPECT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener.get(), backlog), 0);
  }
  ~Service() {
    listener.reset();
    unlink(path.c_str());
    rmdir(_dir.c_str());
  }
  UniqueFd accept() { return UniqueFd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)); }

  std::string path;
  UniqueFd listener;

 private:
  std::string _dir;
};

// The frames the guest got since last asked, joined from its data packets,
// and the other packets' ops.
struct GuestSide {
  std::string frames;
  std::vector<uint16_t> ops;
};
GuestSide guestGets(TransportRig& rig) {
  GuestSide side;
  for (const test::GuestPacket& p : rig.received()) {
    if (p.header.op == kOpData) {
      side.frames += p.payload;
    } else {
      side.ops.push_back(p.header.op);
    }
  }
  return side;
}

// What a cut-off stream's guest gets: both ways are over. Its close (a
// reset) then ends the stream.
void expectCutOff(TransportRig& rig, const GuestSide& got) {
  ASSERT_EQ(got.ops, std::vector<uint16_t>{kOpShutdown});
  rig.transmit(g(kOpReset));
  rig.turn();
  EXPECT_EQ(rig.transport.streamCount(), 0u);
}

// The guest asks for the egress port and the host takes it, toward path.
void openStream(TransportRig& rig, const std::string& path) {
  rig.offerReceive();
  rig.transmit(g(kOpRequest));
  rig.turn();
  ASSERT_EQ(rig.asked.size(), 1u);
  rig.transport.decideFramed(rig.asked.back().first, path, kToken, rig.now);
  rig.asked.clear();
  rig.turn();
}

TEST(FramedTransportTest, FramesCutAcrossPacketsCarryBytesBothWaysAndEndCleanly) {
  TransportRig rig;
  Service service;
  openStream(rig, service.path);
  EXPECT_EQ(guestGets(rig).ops, std::vector<uint16_t>{kOpResponse});
  UniqueFd peer = service.accept();
  ASSERT_TRUE(peer) << "one connection per guest stream";

  // Frames cut anywhere: inside a header, inside a payload.
  std::string frames = dataFrame("hello ") + dataFrame("world");
  rig.transmit(g(kOpData), frames.substr(0, 2));
  rig.transmit(g(kOpData), frames.substr(2, 7));
  rig.transmit(g(kOpData), frames.substr(9));
  rig.turn();
  EXPECT_EQ(TransportRig::hostReads(peer.get()).first, "hello world");
  // Acknowledged for what the service took, and for nothing else.
  EXPECT_EQ(guestGets(rig).frames, ackFrame(11));

  ASSERT_EQ(send(peer.get(), "pong", 4, MSG_DONTWAIT), 4);
  rig.turn();
  EXPECT_EQ(guestGets(rig).frames, dataFrame("pong"));
  rig.transmit(g(kOpData), ackFrame(4));
  shutdown(peer.get(), SHUT_WR);
  rig.turn();
  GuestSide ended = guestGets(rig);
  EXPECT_EQ(ended.frames, endFrame());
  EXPECT_TRUE(ended.ops.empty()) << "the stream itself stays open for the guest's side";

  rig.transmit(g(kOpData), dataFrame("bye") + endFrame());
  rig.transmit(g(kOpShutdown, kShutdownSend | kShutdownReceive));
  rig.turn();
  EXPECT_EQ(TransportRig::hostReads(peer.get()), std::make_pair(std::string("bye"), true));
  // The guest takes nothing more once closed: it is answered by the reset.
  GuestSide closing = guestGets(rig);
  EXPECT_EQ(closing.frames, "");
  EXPECT_EQ(closing.ops, std::vector<uint16_t>{kOpReset});
  EXPECT_TRUE(rig.violations.empty());
  EXPECT_EQ(rig.servedEnds, std::vector<uint64_t>{kToken});
  EXPECT_EQ(rig.transport.streamCount(), 0u);
}

TEST(FramedTransportTest, AGuestThatBreaksTheFormatIsCutOffWithItsViolation) {
  struct Case {
    const char* name;
    std::vector<std::string> packets;
    bool hostEndsFirst;      // the service ended and its end frame went out
    uint32_t guestShutdown;  // flags of a shutdown after the packets, or none
    const char* said;        // the violation said, or none
    std::string serviceGets; // the data of whole frames before the end
  };
  const Case cases[] = {
      {"a broken frame", {header(0x10001)}, false, 0, "the guest sent a broken frame", ""},
      {"a broken frame after data in the same packet", {dataFrame("ab") + ackFrame(0)}, false, 0,
       "the guest sent a broken frame", ""},
      {"an acknowledgement of nothing sent", {ackFrame(1)}, false, 0,
       "the guest acknowledged more than the host sent", ""},
      {"its close inside a header", {dataFrame("ab") + std::string("\x00\x00", 2)}, true,
       kShutdownSend | kShutdownReceive, "the guest's data ended inside a frame", "ab"},
      {"its close inside a payload", {dataFrame("abcd").substr(0, 6)}, true, kShutdownSend,
       "the guest's data ended inside a frame", "ab"},
      {"its close before its end frame", {dataFrame("ab")}, true, kShutdownSend | kShutdownReceive,
       "the guest's data ended before the end frame", "ab"},
      {"its close before the service's end frame", {endFrame()}, false, kShutdownSend | kShutdownReceive,
       nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportRig rig;
    Service service;
    openStream(rig, service.path);
    UniqueFd peer = service.accept();
    ASSERT_TRUE(peer);
    if (c.hostEndsFirst) shutdown(peer.get(), SHUT_WR);
    rig.turn();
    EXPECT_EQ(guestGets(rig).frames, c.hostEndsFirst ? endFrame() : "");
    for (const std::string& packet : c.packets) rig.transmit(g(kOpData), packet);
    if (c.guestShutdown) rig.transmit(g(kOpShutdown, c.guestShutdown));
    rig.turn();
    // The service sees the end at once, and nothing of a packet cut off.
    EXPECT_EQ(TransportRig::hostReads(peer.get()), std::make_pair(c.serviceGets, true));
    EXPECT_EQ(rig.violations, c.said ? std::vector<std::string>{c.said} : std::vector<std::string>{});
    EXPECT_EQ(rig.servedEnds, std::vector<uint64_t>{kToken});
    GuestSide got = guestGets(rig);
    if (c.guestShutdown == (kShutdownSend | kShutdownReceive)) {
      // A guest that closed both ways is answered by the reset that ends it.
      EXPECT_EQ(got.ops, std::vector<uint16_t>{kOpReset});
      EXPECT_EQ(rig.transport.streamCount(), 0u);
    } else {
      expectCutOff(rig, got);
    }
  }
}

TEST(FramedTransportTest, AServiceThatCannotBeReachedClosesTheTakenStream) {
  TransportRig rig;
  openStream(rig, "/nonexistent/mvk/service.sock");
  // Taken at once, then closed, as the guest sees it.
  std::vector<test::GuestPacket> got = rig.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header.op, kOpResponse);
  EXPECT_EQ(got[1].header.op, kOpShutdown);
  EXPECT_EQ(got[1].header.flags, kShutdownSend | kShutdownReceive);
  ASSERT_EQ(rig.serviceFailures.size(), 1u);
  EXPECT_EQ(rig.serviceFailures[0].first, kToken);
  EXPECT_EQ(rig.serviceFailures[0].second, "No such file or directory");
  EXPECT_EQ(rig.servedEnds, std::vector<uint64_t>{kToken});
  EXPECT_TRUE(rig.violations.empty());
}

TEST(FramedTransportTest, AServiceWithAFullBacklogIsTriedUntilItsTimeLimit) {
  enum class Course { roomInTime, noRoom, cutOffWhileWaiting };
  for (Course course : {Course::roomInTime, Course::noRoom, Course::cutOffWhileWaiting}) {
    bool takesInTime = course == Course::roomInTime;
    SCOPED_TRACE(static_cast<int>(course));
    TransportRig rig;
    Service service(0);
    // The one connection a backlog of none holds.
    UniqueFd blocker(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    ASSERT_TRUE(fillAddress(address, service.path));
    ASSERT_EQ(connect(blocker.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    openStream(rig, service.path);
    EXPECT_EQ(guestGets(rig).ops, std::vector<uint16_t>{kOpResponse});
    // The guest's bytes wait for the service meanwhile.
    rig.transmit(g(kOpData), dataFrame("early"));
    rig.advance(kServiceRetryNs);
    rig.advance(kServiceRetryNs);
    EXPECT_TRUE(rig.serviceFailures.empty());
    if (takesInTime) {
      UniqueFd first = service.accept();
      ASSERT_TRUE(first);
      rig.advance(kServiceRetryNs);
      UniqueFd peer = service.accept();
      ASSERT_TRUE(peer);
      rig.turn();
      EXPECT_EQ(TransportRig::hostReads(peer.get()).first, "early");
      EXPECT_EQ(guestGets(rig).frames, ackFrame(5));
      EXPECT_TRUE(rig.serviceFailures.empty());
      continue;
    }
    if (course == Course::cutOffWhileWaiting) {
      // The port closed: no later try reaches the service, even with room.
      rig.transport.cutOff(kToken, rig.now);
      rig.turn();
      EXPECT_EQ(rig.servedEnds, std::vector<uint64_t>{kToken});
      expectCutOff(rig, guestGets(rig));
      UniqueFd first = service.accept();
      rig.advance(kServiceRetryNs);
      EXPECT_FALSE(service.accept());
      EXPECT_TRUE(rig.serviceFailures.empty());
      continue;
    }
    rig.advance(kServiceConnectNs);
    ASSERT_EQ(rig.serviceFailures.size(), 1u);
    EXPECT_EQ(rig.serviceFailures[0].second, "the service did not accept in time");
    EXPECT_EQ(rig.servedEnds, std::vector<uint64_t>{kToken});
    expectCutOff(rig, guestGets(rig));
  }
}

TEST(FramedTransportTest, TheHostIsReadNoFurtherThanTheWindowAndItsEndWaitsForRoom) {
  TransportRig rig;
  Service service;
  openStream(rig, service.path);
  guestGets(rig);
  UniqueFd peer = service.accept();
  ASSERT_TRUE(peer);
  int big = 4 << 20;
  setsockopt(peer.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  const std::string chunk(65536, 'w');
  uint64_t written = 0;
  uint64_t payload = 0;
  uint64_t consumed = 0;
  // The service writes a window and a bit more, then ends; the guest takes
  // every packet (and says so) but acknowledges no frame. Its first bytes
  // come alone, so that later reads, each filling many receive buffers,
  // meet the window's end inside one of them.
  for (int round = 0; round < 200 && payload < kEgressWindow + 1; ++round) {
    const uint64_t target = round == 0 ? 100'000 : kEgressWindow + 100;
    while (written < target) {
      ssize_t n = send(peer.get(), chunk.data(), std::min<uint64_t>(chunk.size(), target - written),
                       MSG_DONTWAIT);
      if (n <= 0) break;
      written += static_cast<uint64_t>(n);
    }
    if (written == kEgressWindow + 100) shutdown(peer.get(), SHUT_WR);
    rig.offerReceive();
    rig.turn();
    std::string frames = guestGets(rig).frames;
    consumed += frames.size();
    // Data frames only: count their payload.
    for (size_t at = 0; at + 4 <= frames.size();) {
      uint32_t length = static_cast<uint32_t>(static_cast<uint8_t>(frames[at])) << 24 |
                        static_cast<uint32_t>(static_cast<uint8_t>(frames[at + 1])) << 16 |
                        static_cast<uint32_t>(static_cast<uint8_t>(frames[at + 2])) << 8 |
                        static_cast<uint8_t>(frames[at + 3]);
      ASSERT_NE(length, 0u) << "no end frame while the window is full";
      payload += length;
      at += 4 + length;
    }
    rig.transmit(TransportRig::header(kOpCreditUpdate, kGuestPort, kEgressPort, 1 << 20,
                                      static_cast<uint32_t>(consumed)));
    if (payload == kEgressWindow) break;
  }
  ASSERT_EQ(payload, kEgressWindow);
  rig.offerReceive();
  rig.turn();
  EXPECT_EQ(guestGets(rig).frames, "") << "nothing more without an acknowledgement";
  // An acknowledgement opens the window by its count: that much, then the
  // service's end only once the rest has gone.
  PacketHeader data = TransportRig::header(kOpData, kGuestPort, kEgressPort, 1 << 20, static_cast<uint32_t>(consumed));
  rig.transmit(data, ackFrame(60));
  rig.turn();
  EXPECT_EQ(guestGets(rig).frames, dataFrame(std::string(60, 'w')));
  data.forwarded += 64;
  rig.transmit(data, ackFrame(kEgressWindow - 60));
  rig.turn();
  EXPECT_EQ(guestGets(rig).frames, dataFrame(std::string(40, 'w')) + endFrame());
}

TEST(FramedTransportTest, ACutOffEndsTheStreamForBothSides) {
  TransportRig rig;
  Service service;
  openStream(rig, service.path);
  guestGets(rig);
  UniqueFd peer = service.accept();
  ASSERT_TRUE(peer);
  rig.transmit(g(kOpData), dataFrame("x"));
  rig.turn();
  EXPECT_EQ(TransportRig::hostReads(peer.get()).first, "x");
  rig.transport.cutOff(kToken, rig.now);
  rig.turn();
  EXPECT_EQ(TransportRig::hostReads(peer.get()), std::make_pair(std::string(), true));
  EXPECT_EQ(rig.servedEnds, std::vector<uint64_t>{kToken});
  EXPECT_TRUE(rig.violations.empty());
  // Said once, however often asked.
  rig.transport.cutOff(kToken, rig.now);
  EXPECT_EQ(rig.servedEnds.size(), 1u);
  // A guest that does not close in time is reset.
  EXPECT_EQ(guestGets(rig).ops, std::vector<uint16_t>{kOpShutdown});
  rig.advance(kGuestAnswerNs);
  EXPECT_EQ(guestGets(rig).ops, std::vector<uint16_t>{kOpReset});
  EXPECT_EQ(rig.transport.streamCount(), 0u);
}

}  // namespace
}  // namespace movik
