// A guest's virtio socket driver cut down to what one stream at full speed
// needs, for the device benchmark: it posts receive buffers as the Linux 6.1
// driver does (a 44-byte header buffer chained to a 4096-byte one), sends
// packets as a header chained to a payload, keeps to the host's credit and
// returns its own as Linux does (once what it consumed since its last word
// leaves less than one largest packet of room), publishes a batch of
// buffers with one kick and waits for the device's calls in poll. Its
// payload buffers are filled once, before the clock runs, so that what it
// costs per byte is its bookkeeping: a driver that copied every byte would
// measure itself as much as the device. Everything runs on the calling
// thread; there is no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "support/vhost_user_front_end.h"

namespace movik::bench {

// The payload buffers the driver sends from, each its own part of the
// pattern: packet i of size s carries the first s bytes of buffer i % count.
class SendBuffers {
 public:
  static constexpr uint16_t kCount = 64;
  static constexpr uint32_t kSize = 65536;
  const uint8_t* contentOf(uint64_t packet) const;
  // Whether bytes, at stream position at, are what packets of packetSize
  // carry there.
  bool matches(uint64_t at, const uint8_t* bytes, uint64_t length, uint32_t packetSize) const;
};

class LeanVsockDriver {
 public:
  explicit LeanVsockDriver(test::VhostUserFrontEnd& frontEnd);

  // Asks the host port for a stream and waits for its answer.
  bool connect(uint32_t guestPort, uint32_t hostPort);
  // Waits for the host's request to the guest port and accepts it.
  bool accept(uint32_t guestPort);

  // Guest to host: total bytes in packets of packetSize, as the host's
  // credit allows, then the end of the stream.
  bool send(uint64_t total, uint32_t packetSize);
  // Host to guest: total bytes, each compared with the pattern at its place.
  bool receive(uint64_t total);
  // Resets the stream.
  void reset();

  uint64_t kicks() const { return _kicks; }
  uint64_t calls() const { return _calls; }

 private:
  struct Header;
  void postAllReceiveBuffers();
  void waitForCalls();
  // Takes the device's used entries on both queues; receive buffers go back
  // to it at once. Data for the stream is checked against the pattern.
  void takeUsed();
  void handle(const uint8_t* header, const uint8_t* payload, uint32_t payloadLength);
  // A packet with no payload, on a free slot of the transmit queue.
  bool sendControl(uint16_t op, uint32_t flags);
  void fillHeader(uint8_t* at, uint16_t op, uint32_t length, uint32_t flags);
  void publish(int queue);

  test::VhostUserFrontEnd& _frontEnd;
  uint16_t _available[2] = {0, 0};
  uint16_t _published[2] = {0, 0};
  uint16_t _usedSeen[2] = {0, 0};
  std::vector<bool> _transmitBusy;
  uint32_t _guestPort = 0;
  uint32_t _hostPort = 0;
  bool _requested = false;   // the host asked for the stream
  bool _answered = false;    // the host answered ours
  bool _ended = false;               // reset, or the host sends no more
  bool _hostReceivesNoMore = false;  // reset, or the host takes no more
  bool _broken = false;      // data that was not the pattern's
  uint32_t _peerBuffer = 0;
  uint32_t _peerForwarded = 0;
  uint32_t _sentCount = 0;
  uint64_t _received = 0;
  uint32_t _consumed = 0;
  uint32_t _consumedAnnounced = 0;
  uint64_t _kicks = 0;
  uint64_t _calls = 0;
};

}  // namespace movik::bench
