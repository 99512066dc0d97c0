#include "platform/vsock/vsock_stream.h"

#include <sys/epoll.h>

#include <algorithm>

namespace movik {

uint32_t guestCredit(const VsockStream& stream) {
  uint32_t inFlight = stream.sent - stream.guestForwarded;
  return inFlight >= stream.guestBuffer ? 0 : stream.guestBuffer - inFlight;
}

// What the guest is to be told of the host end: it takes no more (closed,
// or nothing more can come since the guest ended its sending and the host
// end its own), and it sends no more.
uint32_t owedShutdown(const VsockStream& stream) {
  // A framed stream ends in its frames, then by the guest's close, unless it
  // is cut off.
  if (stream.framed && !stream.cutOff) return 0;
  bool bothSent = stream.hostWriteShut && stream.hostReadEnded;
  return (stream.hostNoReceive || bothSent ? kShutdownReceive : 0) | (stream.hostReadEnded ? kShutdownSend : 0);
}

OwedPacket nextPacket(const VsockStream& stream, uint64_t payloadRoom) {
  if (stream.phase == StreamPhase::requesting) return stream.sendRequest ? OwedPacket::request : OwedPacket::none;
  if (stream.sendReset) return OwedPacket::reset;
  if (stream.guestGone || stream.phase != StreamPhase::connected) return OwedPacket::none;
  if (stream.sendResponse) return OwedPacket::response;
  if (stream.framed) {
    if (!stream.cutOff && framedOwesData(stream, payloadRoom)) return OwedPacket::data;
  } else {
    bool dataWaits = stream.hostReadable && !stream.hostReadEnded && guestCredit(stream) > 0;
    if (dataWaits && payloadRoom > 0) return OwedPacket::data;
  }
  if (owedShutdown(stream) & ~stream.shutdownSent) return OwedPacket::shutdown;
  if (stream.sendCredit) return OwedPacket::credit;
  return OwedPacket::none;
}

namespace {

constexpr uint32_t kBothWays = kShutdownReceive | kShutdownSend;

std::string invalidity(const PacketHeader& header, uint64_t payloadBytes) {
  bool lengthFits = header.length <= kMaxPacketPayload && header.length <= payloadBytes;
  bool lengthRight = header.op == kOpData ? lengthFits : header.length == 0;
  if (header.type != kSocketTypeStream) return "socket type " + std::to_string(header.type);
  if (!lengthRight) return "a payload length of " + std::to_string(header.length) + " bytes";
  if (header.op == kOpInvalid || header.op > kOpCreditRequest) return "operation " + std::to_string(header.op);
  return "";
}

}  // namespace

PacketVerdict judgeGuestPacket(const PacketHeader& header, uint64_t payloadBytes, const VsockStream* live) {
  if (header.sourceCid != kGuestCid || header.destinationCid != kHostCid) {
    return {GuestVerdict::dropForeign, "a packet from cid " + std::to_string(header.sourceCid) + " to cid " +
                                           std::to_string(header.destinationCid) + " is dropped"};
  }
  std::string invalid = invalidity(header, payloadBytes);
  if (!invalid.empty()) {
    if (live) return {GuestVerdict::breakStream, invalid};
    return {GuestVerdict::looseReset, "a packet with " + invalid + " is refused"};
  }
  if (header.op == kOpRequest) {
    if (live) return {GuestVerdict::breakStream, "a second request for a live stream"};
    return {GuestVerdict::request, ""};
  }
  // Packets of streams that are over, or never were.
  if (!live) return {GuestVerdict::looseReset, ""};
  if (header.op == kOpReset) return {GuestVerdict::guestReset, ""};
  if (live->phase == StreamPhase::deciding) return {GuestVerdict::breakStream, "a packet before the stream was accepted"};
  if (header.op == kOpResponse) {
    if (live->phase != StreamPhase::requesting) return {GuestVerdict::breakStream, "a response to no request"};
    return {GuestVerdict::response, ""};
  }
  if (live->phase == StreamPhase::requesting) return {GuestVerdict::breakStream, "a packet before the response"};
  switch (header.op) {
    case kOpShutdown:
      if (header.flags & ~kBothWays) {
        return {GuestVerdict::breakStream, "shutdown flags " + std::to_string(header.flags), true};
      }
      return {GuestVerdict::shutdown, ""};
    case kOpData:
      if (live->guestSendEnded) return {GuestVerdict::breakStream, "data after its shutdown", true};
      return {GuestVerdict::data, ""};
    case kOpCreditRequest:
      return {GuestVerdict::creditRequest, ""};
    default:
      return {GuestVerdict::creditUpdate, ""};
  }
}

void takeGuestReset(VsockStream& stream) {
  stream.guestGone = true;
  stream.sendReset = false;
  stream.sendResponse = stream.sendRequest = stream.sendCredit = false;
}

bool takeGuestCredit(VsockStream& stream, const PacketHeader& header) {
  bool hadCredit = guestCredit(stream) > 0;
  stream.guestBuffer = header.bufferSize;
  stream.guestForwarded = header.forwarded;
  return !hadCredit && guestCredit(stream) > 0;
}

void takeGuestShutdown(VsockStream& stream, uint32_t flags) {
  if (flags & kShutdownSend) stream.guestSendEnded = true;
  if (flags & kShutdownReceive) stream.guestReceiveEnded = true;
}

void breakStream(VsockStream& stream) {
  stream.sendReset = true;
  stream.guestSendEnded = stream.guestReceiveEnded = true;
}

bool withinCredit(const VsockStream& stream, uint32_t length) {
  uint32_t held = stream.received - stream.forwarded;
  return uint64_t{held} + length <= kStreamBuffer;
}

// The guest is told of forwarded bytes once half of what it may have in
// flight is forwarded. A guest keeps in flight no more than the smaller of
// our buffer and its own (Linux caps it so), so waiting for half of ours
// alone would leave a guest with a small buffer waiting for good.
bool creditDue(const VsockStream& stream) {
  uint32_t inFlightAtMost = std::min(kStreamBuffer, stream.guestBuffer);
  return stream.forwarded - stream.creditSent >= std::max<uint32_t>(inFlightAtMost / 2, 1);
}

PacketHeader packetFor(VsockStream& stream, uint16_t op) {
  PacketHeader header;
  header.sourceCid = kHostCid;
  header.destinationCid = kGuestCid;
  header.sourcePort = stream.key.hostPort;
  header.destinationPort = stream.key.guestPort;
  header.type = kSocketTypeStream;
  header.op = op;
  header.bufferSize = kStreamBuffer;
  header.forwarded = stream.forwarded;
  stream.creditSent = stream.forwarded;
  stream.sendCredit = false;
  return header;
}

void takeHostEvents(VsockStream& stream, bool hangUp, bool readable) {
  if (hangUp) {
    // Both ways of the device's end are shut: the host end closed (or shut
    // its writing side after the device shut its own). What it wrote before
    // is still there to read, then the end; reads never block again.
    stream.hostPeerClosed = true;
    if (!stream.hostWriteShut) stream.hostNoReceive = true;
    if (!stream.hostReadEnded) stream.hostReadable = true;
  }
  if (readable) stream.hostReadable = true;
}

uint32_t hostInterest(const VsockStream& stream) {
  uint32_t interest = 0;
  bool mayRead = !stream.hostReadEnded && !stream.hostPeerClosed && !stream.hostReadable && !stream.guestGone &&
                 guestCredit(stream) > 0;
  // A framed stream reads nothing, not even the host's end, while its
  // window is full.
  if (stream.framed) mayRead = mayRead && !stream.hostConnecting && windowRoom(*stream.framed) > 0;
  if (mayRead) interest |= EPOLLIN;
  if (!stream.backlog.empty() && !stream.hostNoReceive) interest |= EPOLLOUT;
  return interest;
}

SettleEffects settleStream(VsockStream& stream) {
  SettleEffects owed;
  if (stream.hostNoReceive && !stream.backlog.empty()) {
    // Nobody will take these; the guest is told so by the shutdown.
    stream.backlog.clear();
    stream.forwarded = stream.received;
  }
  if (stream.guestGone && stream.backlog.empty() && !stream.sendReset) {
    owed.remove = true;
    return owed;
  }
  // A framed stream's guest is done with its end frame, all of it written.
  bool guestDoneSending = stream.framed ? guestToHostDone(*stream.framed) : stream.guestSendEnded || stream.guestGone;
  if (guestDoneSending && stream.backlog.empty() && !stream.hostWriteShut) {
    stream.hostWriteShut = true;
    owed.shutWrite = true;
  }
  if ((stream.guestReceiveEnded || stream.guestGone) && !stream.hostReadEnded) {
    // The host end's writes fail from now on, and nothing more is read.
    stream.hostReadEnded = true;
    stream.hostReadable = false;
    owed.shutRead = true;
  }
  if (!stream.guestGone) {
    // The guest ended both ways and awaits the reset that closes the stream.
    if (stream.guestSendEnded && stream.guestReceiveEnded) stream.sendReset = true;
    owed.closeDeadline = stream.shutdownSent == kBothWays && !stream.deadline && !stream.sendReset;
  }
  return owed;
}

bool framedHostReadable(const VsockStream& stream) {
  return stream.hostReadable && !stream.hostReadEnded && !stream.hostConnecting;
}

bool framedOwesData(const VsockStream& stream, uint64_t payloadRoom) {
  uint64_t room = std::min<uint64_t>(payloadRoom, guestCredit(stream));
  return !planToGuest(*stream.framed, room, framedHostReadable(stream)).empty();
}

FramedSettle judgeFramed(const VsockStream& stream, bool aborted) {
  const FramedEndpoint& endpoint = *stream.framed;
  if (endpoint.violation != FramedViolation::none) return {true, aborted ? FramedViolation::none : endpoint.violation};
  // Bytes for a host end that takes no more: the guest's side is lost.
  if (stream.hostNoReceive && endpoint.takenByHost != endpoint.fromGuest) return {true, FramedViolation::none};
  bool guestEnded = stream.guestSendEnded || stream.guestGone;
  if (guestEnded && !guestEndIsClean(endpoint)) return {true, guestEndViolation(endpoint, aborted)};
  // A guest that stops taking the host's bytes before their end is gone.
  if (stream.guestReceiveEnded && !endpoint.endSentToGuest) return {true, FramedViolation::none};
  return {};
}

DeadlineAct deadlinePassed(const VsockStream& stream) {
  switch (stream.phase) {
    case StreamPhase::requesting:
      return DeadlineAct::failConnect;
    case StreamPhase::draining:
      // The host end stopped reading: it sees the end now.
      return DeadlineAct::remove;
    case StreamPhase::deciding:
      // The machine queue did not decide in time: the guest is refused, and
      // a late decision finds no stream.
      return DeadlineAct::refuse;
    case StreamPhase::connected:
      if (stream.hostConnecting) return DeadlineAct::retryConnect;
      // The guest was told both ways are over and did not reset in time.
      return stream.guestGone ? DeadlineAct::none : DeadlineAct::refuse;
  }
  return DeadlineAct::none;
}

}  // namespace movik
