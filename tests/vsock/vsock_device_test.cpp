// The socket device against an in-process emulator front-end and guest
// driver: the handshake, streams both ways, credit, the ends of streams, and
// guests that write nonsense.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/socket_harness.h"
#include "platform/vsock/vsock_device.h"
#include "platform/vsock/vsock_transport.h"
#include "platform/queues.h"
#include "vsock/vsock_rig.h"

namespace movik {
namespace {

using test::GuestKey;
using test::StderrCapture;
using test::GuestStream;
using test::VhostUserFrontEnd;
using test::VsockGuestDriver;
using test::Acceptor;
using test::Rig;
using test::deviceLines;
using test::pattern;
using test::readToEnd;
using test::writeAllLater;

TEST(VsockDeviceTest, HandshakeOffersItsFeaturesAndGivesTheGuestCid3) {
  Rig rig;
  ASSERT_TRUE(rig.started);
  // The comparison is exact, so a feature added to the device's offer, or dropped from it, fails
  // here. In virtio and vhost-user numbering bit 32 is version 1, bit 30 the protocol features and
  // bit 29 the event index.
  EXPECT_EQ(rig.frontEnd->features(), (1ULL << 32) | (1ULL << 30) | (1ULL << 29));
  std::vector<uint8_t> reply;
  std::string why;
  ASSERT_TRUE(rig.frontEnd->getConfig(8, reply, why)) << why;
  ASSERT_EQ(reply.size(), 20u);  // the request's header again, then the CID
  uint64_t cid;
  // The 20 bytes are 12 of header and 8 of CID, so the CID starts at offset 12. It is copied out
  // because a byte vector does not promise the alignment a uint64_t read in place would need.
  std::memcpy(&cid, reply.data() + 12, 8);
  EXPECT_EQ(cid, 3u);
  uint32_t size;
  std::memcpy(&size, reply.data() + 4, 4);
  EXPECT_EQ(size, 8u);
}

TEST(VsockDeviceTest, HostConnectCarriesBytesBothWaysExactlyAndEndsEachWay) {
  Rig rig;
  ASSERT_TRUE(rig.started);
  rig.guest->listen(5000);
  std::shared_ptr<Connection> connection = rig.connect(5000);
  ASSERT_TRUE(connection);
  GuestKey key = rig.acceptedOn(5000);
  int fd = connection->fileDescriptor();

  // Different seeds keep the two directions from being mistaken for each other, and the extra
  // 12345 bytes make the guest's data end off a power-of-two boundary.
  std::string toGuest = pattern(3 << 20, 1);
  std::string fromGuest = pattern((2 << 20) + 12345, 2);
  // The writer has its own thread because this one must drain the same descriptor meanwhile; both
  // directions are under way at once.
  std::thread writer = writeAllLater(fd, toGuest, true);
  rig.guest->send(key, fromGuest, true);
  std::string got = readToEnd(fd);
  writer.join();
  EXPECT_TRUE(got == fromGuest) << got.size() << " of " << fromGuest.size() << " bytes";
  // Joining the writer shows only that the socket took the bytes, not that the guest has them, so
  // the test waits for both the full count and the shutdown before it compares.
  ASSERT_TRUE(rig.guest->waitFor([&](VsockGuestDriver& g) {
    GuestStream* s = g.stream(key);
    return s && s->received.size() == toGuest.size() && (s->peerShutdown & kShutdownSend);
  })) << rig.guest->snapshot(key).received.size() << " shut " << rig.guest->snapshot(key).peerShutdown << " peerbuf " << rig.guest->snapshot(key).peerBuffer << " reset " << rig.guest->snapshot(key).reset;
  GuestStream s = rig.guest->snapshot(key);
  // Comparing inside EXPECT_TRUE keeps megabytes of pattern out of the failure message, which
  // EXPECT_EQ would print.
  EXPECT_TRUE(s.received == toGuest);
  EXPECT_FALSE(s.overrun);
  connection->close();
}

// A guest keeps no more in flight than the smaller of the two buffers (as
// Linux does), so one whose own buffer is far below the device's must be
// told of its forwarded bytes in time to go on, with no data going its way
// to carry the count.
TEST(VsockDeviceTest, AGuestWithASmallBufferSendingAloneIsNeverLeftWaiting) {
  VsockGuestDriver::Options options;
  options.bufferSize = 16 * 1024;
  Rig rig(options);
  ASSERT_TRUE(rig.started);
  rig.guest->listen(5000);
  std::shared_ptr<Connection> connection = rig.connect(5000);
  ASSERT_TRUE(connection);
  GuestKey key = rig.acceptedOn(5000);
  // 1 MiB is 64 times the 16 KiB buffer, so the transfer finishes only if credit comes back again
  // and again. A stall shows as readToEnd giving up with fewer bytes than were sent.
  std::string fromGuest = pattern(1 << 20, 3);
  rig.guest->send(key, fromGuest, true);
  std::string got = readToEnd(connection->fileDescriptor());
  EXPECT_TRUE(got == fromGuest) << got.size() << " of " << fromGuest.size() << " bytes";
  connection->close();
}

TEST(VsockDeviceTest, GuestConnectsReachTheListenerOrAreReset) {
  Rig rig;
  ASSERT_TRUE(rig.started);
  std::shared_ptr<Acceptor> accepting = rig.listen(6001, true);
  std::shared_ptr<Acceptor> refusing = rig.listen(6002, false);

  // One call, three outcomes: 6001 has a listener that accepts, 6002 one that refuses, and 6003
  // has none.
  GuestKey kept = rig.guest->connect(6001);
  GuestKey refused = rig.guest->connect(6002);
  GuestKey nobody = rig.guest->connect(6003);
  ASSERT_TRUE(rig.guest->waitFor([&](VsockGuestDriver& g) {
    return g.stream(kept)->connected && g.stream(refused)->reset && g.stream(nobody)->reset;
  }));
  // The wait above would also pass for a stream that connected first and was reset afterwards;
  // these checks rule that out.
  EXPECT_FALSE(rig.guest->snapshot(refused).connected);
  EXPECT_FALSE(rig.guest->snapshot(nobody).connected);
  {
    std::lock_guard<std::mutex> held(refusing->lock);
    // The hook counts a call whether it accepts or refuses, so 1 shows that this reset came from
    // the listener's answer and not, as on port 6003, from the lack of a listener.
    EXPECT_EQ(refusing->asked, 1);
  }
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard<std::mutex> held(accepting->lock);
    ASSERT_EQ(accepting->connections.size(), 1u);
    // The shared pointer is copied out so that the lock is not held during the transfer below.
    connection = accepting->connections[0];
  }
  int fd = connection->fileDescriptor();
  std::string up = pattern(1 << 20, 3);
  std::string down = pattern(1 << 20, 4);
  rig.guest->send(kept, up, true);
  // No shutdown follows these bytes, so the two shutdown flags awaited at the end can be put down
  // to close() and not to the writer.
  std::thread writer = writeAllLater(fd, down, false);
  std::string got = readToEnd(fd);
  writer.join();
  EXPECT_TRUE(got == up);
  ASSERT_TRUE(rig.guest->waitFor([&](VsockGuestDriver& g) { return g.stream(kept)->received.size() == down.size(); }));
  EXPECT_TRUE(rig.guest->snapshot(kept).received == down);
  // The host end closes: the guest is told both ways are over.
  connection->close();
  EXPECT_TRUE(rig.guest->waitFor([&](VsockGuestDriver& g) {
    return g.stream(kept)->peerShutdown == (kShutdownReceive | kShutdownSend);
  }));
}

// Packets of several streams come in one batch, in runs of one stream then
// another, while one host end reads late: each host end gets its own bytes
// whole and in order, whether or not the event index is in use.
TEST(VsockDeviceTest, StreamsFromTheGuestArriveWholeAndInOrderWithOrWithoutTheEventIndex) {
  for (bool eventIndex : {false, true}) {
    SCOPED_TRACE(eventIndex ? "event index" : "flags");
    // A small window per stream makes the driver move from stream to stream
    // within one batch.
    VsockGuestDriver::Options options;
    // With 4096-byte packets, a 16384-byte window holds four full ones; after those a stream must
    // wait for credit and the driver turns to another.
    options.maxPacket = 4096;
    options.bufferSize = 16384;
    Rig rig(options, eventIndex);
    ASSERT_TRUE(rig.started);
    // Without this check a front-end that failed to take the feature would let the second round
    // quietly repeat the first.
    ASSERT_EQ(rig.frontEnd->eventIndex(), eventIndex);
    std::shared_ptr<Acceptor> accepting = rig.listen(6001, true);
    constexpr int kStreams = 4;
    std::vector<std::string> sent;
    for (int i = 0; i < kStreams; ++i) {
      GuestKey key = rig.guest->connect(6001);
      // Waiting for one stream to connect before starting the next keeps the acceptor's list in
      // the order of sent. The comparison at the end relies on it: connections[i] must be the host
      // end of the stream that carries sent[i].
      ASSERT_TRUE(rig.guest->waitFor([&](VsockGuestDriver& g) { return g.stream(key)->connected; }));
      sent.push_back(pattern(600000, 20 + i));
      rig.guest->send(key, sent.back(), true);
    }
    std::vector<std::shared_ptr<Connection>> connections;
    {
      std::lock_guard<std::mutex> held(accepting->lock);
      connections = accepting->connections;
    }
    ASSERT_EQ(connections.size(), size_t{kStreams});
    // Sized before the threads start, so each reader writes its own element and the vector never
    // reallocates under them.
    std::vector<std::string> got(kStreams);
    std::vector<std::thread> readers;
    for (int i = 0; i < kStreams; ++i) {
      // The index is captured by value because the loop goes on changing it. The rest is captured
      // by reference, which holds because the threads are joined before those variables go out of
      // scope.
      readers.emplace_back([&, i] {
        // The first host end lets the device's backlog fill before it reads.
        if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        got[i] = readToEnd(connections[i]->fileDescriptor());
      });
    }
    for (std::thread& reader : readers) reader.join();
    for (int i = 0; i < kStreams; ++i) EXPECT_TRUE(got[i] == sent[i]) << "stream " << i << ": " << got[i].size() << " bytes";
  }
}

TEST(VsockDeviceTest, ConnectToAPortNobodyServesFails) {
  Rig rig;
  ASSERT_TRUE(rig.started);
  std::optional<PlatformError> failure;
  // Nothing listens on guest port 5000 here. If no answer came at all, rig.connect would return
  // null without writing failure, which the next assertion tells apart from a refusal.
  EXPECT_FALSE(rig.connect(5000, &failure));
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->description.find("refused"), std::string::npos) << failure->description;
}

TEST(VsockDeviceTest, AGuestThatDoesNotConsumeHoldsBackOnlyItsOwnStream) {
  VsockGuestDriver::Options options;
  options.bufferSize = 64 * 1024;
  Rig rig(options);
  ASSERT_TRUE(rig.started);
  rig.guest->listen(5000);
  std::shared_ptr<Connection> stalled = rig.connect(5000);
  ASSERT_TRUE(stalled);
  GuestKey stalledKey = rig.acceptedOn(5000);
  // Consumption stops before the first byte is written, so the whole of the guest's 64 KiB buffer
  // is still free when the data starts.
  rig.guest->setConsuming(stalledKey, false);
  std::shared_ptr<Connection> flowing = rig.connect(5000);
  ASSERT_TRUE(flowing);
  GuestKey flowingKey = rig.acceptedOn(5000);
  // Both streams go to guest port 5000, so the host port is what tells them apart. Equal keys
  // would mean that acceptedOn had returned the first stream twice.
  ASSERT_FALSE(stalledKey.hostPort == flowingKey.hostPort);

  std::string heldBack = pattern(1 << 20, 5);
  std::string passing = pattern(1 << 20, 6);
  // 1 MiB is far more than the stalled guest will take, so this send may block until consuming
  // resumes, and must not do so on the test's own thread.
  std::thread stalledWriter = writeAllLater(stalled->fileDescriptor(), heldBack, true);
  std::thread flowingWriter = writeAllLater(flowing->fileDescriptor(), passing, true);
  ASSERT_TRUE(rig.guest->waitFor([&](VsockGuestDriver& g) {
    return g.stream(flowingKey)->received.size() == passing.size();
  }));
  EXPECT_TRUE(rig.guest->snapshot(flowingKey).received == passing);
  GuestStream held = rig.guest->snapshot(stalledKey);
  // An exact count checks both sides of the rule: the device uses the whole 65536 bytes of credit
  // and sends nothing beyond it.
  EXPECT_EQ(held.received.size(), options.bufferSize);
  EXPECT_FALSE(held.overrun);

  // The remaining 983040 bytes can move only if the device notices the new credit and takes up a
  // stream it had set aside.
  rig.guest->setConsuming(stalledKey, true);
  ASSERT_TRUE(rig.guest->waitFor([&](VsockGuestDriver& g) {
    return g.stream(stalledKey)->received.size() == heldBack.size();
  }));
  GuestStream done = rig.guest->snapshot(stalledKey);
  EXPECT_TRUE(done.received == heldBack);
  EXPECT_FALSE(done.overrun);
  // The joins come last, since joining the stalled writer before consuming resumed could wait
  // forever.
  stalledWriter.join();
  flowingWriter.join();
}

TEST(VsockDeviceTest, TheGuestsResetAndShutdownReachTheHostAfterEveryByte) {
  Rig rig;
  ASSERT_TRUE(rig.started);
  rig.guest->listen(5000);
  struct Case {
    const char* name;
    uint32_t shutdownFlags;  // 0: reset
    // True where the guest gave up only its sending side and so can still receive.
    bool hostMayStillWrite;
  };
  for (Case c : {Case{"reset", 0, false}, Case{"shutdown send", kShutdownSend, true},
                 Case{"shutdown both", kShutdownSend | kShutdownReceive, false}}) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Connection> connection = rig.connect(5000);
    ASSERT_TRUE(connection);
    GuestKey key = rig.acceptedOn(5000);
    std::string bytes = pattern(300000, 7);
    // Sent without asking for a shutdown, so that the stream ends by the case's own reset or
    // shutdown.
    rig.guest->send(key, bytes);
    // A reset issued while the driver still held unsent bytes could cut them off in the driver
    // itself, and the comparison below would then say nothing about the device.
    ASSERT_TRUE(rig.guest->waitFor([&](VsockGuestDriver& g) { return g.stream(key)->toSend.empty(); }));
    if (c.shutdownFlags) {
      rig.guest->shutdown(key, c.shutdownFlags);
    } else {
      rig.guest->reset(key);
    }
    // The host end is first read here, after the guest's ending was issued, so bytes still on
    // their way must be delivered ahead of the end of the stream.
    EXPECT_TRUE(readToEnd(connection->fileDescriptor()) == bytes);
    if (c.hostMayStillWrite) {
      std::string late = "still here";
      // MSG_NOSIGNAL turns a wrongly closed socket into a failed assertion instead of a SIGPIPE
      // that kills the test program.
      ASSERT_EQ(send(connection->fileDescriptor(), late.data(), late.size(), MSG_NOSIGNAL), ssize_t(late.size()));
      EXPECT_TRUE(rig.guest->waitFor([&](VsockGuestDriver& g) { return g.stream(key)->received == late; }));
    }
    connection->close();
  }
}

TEST(VsockDeviceTest, NonsenseInHeadersIsRefusedWithoutHarmingTheDevice) {
  Rig rig;
  ASSERT_TRUE(rig.started);
  rig.guest->listen(5000);
  std::shared_ptr<Connection> connection = rig.connect(5000);
  ASSERT_TRUE(connection);
  GuestKey key = rig.acceptedOn(5000);
  PacketHeader h;
  h.sourceCid = kGuestCid;
  h.destinationCid = kHostCid;
  // The header is written from the guest's point of view, so the guest's port is the source. Apart
  // from the length it describes a live stream, which leaves the length as the one thing to
  // refuse.
  h.sourcePort = key.guestPort;
  h.destinationPort = key.hostPort;
  h.type = kSocketTypeStream;
  h.op = kOpData;
  h.length = 5000;  // more than the packet carries
  rig.guest->sendRaw(h, "short");
  EXPECT_TRUE(rig.guest->waitFor([&](VsockGuestDriver& g) { return g.stream(key)->reset; }));
  EXPECT_EQ(readToEnd(connection->fileDescriptor()), "");

  // Other nonsense: a foreign CID, an unknown operation, a datagram type.
  PacketHeader foreign = h;
  foreign.sourceCid = 7;
  // Zero matches the empty payload, so this packet is not refused for its length again but for its
  // CID.
  foreign.length = 0;
  rig.guest->sendRaw(foreign, "");
  PacketHeader unknownOp = h;
  unknownOp.op = 99;
  unknownOp.length = 0;
  rig.guest->sendRaw(unknownOp, "");
  // The device still serves new streams.
  std::shared_ptr<Connection> next = rig.connect(5000);
  ASSERT_TRUE(next);
  GuestKey nextKey = rig.acceptedOn(5000);
  rig.guest->send(nextKey, "alive", true);
  EXPECT_EQ(readToEnd(next->fileDescriptor()), "alive");
}

// A ring the guest broke: the device stops with one diagnostic line, its
// streams end, and nothing crashes or hangs. (Every kind of broken ring is
// in the transport's table tests.)
TEST(VsockDeviceTest, ABrokenTransmitQueueStopsTheDeviceWithOneDiagnostic) {
  Rig rig;
  ASSERT_TRUE(rig.started);
  rig.guest->listen(5000);
  std::shared_ptr<Connection> connection = rig.connect(5000);
  ASSERT_TRUE(connection);
  // The capture starts after the connect, so the line count below covers only what the broken ring
  // brings about.
  StderrCapture errors;
  rig.guest->tamper(1, [](VhostUserFrontEnd& f, uint16_t& available) {
    constexpr uint16_t last = VhostUserFrontEnd::kQueueSize - 1;
    uint8_t* d = f.guest(f.descriptorTable(1)) + 16 * last;
    // The buffer starts 10 bytes before the end of guest memory and claims 44, so it begins inside
    // and runs 34 bytes past. A check of the start address alone would miss it.
    uint64_t address = VhostUserFrontEnd::kMemoryBytes - 10;
    uint32_t length = 44;
    std::memcpy(d, &address, 8);
    std::memcpy(d + 8, &length, 4);
    // Zero flags and next make this a single descriptor that the device may read, leaving its
    // range as the only fault.
    std::memset(d + 12, 0, 4);
    uint8_t* ring = f.guest(f.availableRing(1));
    // The ring has 4 bytes of flags and index ahead of its 2-byte entries. The running count is
    // reduced modulo the queue size to find the slot.
    std::memcpy(ring + 4 + 2 * (available % VhostUserFrontEnd::kQueueSize), &last, 2);
    ++available;
    // The release store comes last so that a device that sees the new index also sees the
    // descriptor and the ring entry written before it.
    std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(ring + 2)).store(available, std::memory_order_release);
  });
  // The stream ends on the host's side.
  EXPECT_EQ(readToEnd(connection->fileDescriptor()), "");
  std::string said = deviceLines(errors);
  EXPECT_NE(said.find("outside the guest's memory"), std::string::npos) << said;
  size_t lines = 0;
  for (char ch : said) lines += ch == '\n';
  EXPECT_EQ(lines, 1u) << said;
  connection->close();
}

TEST(VsockDeviceTest, StoppingTheQueuesEndsEveryStreamAndAConnectInFlight) {
  Rig rig;
  ASSERT_TRUE(rig.started);
  rig.guest->listen(5000);
  std::shared_ptr<Connection> connection = rig.connect(5000);
  ASSERT_TRUE(connection);
  GuestKey key = rig.acceptedOn(5000);
  // No shutdown is asked for, so the end that readToEnd meets below comes from stopping the
  // queues.
  rig.guest->send(key, "last words");
  // The driver is destroyed next, so the bytes must have left it first.
  ASSERT_TRUE(rig.guest->waitFor([&](VsockGuestDriver& g) { return g.stream(key)->toSend.empty() && g.allTransmitted(); }));
  rig.guest.reset();
  uint32_t base = 0;
  std::string why;
  ASSERT_TRUE(rig.frontEnd->stopQueue(0, base, why)) << why;
  ASSERT_TRUE(rig.frontEnd->stopQueue(1, base, why)) << why;
  // base was last written by the stop of queue 1, the transmit queue, so a value above zero shows
  // that the device had taken packets from it.
  EXPECT_GT(base, 0u);
  EXPECT_EQ(readToEnd(connection->fileDescriptor()), "last words");
  // With the device shut down, a connect fails at once.
  rig.device->shutDown();
  std::optional<PlatformError> failure;
  // The rig's destructor calls shutDown again after this, so the device has to bear a second call.
  EXPECT_FALSE(rig.connect(5000, &failure));
  EXPECT_TRUE(failure);
}

}  // namespace
}  // namespace movik
