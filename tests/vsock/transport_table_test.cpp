// The transport driven on one thread with a clock the test moves: sequences
// of the guest's packets against the packets the guest gets back, what the
// host end sees and what is said of the guest's faults; and the time limits,
// reached by moving the clock rather than by waiting.
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/vsock/vsock_packet.h"
#include "vsock/transport_rig.h"

namespace movik {
namespace {

using test::TransportRig;

constexpr uint32_t kHostPort = 6000;
constexpr uint32_t kGuestPort = 40000;

// The guest asks for the host port and the host accepts: the host's end.
UniqueFd acceptedStream(TransportRig& rig, uint32_t guestPort = kGuestPort, int sendBuffer = 0) {
  rig.offerReceive();
  rig.transmit(TransportRig::header(kOpRequest, guestPort, kHostPort));
  rig.turn();
  UniqueFd hostEnd = rig.accept(sendBuffer);
  std::vector<uint16_t> ops = rig.receivedOps();
  EXPECT_EQ(ops, std::vector<uint16_t>{kOpResponse});
  return hostEnd;
}

PacketHeader h(uint16_t op, uint32_t flags = 0) {
  PacketHeader header = TransportRig::header(op, kGuestPort, kHostPort);
  header.flags = flags;
  return header;
}

TEST(TransportTableTest, GuestPacketSequencesOnAnAcceptedStream) {
  struct Step {
    PacketHeader header;
    std::string payload;
    bool keepLength = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<uint16_t> toGuest;  // what the guest gets back
    std::string hostReads;
    bool hostSeesEnd;
    const char* said;  // part of the one fault said, or none
  };
  PacketHeader tooLong = h(kOpData);
  tooLong.length = 5000;
  PacketHeader foreign = h(kOpData);
  foreign.sourceCid = 7;
  PacketHeader wrongType = h(kOpCreditUpdate);
  wrongType.type = 2;
  PacketHeader elsewhere = TransportRig::header(kOpData, kGuestPort + 1, kHostPort);
  PacketHeader elsewhereReset = TransportRig::header(kOpReset, kGuestPort + 1, kHostPort);
  const Case cases[] = {
      {"data reaches the host end", {{h(kOpData), "hello"}, {h(kOpData), " there"}}, {}, "hello there", false, nullptr},
      {"empty data is nothing", {{h(kOpData), ""}}, {}, "", false, nullptr},
      {"a credit request is answered", {{h(kOpCreditRequest)}}, {kOpCreditUpdate}, "", false, nullptr},
      {"a credit update asks nothing", {{h(kOpCreditUpdate)}}, {}, "", false, nullptr},
      {"the guest's end of sending", {{h(kOpData), "last"}, {h(kOpShutdown, kShutdownSend)}}, {}, "last", true,
       nullptr},
      {"both ways over: the device resets", {{h(kOpShutdown, kShutdownSend | kShutdownReceive)}}, {kOpReset}, "",
       true, nullptr},
      {"the guest resets", {{h(kOpData), "bye"}, {h(kOpReset)}}, {}, "bye", true, nullptr},
      {"a packet from another cid", {{foreign, "x"}}, {}, "", false, "from cid 7"},
      {"data of no stream", {{elsewhere, "x"}}, {kOpReset}, "", false, nullptr},
      {"a reset of no stream", {{elsewhereReset}}, {}, "", false, nullptr},
      {"shutdown flags out of range", {{h(kOpShutdown, 4)}}, {kOpReset}, "", true, "shutdown flags 4"},
      {"data after the guest's shutdown", {{h(kOpShutdown, kShutdownSend)}, {h(kOpData), "late"}}, {kOpReset}, "",
       true, "data after its shutdown"},
      {"a second request", {{h(kOpRequest)}}, {kOpReset}, "", true, "a second request"},
      {"a response to no request", {{h(kOpResponse)}}, {kOpReset}, "", true, "a response to no request"},
      {"an unknown operation", {{h(9)}}, {kOpReset}, "", true, "operation 9"},
      {"another socket type", {{wrongType}}, {kOpReset}, "", true, "socket type 2"},
      {"a length beyond the packet", {{tooLong, "short", true}}, {kOpReset}, "", true, "payload length of 5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportRig rig;
    UniqueFd hostEnd = acceptedStream(rig);
    for (const Step& step : c.steps) rig.transmit(step.header, step.payload, step.keepLength);
    rig.turn();
    rig.turn();
    EXPECT_EQ(rig.receivedOps(), c.toGuest);
    auto [bytes, ended] = TransportRig::hostReads(hostEnd.get());
    EXPECT_EQ(bytes, c.hostReads);
    EXPECT_EQ(ended, c.hostSeesEnd);
    if (c.said) {
      ASSERT_EQ(rig.faults.size(), 1u);
      EXPECT_NE(rig.faults[0].second.find(c.said), std::string::npos) << rig.faults[0].second;
    } else {
      EXPECT_TRUE(rig.faults.empty()) << rig.faults[0].second;
    }
  }
}

// Nobody reads the host end: the guest that sends beyond the buffer it was
// given loses its stream, and another stream carries on.
TEST(TransportTableTest, AGuestThatSendsBeyondItsCreditLosesThatStreamOnly) {
  TransportRig rig;
  UniqueFd victim = acceptedStream(rig);
  UniqueFd bystander = acceptedStream(rig, kGuestPort + 1);
  std::string chunk(kMaxPacketPayload, 'v');
  bool reset = false;
  for (uint32_t sent = 0; !reset && sent <= kStreamBuffer + (4u << 20); sent += chunk.size()) {
    rig.transmit(h(kOpData), chunk);
    rig.turn();
    for (uint16_t op : rig.receivedOps()) reset = reset || op == kOpReset;
    rig.offerReceive();
  }
  EXPECT_TRUE(reset);
  EXPECT_TRUE(rig.said("beyond the credit"));
  rig.transmit(TransportRig::header(kOpData, kGuestPort + 1, kHostPort), "still here");
  rig.turn();
  EXPECT_EQ(TransportRig::hostReads(bystander.get()).first, "still here");
}

// The host end's bytes go into the guest's receive buffers within the
// credit the guest gave, and more once it consumed some.
TEST(TransportTableTest, TheHostEndsBytesGoWithinTheGuestsCredit) {
  TransportRig rig;
  UniqueFd hostEnd = acceptedStream(rig);
  // The guest's buffer is 65536 bytes (the request said so).
  std::string bytes(100000, 'h');
  ASSERT_EQ(send(hostEnd.get(), bytes.data(), bytes.size(), MSG_DONTWAIT), ssize_t(bytes.size()));
  rig.offerReceive();
  rig.turn();
  uint64_t got = 0;
  for (const test::GuestPacket& p : rig.received()) got += p.payload.size();
  EXPECT_EQ(got, 65536u);
  rig.offerReceive();
  rig.transmit(TransportRig::header(kOpCreditUpdate, kGuestPort, kHostPort, 65536, 65536));
  rig.turn();
  for (const test::GuestPacket& p : rig.received()) got += p.payload.size();
  EXPECT_EQ(got, bytes.size());
}

TEST(TransportTableTest, ARequestNobodyDecidesOnIsRefusedAfterItsTimeLimit) {
  TransportRig rig;
  rig.offerReceive();
  rig.transmit(h(kOpRequest));
  rig.turn();
  ASSERT_EQ(rig.asked.size(), 1u);
  rig.advance(kDecisionNs - 1);
  EXPECT_TRUE(rig.receivedOps().empty());
  rig.advance(1);
  EXPECT_EQ(rig.receivedOps(), std::vector<uint16_t>{kOpReset});
  // A decision that comes late finds no stream.
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd hostEnd(ends[1]);
  rig.transport.decide(rig.asked[0].first, UniqueFd(ends[0]), rig.now);
  rig.turn();
  EXPECT_TRUE(rig.receivedOps().empty());
  EXPECT_TRUE(TransportRig::hostReads(hostEnd.get()).second);
  EXPECT_EQ(rig.transport.streamCount(), 0u);
}

TEST(TransportTableTest, AConnectTheGuestDoesNotAnswerFailsAfterFiveSeconds) {
  TransportRig rig;
  rig.offerReceive();
  rig.transport.connect(5000, 7, rig.now);
  rig.turn();
  std::vector<test::GuestPacket> request = rig.received();
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(request[0].header.op, kOpRequest);
  rig.advance(kGuestAnswerNs - 1);
  EXPECT_FALSE(rig.connects[7].answered);
  rig.advance(1);
  EXPECT_TRUE(rig.connects[7].answered);
  EXPECT_EQ(rig.connects[7].error, "the guest did not answer within 5 s");
  EXPECT_EQ(rig.receivedOps(), std::vector<uint16_t>{kOpReset});
  // The guest's late answer is refused as one of no stream.
  rig.transmit(TransportRig::header(kOpResponse, 5000, request[0].header.sourcePort));
  rig.turn();
  EXPECT_EQ(rig.receivedOps(), std::vector<uint16_t>{kOpReset});
}

TEST(TransportTableTest, AnAnsweredConnectGivesTheHostItsEnd) {
  TransportRig rig;
  rig.offerReceive();
  rig.transport.connect(5000, 7, rig.now);
  rig.turn();
  std::vector<test::GuestPacket> request = rig.received();
  ASSERT_EQ(request.size(), 1u);
  rig.transmit(TransportRig::header(kOpResponse, 5000, request[0].header.sourcePort));
  rig.turn();
  ASSERT_TRUE(rig.connects[7].answered);
  ASSERT_TRUE(rig.connects[7].hostEnd);
  rig.transmit(TransportRig::header(kOpData, 5000, request[0].header.sourcePort), "ping");
  rig.turn();
  char buffer[8];
  EXPECT_EQ(recv(rig.connects[7].hostEnd.get(), buffer, sizeof buffer, MSG_DONTWAIT), 4);
}

// The host closes, the device tells the guest both ways are over; a guest
// that never resets is reset after five seconds.
TEST(TransportTableTest, AGuestThatDoesNotCloseAnEndedStreamIsResetInTime) {
  TransportRig rig;
  UniqueFd hostEnd = acceptedStream(rig);
  hostEnd.reset();
  rig.turn();
  std::vector<test::GuestPacket> told = rig.received();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].header.op, kOpShutdown);
  EXPECT_EQ(told[0].header.flags, kShutdownSend | kShutdownReceive);
  rig.advance(kGuestAnswerNs - 1);
  EXPECT_TRUE(rig.receivedOps().empty());
  rig.advance(1);
  EXPECT_EQ(rig.receivedOps(), std::vector<uint16_t>{kOpReset});
  EXPECT_EQ(rig.transport.streamCount(), 0u);
}

// The device ends while the host end has not taken all the guest sent: it
// still gets it, unless it stops reading for two seconds.
TEST(TransportTableTest, AnEndedStreamDrainsToItsHostEndUntilItStopsReading) {
  TransportRig rig;
  UniqueFd hostEnd = acceptedStream(rig, kGuestPort, 65536);
  std::string chunk(kMaxPacketPayload, 'd');
  // All the credit the guest has: more than the socket pair holds.
  for (int i = 0; i < 4; ++i) rig.transmit(h(kOpData), chunk);
  rig.turn();
  rig.transport.endAll("the test ends it", false, rig.now);
  ASSERT_TRUE(rig.transport.draining());
  EXPECT_TRUE(rig.faults.empty());
  char some[16384];
  ASSERT_EQ(recv(hostEnd.get(), some, sizeof some, MSG_DONTWAIT), ssize_t(sizeof some));
  rig.turn();  // the host end read, so there is room: more goes
  rig.advance(kDrainIdleNs - 1);
  EXPECT_TRUE(rig.transport.draining()) << "it took something within the limit";
  rig.advance(kDrainIdleNs);
  EXPECT_FALSE(rig.transport.draining());
  auto [rest, ended] = TransportRig::hostReads(hostEnd.get());
  EXPECT_TRUE(ended);
  EXPECT_LT(sizeof some + rest.size(), 4 * chunk.size()) << "a host end that stopped reading is cut off";
  EXPECT_EQ(rest, std::string(rest.size(), 'd'));
}

// Rings the guest broke: the device stops with one fault said, and its
// streams end.
TEST(TransportTableTest, ABrokenTransmitQueueStopsTheDeviceWithOneFault) {
  constexpr uint16_t size = TransportRig::kQueueSize;
  constexpr uint16_t last = size - 1;
  constexpr uint16_t chained = 1;
  constexpr uint64_t inMemory = TransportRig::kTransmitBuffers;
  constexpr uint64_t memoryEnd = TransportRig::kMemoryBytes;
  struct Case {
    const char* name;
    const char* said;
    std::function<void(TransportRig&)> tamper;
  };
  // Every index the guest chooses is tried at the queue's size, where the
  // table ends, and at the last index, which the device must still follow.
  const std::vector<Case> cases = {
      {"head at the last index, outside memory", "outside the guest's memory",
       [](TransportRig& r) {
         r.transmitDescriptor(last, memoryEnd - 10, 44, 0, 0);
         r.offerTransmitHead(last);
       }},
      {"address wraps", "outside the guest's memory",
       [](TransportRig& r) {
         r.transmitDescriptor(last, ~uint64_t{0} - 4, 44, 0, 0);
         r.offerTransmitHead(last);
       }},
      {"loop", "loop",
       [](TransportRig& r) {
         r.transmitDescriptor(last - 1, inMemory, 44, chained, last);
         r.transmitDescriptor(last, inMemory, 44, chained, last - 1);
         r.offerTransmitHead(last - 1);
       }},
      {"head out of range", "descriptor 500", [](TransportRig& r) { r.offerTransmitHead(500); }},
      {"head at the queue's size", "descriptor 64 on a queue of 64", [](TransportRig& r) { r.offerTransmitHead(size); }},
      {"next at the queue's size", "runs past its queue",
       [](TransportRig& r) {
         r.transmitDescriptor(last, inMemory, 44, chained, size);
         r.offerTransmitHead(last);
       }},
      {"next far past the table", "runs past its queue",
       [](TransportRig& r) {
         r.transmitDescriptor(last - 1, inMemory, 44, chained, 0xffff);
         r.offerTransmitHead(last - 1);
       }},
      {"next at the last index is followed", "outside the guest's memory",
       [](TransportRig& r) {
         r.transmitDescriptor(last - 1, inMemory, 44, chained, last);
         r.transmitDescriptor(last, memoryEnd - 10, 44, 0, 0);
         r.offerTransmitHead(last - 1);
       }},
      {"a whole queue offered at once is taken", "descriptor 64 on a queue of 64",
       [](TransportRig& r) {
         for (uint16_t i = 0; i < size; ++i) r.offerTransmitHead(size);
       }},
      {"one more than a whole queue offered", "offered 65 chains",
       [](TransportRig& r) { r.setTransmitOffered(static_cast<uint16_t>(r.transmitOffered() + size + 1)); }},
      {"index runs ahead", "offered 1000 chains",
       [](TransportRig& r) { r.setTransmitOffered(static_cast<uint16_t>(r.transmitOffered() + 1000)); }},
      {"writable buffer", "device-writable",
       [](TransportRig& r) {
         r.transmitDescriptor(last, inMemory, 44, 2, 0);
         r.offerTransmitHead(last);
       }},
      {"indirect", "indirect",
       [](TransportRig& r) {
         r.transmitDescriptor(last, inMemory, 64, 4, 0);
         r.offerTransmitHead(last);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportRig rig;
    UniqueFd hostEnd = acceptedStream(rig);
    c.tamper(rig);
    rig.turn();
    EXPECT_TRUE(rig.transport.stopped());
    EXPECT_EQ(TransportRig::hostReads(hostEnd.get()), std::make_pair(std::string(), true));
    ASSERT_EQ(rig.faults.size(), 1u);
    EXPECT_EQ(rig.faults[0].first, GuestFault::brokenQueue);
    EXPECT_NE(rig.faults[0].second.find(c.said), std::string::npos) << rig.faults[0].second;
  }
}

// A client's own socket as a stream's host end: the device serves it
// directly. The guest's side of the stream, once it accepted: its port and
// the device's.
struct ServedStream {
  UniqueFd peer;  // the client's far end, as the client program holds it
  uint32_t hostPort = 0;
};

ServedStream servedStream(TransportRig& rig, uint64_t token, int clientSendBuffer = 0) {
  ServedStream served;
  int ends[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  if (clientSendBuffer > 0) setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &clientSendBuffer, sizeof clientSendBuffer);
  served.peer.reset(ends[1]);
  rig.offerReceive();
  rig.transport.serve(5000, UniqueFd(ends[0]), token, rig.now);
  rig.turn();
  std::vector<test::GuestPacket> request = rig.received();
  EXPECT_EQ(request.size(), 1u);
  if (request.empty()) return served;
  served.hostPort = request[0].header.sourcePort;
  rig.transmit(TransportRig::header(kOpResponse, 5000, served.hostPort));
  rig.turn();
  return served;
}

TEST(TransportTableTest, AServedClientIsJoinedToTheGuestWithNoSocketPairBetween) {
  TransportRig rig;
  ServedStream s = servedStream(rig, 9);
  ASSERT_TRUE(rig.connects[9].answered);
  EXPECT_EQ(rig.connects[9].error, "");
  EXPECT_FALSE(rig.connects[9].hostEnd) << "the client's own socket is the stream's";

  ASSERT_EQ(send(s.peer.get(), "ping", 4, MSG_DONTWAIT), 4);
  rig.turn();
  std::vector<test::GuestPacket> got = rig.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "ping");
  rig.transmit(TransportRig::header(kOpData, 5000, s.hostPort), "pong");
  rig.turn();
  EXPECT_EQ(TransportRig::hostReads(s.peer.get()), std::make_pair(std::string("pong"), false));

  // The client ends its sending: the guest hears of it, and still sends.
  shutdown(s.peer.get(), SHUT_WR);
  rig.turn();
  got = rig.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.op, kOpShutdown);
  EXPECT_EQ(got[0].header.flags, kShutdownSend);
  rig.transmit(TransportRig::header(kOpData, 5000, s.hostPort), "after");
  rig.turn();
  EXPECT_EQ(TransportRig::hostReads(s.peer.get()).first, "after");
  EXPECT_TRUE(rig.servedEnds.empty());

  rig.transmit(TransportRig::header(kOpReset, 5000, s.hostPort));
  rig.turn();
  EXPECT_TRUE(TransportRig::hostReads(s.peer.get()).second);
  EXPECT_EQ(rig.servedEnds, std::vector<uint64_t>{9});
  EXPECT_EQ(rig.transport.streamCount(), 0u);
}

TEST(TransportTableTest, AServedClientTheGuestRefusesIsClosedWithTheReason) {
  TransportRig rig;
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd peer(ends[1]);
  rig.offerReceive();
  rig.transport.serve(5000, UniqueFd(ends[0]), 9, rig.now);
  rig.turn();
  std::vector<test::GuestPacket> request = rig.received();
  ASSERT_EQ(request.size(), 1u);
  rig.transmit(TransportRig::header(kOpReset, 5000, request[0].header.sourcePort));
  rig.turn();
  EXPECT_EQ(rig.connects[9].error, "the guest refused the connection");
  EXPECT_TRUE(TransportRig::hostReads(peer.get()).second);
  EXPECT_TRUE(rig.servedEnds.empty()) << "only a stream that was joined ends";
}

// A served client that takes nothing holds back its own guest stream by
// the credit alone: the guest may have no more than the device's buffer in
// flight beyond what the client took, and the stream waits as long as the
// client does; a client that reads again gets every byte, and the guest
// hears of the room.
TEST(TransportTableTest, AServedClientThatTakesNothingHoldsBackOnlyItsStream) {
  TransportRig rig;
  ServedStream s = servedStream(rig, 9, 16384);
  std::string chunk(kMaxPacketPayload, 'c');
  for (int i = 0; i < 4; ++i) rig.transmit(TransportRig::header(kOpData, 5000, s.hostPort), chunk);
  rig.turn();
  rig.received();
  rig.advance(60'000'000'000ULL);
  EXPECT_TRUE(rig.receivedOps().empty()) << "neither reset nor credit while the client takes nothing";
  EXPECT_TRUE(rig.servedEnds.empty());
  std::string got;
  for (int turn = 0; turn < 64 && got.size() < 4 * chunk.size(); ++turn) {
    got += TransportRig::hostReads(s.peer.get()).first;
    rig.turn();
  }
  EXPECT_EQ(got, std::string(4 * chunk.size(), 'c'));
  std::vector<test::GuestPacket> told = rig.received();
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().header.op, kOpCreditUpdate);
  EXPECT_GE(told.back().header.forwarded, kStreamBuffer / 2) << "told once half the buffer is free";
}

// A client that closes is let go of at once, its slot free for the next,
// while the guest is told and closes its side in its own time.
TEST(TransportTableTest, AServedClientThatClosesEndsForTheHostAtOnce) {
  TransportRig rig;
  ServedStream s = servedStream(rig, 9);
  s.peer.reset();
  rig.turn();
  EXPECT_EQ(rig.servedEnds, std::vector<uint64_t>{9});
  std::vector<test::GuestPacket> told = rig.received();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].header.op, kOpShutdown);
  EXPECT_EQ(told[0].header.flags, kShutdownSend | kShutdownReceive);
  EXPECT_EQ(rig.transport.streamCount(), 1u);
  rig.transmit(TransportRig::header(kOpData, 5000, s.hostPort), "late");
  rig.transmit(TransportRig::header(kOpReset, 5000, s.hostPort));
  rig.turn();
  EXPECT_EQ(rig.transport.streamCount(), 0u);
  EXPECT_EQ(rig.servedEnds, std::vector<uint64_t>{9}) << "it ends once";
}

}  // namespace
}  // namespace movik
