// The receive path: what the streams owe the guest goes into its receive
// buffers, one stream after another so that none waits behind a stalled one;
// a host end's bytes are read straight into the buffers.
#include "platform/vsock/vsock_transport.h"

#include <algorithm>

namespace movik {
namespace {

// Receive buffers one read from a host end fills at most, and the bytes.
constexpr size_t kMaxReceiveBuffersAtOnce = 64;
constexpr uint64_t kMaxReceiveBytesAtOnce = 256 * 1024;

}  // namespace

// A guest that has sent half of what it may have in flight hears of the
// room at once rather than at the end of the turn, so that it need not stop
// for want of credit while the device works through what it sent.
void VsockTransport::sendCreditNow(Stream& stream) {
  if (!stream.sendCredit || stream.guestGone || stream.phase != StreamPhase::connected || stream.sendReset) return;
  if (!haveReceiveBuffer()) return;
  fillReceiveBuffer(_receiveChain, packetFor(stream, kOpCreditUpdate), 0);
  _haveReceiveChain = false;
  _receive->notifyIfUsed(_receiveCall);
}

bool VsockTransport::haveReceiveBuffer() {
  if (_haveReceiveChain) return true;
  if (!_receive || _stopped) return false;
  // Out of buffers, the device asks for a kick at the guest's next one.
  bool found = _receive->peek(_receiveChain) || (_receive->armKicks() && _receive->peek(_receiveChain));
  if (!found) {
    if (_receive->broken()) fail(_receive->fault());
    return false;
  }
  if (!_receiveChain.readable.empty() || _receiveChain.writableBytes < kPacketHeaderBytes) {
    _receive->breakWith("a receive buffer is not a device-writable buffer of at least one header");
    fail(_receive->fault());
    return false;
  }
  _haveReceiveChain = true;
  return true;
}

void VsockTransport::sendHeader(PacketHeader header, uint32_t payload) {
  fillReceiveBuffer(_receiveChain, header, payload);
  _haveReceiveChain = false;
}

// The chain is the next one of the receive queue.
void VsockTransport::fillReceiveBuffer(const DescriptorChain& chain, PacketHeader header, uint32_t payload) {
  header.length = payload;
  uint8_t raw[kPacketHeaderBytes];
  encodeHeader(header, raw);
  scatterInto(chain.writable, 0, raw, kPacketHeaderBytes);
  _receive->complete(chain, kPacketHeaderBytes + payload);
}

// One read from the host end fills the buffer at hand and as many of the
// receive buffers after it as the guest's credit covers, each its own packet.
bool VsockTransport::sendData(Stream& stream, uint64_t room) {
  if (stream.framed) return sendFramed(stream, room);
  uint64_t want = std::min<uint64_t>(guestCredit(stream), kMaxReceiveBytesAtOnce);
  uint64_t first = std::min<uint64_t>({room, want, kMaxPacketPayload});
  if (first == 0) return false;
  static thread_local std::vector<iovec> into;
  into.clear();
  slicePieces(_receiveChain.writable, kPacketHeaderBytes, first, into);
  _receiveShares.clear();
  uint64_t planned = first;
  while (planned < want && _receiveShares.size() < kMaxReceiveBuffersAtOnce) {
    size_t ahead = _receiveShares.size();
    if (_receiveAhead.size() <= ahead) _receiveAhead.emplace_back();
    DescriptorChain& next = _receiveAhead[ahead];
    // A buffer the device could not use stops the run here; it is judged
    // when its turn comes.
    if (!_receive->peek(next, static_cast<uint16_t>(ahead + 1)) || !next.readable.empty() ||
        next.writableBytes <= kPacketHeaderBytes) {
      break;
    }
    uint64_t share = std::min<uint64_t>({next.writableBytes - kPacketHeaderBytes, want - planned, kMaxPacketPayload});
    slicePieces(next.writable, kPacketHeaderBytes, share, into);
    _receiveShares.push_back(static_cast<uint32_t>(share));
    planned += share;
  }
  HostReadResult read = HostEnds::read(stream, into);
  if (read.outcome == HostRead::data) {
    uint64_t left = read.bytes;
    uint32_t part = static_cast<uint32_t>(std::min(left, first));
    stream.sent += part;
    sendHeader(packetFor(stream, kOpData), part);
    left -= part;
    for (size_t i = 0; left > 0 && i < _receiveShares.size(); ++i) {
      part = static_cast<uint32_t>(std::min<uint64_t>(left, _receiveShares[i]));
      stream.sent += part;
      fillReceiveBuffer(_receiveAhead[i], packetFor(stream, kOpData), part);
      left -= part;
    }
    return true;
  }
  stream.hostReadable = false;
  if (read.outcome == HostRead::ended) stream.hostReadEnded = true;
  watch(stream);
  return false;
}

// Packets of frames for an egress stream's guest: an owed acknowledgement,
// then a data frame whose payload is read from the host end straight into
// the buffer after its header, or the end frame. As for a plain stream, the
// same read fills the receive buffers after it too, each a data frame of
// its own, as far as the window and the guest's credit go.
bool VsockTransport::sendFramed(Stream& stream, uint64_t room) {
  FramedEndpoint& endpoint = *stream.framed;
  uint64_t credit = guestCredit(stream);
  uint64_t fits = std::min<uint64_t>({room, credit, kMaxPacketPayload});
  FramedPlan plan = planToGuest(endpoint, fits, framedHostReadable(stream));
  if (plan.empty()) return false;
  uint64_t read = 0;
  bool ended = false;
  _receiveShares.clear();
  if (plan.readHost) {
    static thread_local std::vector<iovec> into;
    into.clear();
    slicePieces(_receiveChain.writable, kPacketHeaderBytes + plan.frameBytes(), plan.hostBytes, into);
    // What the window and the credit leave after the first packet.
    uint64_t windowLeft = windowRoom(endpoint) - plan.hostBytes;
    uint64_t creditLeft = credit - plan.frameBytes() - plan.hostBytes;
    while (windowLeft > 0 && creditLeft > kFrameHeaderBytes && plan.hostBytes == fits - plan.frameBytes() &&
           _receiveShares.size() < kMaxReceiveBuffersAtOnce) {
      size_t ahead = _receiveShares.size();
      if (_receiveAhead.size() <= ahead) _receiveAhead.emplace_back();
      DescriptorChain& next = _receiveAhead[ahead];
      if (!_receive->peek(next, static_cast<uint16_t>(ahead + 1)) || !next.readable.empty() ||
          next.writableBytes <= kPacketHeaderBytes + kFrameHeaderBytes) {
        break;
      }
      uint64_t share = std::min<uint64_t>({next.writableBytes - kPacketHeaderBytes - kFrameHeaderBytes,
                                           kMaxPacketPayload - kFrameHeaderBytes, kFramedReadSize, windowLeft,
                                           creditLeft - kFrameHeaderBytes});
      slicePieces(next.writable, kPacketHeaderBytes + kFrameHeaderBytes, share, into);
      _receiveShares.push_back(static_cast<uint32_t>(share));
      windowLeft -= share;
      creditLeft -= kFrameHeaderBytes + share;
    }
    HostReadResult result = HostEnds::read(stream, into);
    if (result.outcome == HostRead::data) {
      read = result.bytes;
    } else {
      stream.hostReadable = false;
      ended = result.outcome == HostRead::ended;
      if (ended) stream.hostReadEnded = true;
    }
  }
  uint64_t first = std::min<uint64_t>(read, plan.hostBytes);
  uint8_t frames[2 * kFrameHeaderBytes];
  uint32_t used = finishToGuest(endpoint, plan, first, ended, frames);
  if (!stream.hostReadable) watch(stream);
  if (used == 0) return false;
  scatterInto(_receiveChain.writable, kPacketHeaderBytes, frames, used);
  uint32_t total = used + static_cast<uint32_t>(first);
  stream.sent += total;
  sendHeader(packetFor(stream, kOpData), total);
  uint64_t left = read - first;
  for (size_t i = 0; left > 0 && i < _receiveShares.size(); ++i) {
    uint64_t part = std::min<uint64_t>(left, _receiveShares[i]);
    FramedPlan more;
    more.readHost = true;
    more.hostBytes = part;
    uint32_t header = finishToGuest(endpoint, more, part, false, frames);
    scatterInto(_receiveAhead[i].writable, kPacketHeaderBytes, frames, header);
    stream.sent += header + static_cast<uint32_t>(part);
    fillReceiveBuffer(_receiveAhead[i], packetFor(stream, kOpData), header + static_cast<uint32_t>(part));
    left -= part;
  }
  return true;
}

bool VsockTransport::sendNext(Stream& stream, uint64_t nowNs) {
  uint64_t room = _receiveChain.writableBytes - kPacketHeaderBytes;
  for (;;) {
    switch (nextPacket(stream, room)) {
      case OwedPacket::none:
        return false;
      case OwedPacket::request:
        stream.sendRequest = false;
        sendHeader(packetFor(stream, kOpRequest), 0);
        return true;
      case OwedPacket::reset:
        stream.sendReset = false;
        sendHeader(packetFor(stream, kOpReset), 0);
        stream.guestGone = true;
        if (stream.phase == StreamPhase::deciding) {
          remove(stream);
          return true;
        }
        settle(stream, nowNs);
        return true;
      case OwedPacket::response:
        stream.sendResponse = false;
        sendHeader(packetFor(stream, kOpResponse), 0);
        return true;
      case OwedPacket::data:
        // When the host end has nothing after all, it is no longer readable
        // and the stream's next packet is another one.
        if (sendData(stream, room)) return true;
        if (nextPacket(stream, room) == OwedPacket::data) return false;
        break;
      case OwedPacket::shutdown: {
        stream.shutdownSent |= owedShutdown(stream);
        PacketHeader header = packetFor(stream, kOpShutdown);
        header.flags = stream.shutdownSent;
        sendHeader(header, 0);
        settle(stream, nowNs);
        return true;
      }
      case OwedPacket::credit:
        sendHeader(packetFor(stream, kOpCreditUpdate), 0);
        return true;
    }
  }
}

// Fills receive buffers until nothing more can go out: every stream still
// queued has been tried on the buffer at hand and owes nothing that fits it
// (a buffer with room for a header alone takes no data), or there is no
// buffer.
void VsockTransport::flush(uint64_t nowNs) {
  _nowNs = nowNs;
  size_t missed = 0;  // streams tried on the buffer at hand, queued again
  while (!_stopped) {
    bool loose = !_looseResets.empty();
    if (!loose && (_table.sendQueueEmpty() || missed >= _table.sendQueueLength())) break;
    if (!haveReceiveBuffer()) break;
    if (loose) {
      sendHeader(_looseResets.front(), 0);
      _looseResets.pop_front();
      missed = 0;
      continue;
    }
    uint64_t id = _table.takeFirstToSend();
    Stream* stream = _table.find(id);
    if (!stream) continue;
    stream->queued = false;
    bool sent = sendNext(*stream, nowNs);
    stream = _table.find(id);
    if (!stream) continue;
    wantToSend(*stream);
    if (sent) {
      missed = 0;
    } else if (stream->queued) {
      ++missed;
    }
  }
  if (_receive) _receive->notifyIfUsed(_receiveCall);
  if (_transmit) _transmit->notifyIfUsed(_transmitCall);
}

}  // namespace movik
