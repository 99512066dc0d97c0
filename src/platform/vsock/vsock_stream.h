// One stream of the socket device as the transport keeps it, and the one
// answer both the send queue and the sending itself rely on: what the stream
// can put into the guest's next receive buffer. Asking it with the largest
// payload tells whether the stream has anything to send at all; asking it
// with the room of the buffer at hand tells what goes into that buffer. A
// stream that owes only data cannot use a buffer with room for the header
// alone, and so waits for a larger one instead of being tried again and
// again.
#pragma once

#include <cstdint>

#include "platform/vsock/stream_backlog.h"
#include "platform/unique_fd.h"

namespace movik {

// The receive buffer advertised for each stream.
inline constexpr uint32_t kStreamBuffer = 256 * 1024;

enum class StreamPhase {
  requesting,  // the host asked the guest for the stream; its answer is awaited
  deciding,    // the guest asked; the host's listener decides
  connected,
  draining,    // the device ended it: the host end takes what the guest sent, then the end
};

// The packet a stream owes the guest next.
enum class OwedPacket { none, request, reset, response, data, shutdown, credit };

struct StreamKey {
  uint32_t hostPort = 0;
  uint32_t guestPort = 0;
  bool operator<(const StreamKey& other) const {
    return hostPort != other.hostPort ? hostPort < other.hostPort : guestPort < other.guestPort;
  }
};

struct VsockStream {
  explicit VsockStream(uint64_t streamId, SpareRings* spareRings = nullptr)
      : id(streamId), backlog(kStreamBuffer, spareRings) {}
  uint64_t id;
  StreamKey key{};
  StreamPhase phase = StreamPhase::requesting;
  uint64_t token = 0;  // the host's connect, while requesting
  UniqueFd fd;         // the device's end of the host socket pair
  uint32_t interest = 0;
  bool watched = false;
  bool queued = false;
  uint64_t deadline = 0;

  // Guest to host.
  uint32_t received = 0;      // payload bytes taken from the guest
  uint32_t forwarded = 0;     // of those, written to the host end
  uint32_t creditSent = 0;    // the forwarded count last told the guest
  StreamBacklog backlog;
  // Host to guest.
  uint32_t sent = 0;          // payload bytes given to the guest
  uint32_t guestBuffer = 0;   // the guest's advertised buffer
  uint32_t guestForwarded = 0;
  bool hostReadable = false;  // read until it would block
  bool hostReadEnded = false; // the host end sends no more
  bool hostPeerClosed = false;// both ways shut: reads never block again
  bool hostNoReceive = false; // the host end takes no more
  bool hostWriteShut = false;
  // The guest's side.
  bool guestSendEnded = false;
  bool guestReceiveEnded = false;
  bool guestGone = false;     // reset either way: no packet goes to it
  // Packets owed to the guest.
  bool sendRequest = false;
  bool sendResponse = false;
  bool sendCredit = false;
  bool sendReset = false;
  uint32_t shutdownSent = 0;
};

// What the guest may still take of the host's bytes on this stream.
uint32_t guestCredit(const VsockStream& stream);

// The shutdown flags the guest is to be told of.
uint32_t owedShutdown(const VsockStream& stream);

// The next packet the stream can put into a receive buffer with payloadRoom
// bytes after the header: none when nothing it owes fits.
OwedPacket nextPacket(const VsockStream& stream, uint64_t payloadRoom);

}  // namespace movik
