// The transmit path: packets the guest offered, taken apart and acted on in
// their order; data of one stream taken in a row goes to its host end in one
// gathered write straight from the guest's memory.
#include "platform/vsock/vsock_transport.h"

#include <algorithm>

namespace movik {
namespace {

// Chains taken from the transmit queue in one turn, so that the other
// queue and the host ends get their turn too.
constexpr int kTransmitBudget = 256;
// Resets owed to packets of no stream, beyond which the guest's packets are
// not taken until the guest gives receive buffers for them: every packet
// that needs an answer gets one, and what waits stays bounded.
constexpr size_t kMaxLooseResets = 64;
// Pieces of guest memory gathered into one write to a host end (the
// kernel's limit is 1024).
constexpr size_t kMaxGatheredPieces = 512;

}  // namespace

bool VsockTransport::takeTransmitted(uint64_t nowNs) {
  _nowNs = nowNs;
  if (!_transmit || _stopped) return false;
  int budget = kTransmitBudget;
  bool idle = false;
  _transmitHeld = false;
  _transmit->holdKicks();
  while (budget > 0) {
    if (_looseResets.size() >= kMaxLooseResets) {
      _transmitHeld = true;
      break;
    }
    uint16_t held = static_cast<uint16_t>(_gathered.heads.size());
    if (!_transmit->peek(_transmitChain, held)) {
      if (_transmit->broken()) break;
      writeGathered(nowNs);
      if (_stopped) break;
      if (_transmit->armKicks()) continue;
      idle = true;
      break;
    }
    --budget;
    if (held > 0 && !joinsGathered(_transmitChain)) {
      writeGathered(nowNs);
      if (_stopped) break;
    }
    _chainGathered = false;
    takePacket(_transmitChain, nowNs);
    if (_stopped) break;
    if (!_chainGathered) _transmit->complete(_transmitChain, 0);
  }
  writeGathered(nowNs);
  if (_transmit->broken()) {
    fail(_transmit->fault());
    return false;
  }
  _transmit->notifyIfUsed(_transmitCall);
  return !idle && !_transmitHeld && !_stopped;
}

bool VsockTransport::transmitResumable() const {
  return _transmitHeld && !_stopped && _transmit && _looseResets.size() < kMaxLooseResets;
}

// Whether the chain is a data packet of the stream being gathered, with room
// for its pieces; anything else is acted on only once the gathered bytes are
// out, so that what the guest sent keeps its order.
bool VsockTransport::joinsGathered(const DescriptorChain& chain) const {
  if (!chain.writable.empty() || chain.readableBytes < kPacketHeaderBytes) return false;
  if (_gathered.payload.size() + chain.readable.size() > kMaxGatheredPieces) return false;
  if (!_table.answersTo(_gathered.key, _gathered.stream)) return false;
  uint8_t raw[kPacketHeaderBytes];
  gatherFrom(chain.readable, 0, raw, kPacketHeaderBytes);
  PacketHeader header = decodeHeader(raw);
  return header.op == kOpData && header.type == kSocketTypeStream && header.sourceCid == kGuestCid &&
         header.destinationCid == kHostCid && header.destinationPort == _gathered.key.hostPort &&
         header.sourcePort == _gathered.key.guestPort;
}

void VsockTransport::writeGathered(uint64_t nowNs) {
  if (_gathered.heads.empty()) return;
  Stream* stream = _table.find(_gathered.stream);
  if (stream && stream->cutOff) {
    // Counted as forwarded when it was cut off.
  } else if (stream && !stream->hostNoReceive) {
    HostWrite written = HostEnds::write(*stream, _gathered.payload);
    if (written.failed) {
      // An egress stream is then cut off as it settles: its service did
      // not take what it was given.
      stream->hostNoReceive = true;
      stream->forwarded += static_cast<uint32_t>(_gathered.bytes);
    } else {
      hostTookBytes(*stream, written.bytes);
      if (written.bytes < _gathered.bytes) {
        std::vector<iovec> rest;
        slicePieces(_gathered.payload, written.bytes, _gathered.bytes - written.bytes, rest);
        stream->backlog.append(rest);
      }
    }
  } else if (stream) {
    stream->forwarded += static_cast<uint32_t>(_gathered.bytes);
  }
  for (uint16_t head : _gathered.heads) _transmit->complete(head, 0);
  _gathered.heads.clear();
  _gathered.payload.clear();
  _gathered.bytes = 0;
  uint64_t id = _gathered.stream;
  if (!stream) return;
  if (creditDue(*stream)) stream->sendCredit = true;
  settle(*stream, nowNs);
  if (Stream* still = _table.find(id)) wantToSend(*still);
  if (Stream* still = _table.find(id)) sendCreditNow(*still);
}

void VsockTransport::takePacket(const DescriptorChain& chain, uint64_t nowNs) {
  if (!chain.writable.empty()) {
    _transmit->breakWith("a transmitted packet has device-writable buffers");
    fail(_transmit->fault());
    return;
  }
  if (chain.readableBytes < kPacketHeaderBytes) {
    _hooks.guestFault(GuestFault::refusedPacket, "a packet shorter than its header is dropped");
    return;
  }
  uint8_t raw[kPacketHeaderBytes];
  gatherFrom(chain.readable, 0, raw, kPacketHeaderBytes);
  PacketHeader header = decodeHeader(raw);
  Stream* stream = _table.byKey(Key{header.destinationPort, header.sourcePort});
  if (stream && stream->guestGone) stream = nullptr;

  PacketVerdict verdict = judgeGuestPacket(header, chain.readableBytes - kPacketHeaderBytes, stream);
  switch (verdict.verdict) {
    case GuestVerdict::dropForeign:
      _hooks.guestFault(GuestFault::refusedPacket, verdict.why);
      return;
    case GuestVerdict::looseReset:
      if (!verdict.why.empty() && header.op != kOpReset) _hooks.guestFault(GuestFault::refusedPacket, verdict.why);
      queueLooseReset(header);
      return;
    case GuestVerdict::breakStream:
      if (verdict.creditFirst) takeCredit(*stream, header);
      resetStream(*stream, verdict.why);
      return;
    case GuestVerdict::request:
      takeRequest(header, nowNs);
      return;
    case GuestVerdict::guestReset:
      takeGuestReset(*stream);
      if (stream->phase == StreamPhase::requesting) {
        failConnect(*stream, "the guest refused the connection");
        return;
      }
      settle(*stream, nowNs);
      return;
    case GuestVerdict::response:
      takeResponse(*stream, header, nowNs);
      return;
    case GuestVerdict::shutdown:
      takeCredit(*stream, header);
      takeGuestShutdown(*stream, header.flags);
      break;
    case GuestVerdict::data:
      takeCredit(*stream, header);
      takeData(*stream, header, chain);
      break;
    case GuestVerdict::creditRequest:
      takeCredit(*stream, header);
      stream->sendCredit = true;
      break;
    case GuestVerdict::creditUpdate:
      takeCredit(*stream, header);
      break;
  }
  settle(*stream, nowNs);
}

void VsockTransport::takeRequest(const PacketHeader& header, uint64_t nowNs) {
  if (_table.size() >= kMaxStreams) {
    _hooks.guestFault(GuestFault::refusedRequest, "a request for host port " + std::to_string(header.destinationPort) +
                                                      " is refused: too many streams");
    queueLooseReset(header);
    return;
  }
  Stream& stream = _table.add(Key{header.destinationPort, header.sourcePort}, StreamPhase::deciding);
  _table.setDeadline(stream, nowNs + kDecisionNs);
  takeCredit(stream, header);
  _hooks.guestConnects(stream.id, stream.key.hostPort);
}

void VsockTransport::takeResponse(Stream& stream, const PacketHeader& header, uint64_t nowNs) {
  UniqueFd hostEnd;
  if (!stream.served) {
    std::string why;
    hostEnd = HostEnds::pair(stream, why);
    if (!hostEnd) {
      failConnect(stream, why);
      queueReset(header.destinationPort, header.sourcePort);
      return;
    }
  }
  stream.phase = StreamPhase::connected;
  _table.setDeadline(stream, 0);
  takeCredit(stream, header);
  uint64_t token = stream.token;
  // A served stream keeps its token to say when it is over.
  if (!stream.served) stream.token = 0;
  _hooks.connectDone(token, std::move(hostEnd), "");
  settle(stream, nowNs);
}

void VsockTransport::takeCredit(Stream& stream, const PacketHeader& header) {
  if (takeGuestCredit(stream, header)) watch(stream);
}

void VsockTransport::takeData(Stream& stream, const PacketHeader& header, const DescriptorChain& chain) {
  if (stream.framed) return takeFramedData(stream, header, chain);
  uint32_t length = header.length;
  if (length == 0) return;
  if (!withinCredit(stream, length)) {
    resetStream(stream, "it sent beyond the credit it was given");
    return;
  }
  stream.received += length;
  if (stream.hostNoReceive) {
    stream.forwarded += length;
    return;
  }
  // Only a packet of the stream being gathered comes here while a gather is
  // open; the check keeps the chains in their order whatever happens.
  bool gatherOpen = !_gathered.heads.empty();
  if (stream.backlog.empty() && (!gatherOpen || _gathered.stream == stream.id)) {
    _gathered.stream = stream.id;
    _gathered.key = stream.key;
    slicePieces(chain.readable, kPacketHeaderBytes, length, _gathered.payload);
    _gathered.bytes += length;
    _gathered.heads.push_back(chain.head);
    _chainGathered = true;
    return;
  }
  // Bytes queued before these go first.
  static thread_local std::vector<iovec> payload;
  payload.clear();
  slicePieces(chain.readable, kPacketHeaderBytes, length, payload);
  stream.backlog.append(payload);
}

// The guest's frames are taken apart as they come, across packets; frame
// headers and acknowledgements count as forwarded at once, and the data
// goes to the host end as the pieces of guest memory it lies in.
void VsockTransport::takeFramedData(Stream& stream, const PacketHeader& header, const DescriptorChain& chain) {
  uint32_t length = header.length;
  if (length == 0) return;
  if (!withinCredit(stream, length)) {
    resetStream(stream, "it sent beyond the credit it was given");
    cutOffFramed(stream, FramedViolation::none);
    return;
  }
  stream.received += length;
  if (stream.cutOff) {
    stream.forwarded += length;
    return;
  }
  static thread_local std::vector<iovec> packet;
  static thread_local std::vector<iovec> toHost;
  packet.clear();
  toHost.clear();
  slicePieces(chain.readable, kPacketHeaderBytes, length, packet);
  FramedIntake intake = takeGuestBytes(*stream.framed, packet.data(), packet.size(), toHost);
  if (stream.framed->violation != FramedViolation::none) {
    cutOffFramed(stream, stream.framed->violation);
    return;
  }
  stream.forwarded += static_cast<uint32_t>(length - intake.payload);
  // For a host end that takes no more, the stream is judged as it settles.
  if (intake.payload == 0 || stream.hostNoReceive) return;
  gatherOrQueue(stream, toHost, intake.payload, chain);
}

void VsockTransport::gatherOrQueue(Stream& stream, const std::vector<iovec>& payload, uint64_t bytes,
                                   const DescriptorChain& chain) {
  bool gatherOpen = !_gathered.heads.empty();
  bool mine = !gatherOpen || _gathered.stream == stream.id;
  bool fits = _gathered.payload.size() + payload.size() <= kMaxGatheredPieces;
  if (stream.backlog.empty() && !stream.hostConnecting && mine && fits) {
    _gathered.stream = stream.id;
    _gathered.key = stream.key;
    _gathered.payload.insert(_gathered.payload.end(), payload.begin(), payload.end());
    _gathered.bytes += bytes;
    _gathered.heads.push_back(chain.head);
    _chainGathered = true;
    return;
  }
  if (gatherOpen && _gathered.stream == stream.id) {
    // Too many small frames for one write: what was gathered goes into the
    // backlog first, so that the order holds, and its buffers go back.
    stream.backlog.append(_gathered.payload);
    for (uint16_t head : _gathered.heads) _transmit->complete(head, 0);
    _gathered.heads.clear();
    _gathered.payload.clear();
    _gathered.bytes = 0;
  }
  stream.backlog.append(payload);
}

}  // namespace movik
