// The transport on one thread: a fake guest memory holding both queues and
// their buffers, a guest side that writes packets into it and reads back what
// the device put into its receive buffers, the host's decisions and the
// guest's faults kept for the test, and a clock the test moves. Each turn is
// the device loop's: host ends' events, the transmit queue, time limits,
// then the receive queue.
#pragma once

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "platform/vsock/guest_memory.h"
#include "platform/vsock/split_virtqueue.h"
#include "platform/vsock/vsock_packet.h"
#include "platform/vsock/vsock_transport.h"

namespace movik::test {

struct GuestPacket {
  PacketHeader header;
  std::string payload;
};

// A connect of the host's, as answered.
struct ConnectAnswer {
  UniqueFd hostEnd;
  std::string error;
  bool answered = false;
};

class TransportRig final : public TransportHooks {
 public:
  static constexpr uint32_t kQueueSize = 64;
  static constexpr uint64_t kSlot = kPacketHeaderBytes + kMaxPacketPayload;
  // The emulator's address of the guest's memory, which starts at guest
  // address 0.
  static constexpr uint64_t kEmulatorBase = 0x7f0000000000;
  static constexpr uint64_t kTransmitRing = 0x0000, kReceiveRing = 0x1000;
  static constexpr uint64_t kTransmitBuffers = 0x10000;
  static constexpr uint64_t kReceiveBuffers = kTransmitBuffers + kQueueSize * kSlot;
  static constexpr uint64_t kMemoryBytes = kReceiveBuffers + kQueueSize * kSlot;

  TransportRig() : _memory(kMemoryBytes, 0), _epoll(epoll_create1(EPOLL_CLOEXEC)), transport(_epoll.get(), *this) {
    GuestMemoryRegion region;
    region.guestAddress = 0;
    region.size = kMemoryBytes;
    region.emulatorAddress = kEmulatorBase;
    region.host = _memory.data();
    EXPECT_TRUE(_guestMemory.addRegion(region));
    std::string why;
    EXPECT_TRUE(_transmit.attach(_guestMemory, layout(kTransmitRing), 0, why)) << why;
    EXPECT_TRUE(_receive.attach(_guestMemory, layout(kReceiveRing), 0, why)) << why;
    for (uint16_t i = 0; i < kQueueSize; ++i) {
      _freeTransmit.push_back(i);
      _freeReceive.push_back(i);
    }
    transport.useQueues(&_receive, -1, &_transmit, -1);
  }

  // --- the guest ---

  // A packet of the guest's stream from guestPort to hostPort, with the
  // guest's buffer and consumed count given as advertised.
  static PacketHeader header(uint16_t op, uint32_t guestPort, uint32_t hostPort, uint32_t guestBuffer = 65536,
                             uint32_t consumed = 0) {
    PacketHeader h;
    h.sourceCid = kGuestCid;
    h.destinationCid = kHostCid;
    h.sourcePort = guestPort;
    h.destinationPort = hostPort;
    h.type = kSocketTypeStream;
    h.op = op;
    h.bufferSize = guestBuffer;
    h.forwarded = consumed;
    return h;
  }

  // Offers one packet on the transmit queue; the header's length is the
  // payload's unless set.
  void transmit(PacketHeader h, const std::string& payload = "", bool keepLength = false) {
    if (!keepLength) h.length = static_cast<uint32_t>(payload.size());
    reclaimTransmitted();
    ASSERT_FALSE(_freeTransmit.empty()) << "the test offered more than the transmit queue holds";
    uint16_t slot = _freeTransmit.front();
    _freeTransmit.pop_front();
    uint64_t at = kTransmitBuffers + slot * kSlot;
    encodeHeader(h, _memory.data() + at);
    std::memcpy(_memory.data() + at + kPacketHeaderBytes, payload.data(), payload.size());
    offer(kTransmitRing, slot, at, static_cast<uint32_t>(kPacketHeaderBytes + payload.size()), false, _transmitOffered);
  }

  // Offers receive buffers with room for payloadRoom bytes after the header.
  void offerReceive(size_t count = kQueueSize, uint32_t payloadRoom = 4096) {
    for (size_t i = 0; i < count && !_freeReceive.empty(); ++i) {
      uint16_t slot = _freeReceive.front();
      _freeReceive.pop_front();
      offer(kReceiveRing, slot, kReceiveBuffers + slot * kSlot, kPacketHeaderBytes + payloadRoom, true,
            _receiveOffered);
    }
  }

  // The packets the device put into receive buffers since last asked.
  std::vector<GuestPacket> received() {
    std::vector<GuestPacket> packets;
    uint16_t used = load16(kReceiveRing + kUsedOffset + 2);
    while (_receiveSeen != used) {
      uint64_t entry = kReceiveRing + kUsedOffset + 4 + (_receiveSeen % kQueueSize) * 8;
      uint32_t slot = load32(entry);
      uint32_t length = load32(entry + 4);
      uint64_t at = kReceiveBuffers + slot * kSlot;
      GuestPacket packet;
      packet.header = decodeHeader(_memory.data() + at);
      EXPECT_EQ(length, kPacketHeaderBytes + packet.header.length);
      packet.payload.assign(reinterpret_cast<const char*>(_memory.data() + at + kPacketHeaderBytes),
                            packet.header.length);
      packets.push_back(std::move(packet));
      _freeReceive.push_back(static_cast<uint16_t>(slot));
      ++_receiveSeen;
    }
    return packets;
  }

  // The ops of what the guest received since last asked.
  std::vector<uint16_t> receivedOps() {
    std::vector<uint16_t> ops;
    for (const GuestPacket& p : received()) ops.push_back(p.header.op);
    return ops;
  }

  // What a guest that breaks its transmit queue writes: a descriptor of the
  // table, a head offered, the ring's index.
  void transmitDescriptor(uint16_t index, uint64_t address, uint32_t length, uint16_t flags, uint16_t next) {
    uint64_t at = kTransmitRing + 16 * index;
    std::memcpy(_memory.data() + at, &address, 8);
    std::memcpy(_memory.data() + at + 8, &length, 4);
    store16(at + 12, flags);
    store16(at + 14, next);
  }
  void offerTransmitHead(uint16_t head) {
    store16(kTransmitRing + kAvailableOffset + 4 + (_transmitOffered % kQueueSize) * 2, head);
    ++_transmitOffered;
    store16(kTransmitRing + kAvailableOffset + 2, _transmitOffered);
  }
  void setTransmitOffered(uint16_t index) {
    _transmitOffered = index;
    store16(kTransmitRing + kAvailableOffset + 2, index);
  }
  uint16_t transmitOffered() const { return _transmitOffered; }

  // --- the host ---

  // Accepts the guest's last request with a fresh socket pair: the host's
  // end. A send buffer given makes the device's end hold that little.
  UniqueFd accept(int sendBuffer = 0) {
    EXPECT_FALSE(asked.empty()) << "no request to accept";
    if (asked.empty()) return UniqueFd();
    uint64_t stream = asked.back().first;
    asked.pop_back();
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    if (sendBuffer > 0) setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    transport.decide(stream, UniqueFd(ends[0]), now);
    turn();
    return UniqueFd(ends[1]);
  }

  // Bytes the host end can read now, and whether it saw the end.
  static std::pair<std::string, bool> hostReads(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
      ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        bytes.append(buffer, static_cast<size_t>(n));
        continue;
      }
      return {bytes, n == 0};
    }
  }

  // --- the device ---

  // One turn of the device loop at the clock's time.
  void turn() {
    epoll_event events[64];
    int count = epoll_wait(_epoll.get(), events, 64, 0);
    for (int i = 0; i < count; ++i) transport.streamReady(events[i].data.u64, events[i].events, now);
    for (int round = 0; round < 8 && transport.takeTransmitted(now); ++round) {
    }
    transport.expire(now);
    transport.flush(now);
  }

  // Moves the clock on, then takes a turn.
  void advance(uint64_t ns) {
    now += ns;
    turn();
  }

  // Whether a fault containing the text was said.
  bool said(const std::string& text) const {
    for (const auto& [kind, message] : faults) {
      if (message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // TransportHooks
  void guestConnects(uint64_t stream, uint32_t hostPort) override { asked.emplace_back(stream, hostPort); }
  void connectDone(uint64_t token, UniqueFd hostEnd, std::string error) override {
    ConnectAnswer& answer = connects[token];
    answer.hostEnd = std::move(hostEnd);
    answer.error = std::move(error);
    answer.answered = true;
  }
  void guestFault(GuestFault kind, const std::string& message) override { faults.emplace_back(kind, message); }
  void servedEnded(uint64_t token) override { servedEnds.push_back(token); }
  void serviceConnectFailed(uint64_t token, const std::string& why) override {
    serviceFailures.emplace_back(token, why);
  }
  void framedViolation(const std::string& text) override { violations.push_back(text); }


 private:
  static constexpr uint64_t kAvailableOffset = 16 * kQueueSize;
  static constexpr uint64_t kUsedOffset = 0x800;
  static constexpr uint16_t kWriteFlag = 2;

  static VirtqueueLayout layout(uint64_t ring) {
    return {kQueueSize, kEmulatorBase + ring, kEmulatorBase + ring + kAvailableOffset, kEmulatorBase + ring + kUsedOffset};
  }

  uint16_t load16(uint64_t at) const {
    uint16_t v;
    std::memcpy(&v, _memory.data() + at, 2);
    return v;
  }
  uint32_t load32(uint64_t at) const {
    uint32_t v;
    std::memcpy(&v, _memory.data() + at, 4);
    return v;
  }
  void store16(uint64_t at, uint16_t v) { std::memcpy(_memory.data() + at, &v, 2); }

  void offer(uint64_t ring, uint16_t slot, uint64_t address, uint32_t length, bool writable, uint16_t& offered) {
    uint64_t descriptor = ring + slot * 16;
    std::memcpy(_memory.data() + descriptor, &address, 8);
    std::memcpy(_memory.data() + descriptor + 8, &length, 4);
    store16(descriptor + 12, writable ? kWriteFlag : 0);
    store16(descriptor + 14, 0);
    store16(ring + kAvailableOffset + 4 + (offered % kQueueSize) * 2, slot);
    ++offered;
    store16(ring + kAvailableOffset + 2, offered);
  }

  void reclaimTransmitted() {
    uint16_t used = load16(kTransmitRing + kUsedOffset + 2);
    while (_transmitSeen != used) {
      _freeTransmit.push_back(static_cast<uint16_t>(load32(kTransmitRing + kUsedOffset + 4 + (_transmitSeen % kQueueSize) * 8)));
      ++_transmitSeen;
    }
  }

  std::vector<uint8_t> _memory;
  GuestMemory _guestMemory;
  SplitVirtqueue _transmit, _receive;
  UniqueFd _epoll;
  std::deque<uint16_t> _freeTransmit, _freeReceive;
  uint16_t _transmitOffered = 0, _receiveOffered = 0, _transmitSeen = 0, _receiveSeen = 0;

 public:
  VsockTransport transport;
  uint64_t now = 1'000'000'000'000ULL;
  std::vector<std::pair<uint64_t, uint32_t>> asked;
  std::map<uint64_t, ConnectAnswer> connects;
  std::vector<std::pair<GuestFault, std::string>> faults;
  std::vector<uint64_t> servedEnds;
  std::vector<std::pair<uint64_t, std::string>> serviceFailures;
  std::vector<std::string> violations;
};

}  // namespace movik::test
