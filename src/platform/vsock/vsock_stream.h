// One stream of the socket device as the transport keeps it: its course as
// plain state and the plain functions that move it on. Nothing here makes a
// system call; the transport does what these functions say is owed (a
// shutdown of the host end, a watch, a removal), so that every step can be
// checked on its own.
//
// The one
// answer both the send queue and the sending itself rely on: what the stream
// can put into the guest's next receive buffer. Asking it with the largest
// payload tells whether the stream has anything to send at all; asking it
// with the room of the buffer at hand tells what goes into that buffer. A
// stream that owes only data cannot use a buffer with room for the header
// alone, and so waits for a larger one instead of being tried again and
// again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bridge/framed_endpoint.h"
#include "platform/vsock/stream_backlog.h"
#include "platform/vsock/vsock_packet.h"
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
  uint64_t token = 0;  // the host's connect: while requesting, and for good when served
  bool served = false; // the host end is a client's own socket, given with the connect
  UniqueFd fd;         // the host end: the device's end of a socket pair, or the client's socket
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
  // Egress streams: the guest speaks the egress frame format and the host
  // end is a service's socket; none on streams of plain bytes.
  std::unique_ptr<FramedEndpoint> framed;
  bool hostConnecting = false;  // the service's backlog had no room yet
  bool cutOff = false;          // ended by a reset, its host end shut both ways
  std::string servicePath;      // while connecting
  uint64_t connectLimit = 0;    // when the connect is given up
};

// What the guest may still take of the host's bytes on this stream.
uint32_t guestCredit(const VsockStream& stream);

// The shutdown flags the guest is to be told of.
uint32_t owedShutdown(const VsockStream& stream);

// The next packet the stream can put into a receive buffer with payloadRoom
// bytes after the header: none when nothing it owes fits.
OwedPacket nextPacket(const VsockStream& stream, uint64_t payloadRoom);

// What the transport does with a packet the guest sent.
enum class GuestVerdict {
  dropForeign,    // not from the guest to the host: dropped, said why
  looseReset,     // of no live stream: answered with a reset of its ports (said why when there is a why)
  breakStream,    // the live stream is reset, said why
  request,        // a new stream, for the host to decide on
  guestReset,
  response,
  shutdown,
  data,
  creditRequest,
  creditUpdate,
};

struct PacketVerdict {
  GuestVerdict verdict;
  std::string why;
  // The packet's credit counts before the stream is reset.
  bool creditFirst = false;
};

// The verdict on a guest's packet with payloadBytes after its header, given
// the live stream of its ports (null when none; a stream the guest reset is
// no longer live).
PacketVerdict judgeGuestPacket(const PacketHeader& header, uint64_t payloadBytes, const VsockStream* live);

// The guest reset the stream: nothing more goes to it.
void takeGuestReset(VsockStream& stream);
// The guest's advertised buffer and consumed count; true when the guest
// had no room for the host's bytes and now has.
bool takeGuestCredit(VsockStream& stream, const PacketHeader& header);
void takeGuestShutdown(VsockStream& stream, uint32_t flags);
// The guest broke the stream: it is reset, and both ways are over.
void breakStream(VsockStream& stream);
// Whether length more bytes from the guest stay within the buffer
// advertised to it.
bool withinCredit(const VsockStream& stream, uint32_t length);
// Whether the guest is to be told of bytes forwarded since it last was.
bool creditDue(const VsockStream& stream);
// The header of the stream's next packet of op to the guest; it tells the
// forwarded count, which then counts as told.
PacketHeader packetFor(VsockStream& stream, uint16_t op);

// The host end's events: a hang-up (both ways of the device's end shut) or
// bytes to read.
void takeHostEvents(VsockStream& stream, bool hangUp, bool readable);
// The epoll events a connected stream's host end is watched for.
uint32_t hostInterest(const VsockStream& stream);

// What a stream's course owes the host end after a change.
struct SettleEffects {
  bool remove = false;        // over: the stream goes, closing the host end
  bool shutWrite = false;     // the host end reads no more from the guest
  bool shutRead = false;      // and nothing more is read from it
  bool closeDeadline = false; // the guest has until then to reset
};
// Moves a connected stream on after a change and says what the host end is
// owed; the stream's flags already say it is done.
SettleEffects settleStream(VsockStream& stream);

// Framed streams: the guest's end of its stream (a shutdown or a reset) and
// the host end's refusal of the guest's bytes are judged by the format; an
// unclean end cuts the stream off.
struct FramedSettle {
  bool cutOff = false;
  FramedViolation violation = FramedViolation::none;  // to be said, when cut off
};
FramedSettle judgeFramed(const VsockStream& stream, bool aborted);
// Whether a framed stream has something for the guest's next buffer.
bool framedOwesData(const VsockStream& stream, uint64_t payloadRoom);
// Whether the host end of a framed stream may be read.
bool framedHostReadable(const VsockStream& stream);

// What a stream's passed time limit does.
enum class DeadlineAct { failConnect, remove, refuse, retryConnect, none };
DeadlineAct deadlinePassed(const VsockStream& stream);

}  // namespace movik
