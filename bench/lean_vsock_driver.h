// A guest's virtio socket driver cut down to what one stream at full speed
// needs, for the benchmarks of the device: it posts receive buffers as the
// Linux 6.1 driver does (a 44-byte header buffer chained to a 4096-byte one),
// sends packets as a header chained to a payload, keeps to the host's credit
// and returns its own as Linux does (once what it consumed since its last
// word leaves less than one largest packet of room), publishes a batch of
// buffers with one kick and waits for the device's calls in poll. Its
// payload buffers are filled once, before the clock runs, so that what it
// costs per byte is its bookkeeping: a driver that copied every byte would
// measure itself as much as the device. Everything runs on the calling
// thread; there is no lock.
//
// A stream to an egress port speaks the egress frame format over the same
// packets, as a guest's program on an egress connection does: the guest's
// data frames are laid out once in guest memory, header and payload after
// each other, so that its packets are plain runs of that memory cut
// anywhere, as the guest's socket cuts a program's writes.
#pragma once

#include <cstdint>
#include <vector>

#include "bridge/egress_frame.h"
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

// How a stream's bytes go: as they are, or in egress frames.
enum class StreamFormat { raw, framed };

class LeanVsockDriver {
 public:
  explicit LeanVsockDriver(test::VhostUserFrontEnd& frontEnd);

  // Asks the host port for a stream and waits for its answer. A stream the
  // driver had before is left as it is, live, and heard no more.
  bool connect(uint32_t guestPort, uint32_t hostPort, StreamFormat format = StreamFormat::raw);
  // Waits for the host's request to the guest port and accepts it.
  bool accept(uint32_t guestPort);
  // Resets the stream.
  void reset();

  // Raw streams.
  // Guest to host: total bytes in packets of packetSize, as the host's
  // credit allows, then the end of the stream.
  bool send(uint64_t total, uint32_t packetSize);
  // Host to guest: total bytes, each compared with the pattern at its place.
  bool receive(uint64_t total);

  // Framed streams. The host's data frames are checked against the pattern
  // and acknowledged whenever the driver waits, once half the window has
  // come since the last acknowledgement.
  // Guest to host: total bytes in data frames of 65536 bytes (the last one
  // shorter), as the window and the credit allow; frame i carries what
  // packet i of send(total, 65536) does.
  bool sendFrames(uint64_t total);
  // The guest's end frame.
  bool endFrames();
  // Host to guest: until total bytes of data frames have come.
  bool receiveFrames(uint64_t total);
  // Until the host's end frame.
  bool awaitHostEnd();
  // Ends both ways of the stream as a guest's close does, and waits for the
  // host's reset.
  bool close();

  // Payload bytes the stream has brought: the raw ones, or its data frames'.
  uint64_t received() const { return _stream.received; }
  uint64_t kicks() const { return _kicks; }
  uint64_t calls() const { return _calls; }

 private:
  // What the driver knows of its one stream.
  struct Stream {
    uint32_t guestPort = 0;
    uint32_t hostPort = 0;
    bool framed = false;
    bool requested = false;          // the host asked for the stream
    bool answered = false;           // the host answered ours
    bool ended = false;              // reset, or the host sends no more
    bool hostReceivesNoMore = false; // reset, or the host takes no more
    bool resetSeen = false;
    bool broken = false;             // data that was not the pattern's, or broken frames
    uint32_t peerBuffer = 0;
    uint32_t peerForwarded = 0;
    uint32_t sentCount = 0;
    uint64_t received = 0;           // payload: the raw bytes or the data frames' own
    uint32_t consumed = 0;
    uint32_t consumedAnnounced = 0;
    // Framed: the host's frames as they come, and the window each way.
    EgressFrameDecoder decoder;
    uint64_t unacknowledged = 0;     // of the host's data, not acknowledged yet
    uint64_t framedSent = 0;         // data frames' payload sent
    uint64_t acknowledgedByHost = 0;
    bool hostEndFrame = false;
  };

  void postAllReceiveBuffers();
  void waitForCalls();
  // Whether the device has not answered for long: the stream goes no further.
  bool stalled() const;
  // Takes the device's used entries on both queues; receive buffers go back
  // to it at once. Data for the stream is checked against the pattern.
  void takeUsed();
  void handle(const uint8_t* header, const uint8_t* payload, uint32_t payloadLength);
  void takeFrames(const uint8_t* payload, uint32_t length);
  // A packet with no payload, on a free slot of the transmit queue.
  bool sendControl(uint16_t op, uint32_t flags);
  void fillHeader(uint8_t* at, uint16_t op, uint32_t length, uint32_t flags);
  void publish(int queue);

  // Framed sending: the credit and the window left, a free transmit slot,
  // and a data packet on it (not published).
  uint32_t credit() const;
  uint64_t windowRoom() const;
  int freeSlot();
  void postData(uint16_t slot, uint64_t address, uint32_t length);
  // Waits until a data packet of length bytes, payload of them data frames'
  // own, fits the credit, the window and a free slot; the slot, or -1.
  int waitForRoom(uint32_t length, uint64_t payload);
  // One packet of a frame header of the driver's: an acknowledgement, the
  // end frame or a short frame's header.
  bool sendFrameHeader(uint32_t value);
  // An acknowledgement, when enough of the host's data waits for one.
  bool acknowledge();

  test::VhostUserFrontEnd& _frontEnd;
  uint16_t _available[2] = {0, 0};
  uint16_t _published[2] = {0, 0};
  uint16_t _usedSeen[2] = {0, 0};
  std::vector<bool> _transmitBusy;
  uint16_t _nextSlot = 0;
  int _quietWaits = 0;  // waits in a row that nothing ended
  Stream _stream;
  uint64_t _kicks = 0;
  uint64_t _calls = 0;
};

}  // namespace movik::bench
