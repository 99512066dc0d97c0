#include "platform/vsock/vsock_transport.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/reporting.h"
#include "platform/vsock/device_diagnostics.h"

namespace movik {
namespace {

// The host ports the device picks for its own connects: far above any port
// a listener serves.
constexpr uint32_t kFirstHostPort = 1u << 20;
// Chains taken from the transmit queue in one turn, so that the other
// queue and the host ends get their turn too.
constexpr int kTransmitBudget = 256;
// Resets owed to packets of no stream, beyond which the guest's packets are
// not taken until the guest gives receive buffers for them: every packet
// that needs an answer gets one, and what waits stays bounded.
constexpr size_t kMaxLooseResets = 64;
constexpr uint32_t kBothWays = kShutdownReceive | kShutdownSend;
// Pieces of guest memory gathered into one write to a host end (the
// kernel's limit is 1024).
constexpr size_t kMaxGatheredPieces = 512;
// Receive buffers one read from a host end fills at most, and the bytes.
constexpr size_t kMaxReceiveBuffersAtOnce = 64;
constexpr uint64_t kMaxReceiveBytesAtOnce = 256 * 1024;


}  // namespace

VsockTransport::VsockTransport(int epollFd, TransportHooks& hooks) : _epoll(epollFd), _hooks(hooks) {}

VsockTransport::~VsockTransport() {
  for (auto& [id, stream] : _streams) {
    if (stream->watched) epoll_ctl(_epoll, EPOLL_CTL_DEL, stream->fd.get(), nullptr);
  }
}

void VsockTransport::useQueues(SplitVirtqueue* receive, int receiveCall, SplitVirtqueue* transmit, int transmitCall) {
  // A kept chain may point into memory that was just remapped.
  _haveReceiveChain = false;
  _receive = receive;
  _receiveCall = receiveCall;
  _transmit = transmit;
  _transmitCall = transmitCall;
  if (receive && transmit && !receive->broken() && !transmit->broken()) _stopped = false;
}

VsockTransport::Stream* VsockTransport::find(uint64_t id) {
  auto found = _streams.find(id);
  return found == _streams.end() ? nullptr : found->second.get();
}

void VsockTransport::fail(const std::string& why) {
  if (_stopped) return;
  reportGuestFault(GuestFault::brokenQueue, "the guest broke its socket device (" + why + "); the device stops");
  halt();
}

void VsockTransport::halt() {
  if (_stopped) return;
  _stopped = true;
  endAll("the guest's socket device stopped", false);
}

void VsockTransport::endAll(const std::string& why, bool forGood) {
  // What the guest sent before the end reaches its stream first.
  writeGathered(monotonicNs());
  if (forGood) _gone = true;
  _haveReceiveChain = false;
  _looseResets.clear();
  uint64_t now = monotonicNs();
  std::vector<uint64_t> ids;
  for (auto& [id, stream] : _streams) ids.push_back(id);
  for (uint64_t id : ids) {
    Stream* stream = find(id);
    if (!stream || stream->phase == StreamPhase::draining) continue;
    if (stream->phase == StreamPhase::requesting) {
      failConnect(*stream, why);
      continue;
    }
    if (stream->fd && !stream->hostNoReceive && !stream->backlog.empty() &&
        stream->backlog.writeTo(stream->fd.get()) >= 0 && !stream->backlog.empty()) {
      drain(*stream, now);
      continue;
    }
    remove(*stream);
  }
}

// The guest sent these bytes within the credit it was given: the host end
// gets them before it sees the end, unless it stops reading. The stream no
// longer answers to its ports, so a new one may take them.
void VsockTransport::drain(Stream& stream, uint64_t nowNs) {
  auto key = _byKey.find(stream.key);
  if (key != _byKey.end() && key->second == stream.id) _byKey.erase(key);
  stream.phase = StreamPhase::draining;
  stream.guestGone = true;
  stream.sendReset = false;
  if (stream.watched) epoll_ctl(_epoll, EPOLL_CTL_DEL, stream.fd.get(), nullptr);
  epoll_event event{};
  event.events = EPOLLOUT;
  event.data.u64 = kStreamTag | stream.id;
  stream.watched = epoll_ctl(_epoll, EPOLL_CTL_ADD, stream.fd.get(), &event) == 0;
  stream.interest = EPOLLOUT;
  setDeadline(stream, nowNs + kDrainIdleNs);
}

void VsockTransport::keepDraining(Stream& stream, uint32_t events, uint64_t nowNs) {
  int64_t written = (events & EPOLLOUT) ? stream.backlog.writeTo(stream.fd.get()) : 0;
  if (written < 0 || stream.backlog.empty() || (events & (EPOLLHUP | EPOLLERR))) {
    remove(stream);
    return;
  }
  if (written > 0) setDeadline(stream, nowNs + kDrainIdleNs);
}

bool VsockTransport::draining() const {
  for (const auto& [id, stream] : _streams) {
    if (stream->phase == StreamPhase::draining) return true;
  }
  return false;
}

void VsockTransport::setDeadline(Stream& stream, uint64_t at) {
  if (stream.deadline) _deadlines.erase({stream.deadline, stream.id});
  stream.deadline = at;
  if (at) _deadlines.insert({at, stream.id});
}

std::optional<uint64_t> VsockTransport::nextDeadline() const {
  if (_deadlines.empty()) return std::nullopt;
  return _deadlines.begin()->first;
}

void VsockTransport::expire(uint64_t nowNs) {
  while (!_deadlines.empty() && _deadlines.begin()->first <= nowNs) {
    uint64_t id = _deadlines.begin()->second;
    _deadlines.erase(_deadlines.begin());
    Stream* stream = find(id);
    if (!stream) continue;
    stream->deadline = 0;
    if (stream->phase == StreamPhase::requesting) {
      // The request may still be unsent; a reset covers both cases.
      queueReset(stream->key.hostPort, stream->key.guestPort);
      failConnect(*stream, "the guest did not answer within 5 s");
    } else if (stream->phase == StreamPhase::draining) {
      // The host end stopped reading: it sees the end now.
      remove(*stream);
    } else if (stream->phase == StreamPhase::deciding) {
      // The machine queue did not decide in time: the guest is refused, and
      // a late decision finds no stream.
      stream->sendReset = true;
      wantToSend(*stream);
    } else if (!stream->guestGone) {
      // The guest was told both ways are over and did not reset in time.
      stream->sendReset = true;
      wantToSend(*stream);
    }
  }
}

uint32_t VsockTransport::freeHostPort(uint32_t guestPort) {
  for (;;) {
    if (_nextHostPort < kFirstHostPort || _nextHostPort == UINT32_MAX) _nextHostPort = kFirstHostPort;
    uint32_t port = _nextHostPort++;
    if (!_byKey.count(Key{port, guestPort})) return port;
  }
}

void VsockTransport::connect(uint32_t guestPort, uint64_t token, uint64_t nowNs) {
  if (_gone || _streams.size() >= kMaxStreams) {
    _hooks.connectDone(token, UniqueFd(), _gone ? "the guest's socket device is gone" : kStreamTableFull);
    return;
  }
  auto owned = std::make_unique<Stream>(_nextId++, &_spareRings);
  Stream& stream = *owned;
  stream.key = Key{freeHostPort(guestPort), guestPort};
  stream.phase = StreamPhase::requesting;
  stream.token = token;
  stream.sendRequest = true;
  _byKey[stream.key] = stream.id;
  _streams[stream.id] = std::move(owned);
  setDeadline(stream, nowNs + kGuestAnswerNs);
  wantToSend(stream);
}

void VsockTransport::failConnect(Stream& stream, const std::string& why) {
  uint64_t token = stream.token;
  remove(stream);
  _hooks.connectDone(token, UniqueFd(), why);
}

void VsockTransport::decide(uint64_t id, UniqueFd deviceEnd, uint64_t nowNs) {
  Stream* stream = find(id);
  if (!stream || stream->phase != StreamPhase::deciding) return;  // the guest gave up first
  if (stream->guestGone) {
    remove(*stream);
    return;
  }
  if (!deviceEnd) {
    stream->sendReset = true;
    wantToSend(*stream);
    return;
  }
  stream->fd = std::move(deviceEnd);
  stream->phase = StreamPhase::connected;
  setDeadline(*stream, 0);
  stream->sendResponse = true;
  settle(*stream, nowNs);
}

void VsockTransport::remove(Stream& stream) {
  if (stream.watched) epoll_ctl(_epoll, EPOLL_CTL_DEL, stream.fd.get(), nullptr);
  setDeadline(stream, 0);
  auto key = _byKey.find(stream.key);
  if (key != _byKey.end() && key->second == stream.id) _byKey.erase(key);
  _streams.erase(stream.id);  // closes the device's end: the host end sees the end
}

void VsockTransport::queueLooseReset(const PacketHeader& toAnswer) {
  if (toAnswer.op != kOpReset) queueReset(toAnswer.destinationPort, toAnswer.sourcePort);
}

void VsockTransport::queueReset(uint32_t hostPort, uint32_t guestPort) {
  PacketHeader reset;
  reset.sourceCid = kHostCid;
  reset.destinationCid = kGuestCid;
  reset.sourcePort = hostPort;
  reset.destinationPort = guestPort;
  reset.type = kSocketTypeStream;
  reset.op = kOpReset;
  _looseResets.push_back(reset);
}

void VsockTransport::resetStream(Stream& stream, const std::string& why) {
  reportGuestFault(GuestFault::brokenStream, "stream " + std::to_string(stream.key.guestPort) + " to host port " +
             std::to_string(stream.key.hostPort) + " is reset: " + why);
  if (stream.phase == StreamPhase::requesting) {
    queueReset(stream.key.hostPort, stream.key.guestPort);
    failConnect(stream, "the guest broke the stream: " + why);
    return;
  }
  stream.sendReset = true;
  stream.guestSendEnded = stream.guestReceiveEnded = true;
  wantToSend(stream);
}

// --- from the guest ---

bool VsockTransport::takeTransmitted(uint64_t nowNs) {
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

// Whether the chain is a data packet of the stream being gathered, with room
// for its pieces; anything else is acted on only once the gathered bytes are
// out, so that what the guest sent keeps its order.
bool VsockTransport::joinsGathered(const DescriptorChain& chain) const {
  if (!chain.writable.empty() || chain.readableBytes < kPacketHeaderBytes) return false;
  if (_gathered.payload.size() + chain.readable.size() > kMaxGatheredPieces) return false;
  auto owner = _byKey.find(_gathered.key);
  if (owner == _byKey.end() || owner->second != _gathered.stream) return false;
  uint8_t raw[kPacketHeaderBytes];
  gatherFrom(chain.readable, 0, raw, kPacketHeaderBytes);
  PacketHeader header = decodeHeader(raw);
  return header.op == kOpData && header.type == kSocketTypeStream && header.sourceCid == kGuestCid &&
         header.destinationCid == kHostCid && header.destinationPort == _gathered.key.hostPort &&
         header.sourcePort == _gathered.key.guestPort;
}

void VsockTransport::writeGathered(uint64_t nowNs) {
  if (_gathered.heads.empty()) return;
  Stream* stream = find(_gathered.stream);
  if (stream && !stream->hostNoReceive) {
    msghdr message{};
    message.msg_iov = _gathered.payload.data();
    message.msg_iovlen = _gathered.payload.size();
    ssize_t n;
    do {
      n = sendmsg(stream->fd.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      stream->hostNoReceive = true;
      stream->forwarded += static_cast<uint32_t>(_gathered.bytes);
    } else {
      uint64_t written = n > 0 ? static_cast<uint64_t>(n) : 0;
      stream->forwarded += static_cast<uint32_t>(written);
      if (written < _gathered.bytes) {
        std::vector<iovec> rest;
        slicePieces(_gathered.payload, written, _gathered.bytes - written, rest);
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
  if (Stream* still = find(id)) sendCreditNow(*still);
}

// A guest that has sent half of what it may have in flight hears of the
// room at once rather than at the end of the turn, so that it need not stop
// for want of credit while the device works through what it sent.
void VsockTransport::sendCreditNow(Stream& stream) {
  if (!stream.sendCredit || stream.guestGone || stream.phase != StreamPhase::connected || stream.sendReset) return;
  if (!haveReceiveBuffer()) return;
  fillReceiveBuffer(_receiveChain, headerFor(stream, kOpCreditUpdate), 0);
  _haveReceiveChain = false;
  _receive->notifyIfUsed(_receiveCall);
}

bool VsockTransport::transmitResumable() const {
  return _transmitHeld && !_stopped && _transmit && _looseResets.size() < kMaxLooseResets;
}

void VsockTransport::takePacket(const DescriptorChain& chain, uint64_t nowNs) {
  if (!chain.writable.empty()) {
    _transmit->breakWith("a transmitted packet has device-writable buffers");
    fail(_transmit->fault());
    return;
  }
  if (chain.readableBytes < kPacketHeaderBytes) {
    reportGuestFault(GuestFault::refusedPacket, "a packet shorter than its header is dropped");
    return;
  }
  uint8_t raw[kPacketHeaderBytes];
  gatherFrom(chain.readable, 0, raw, kPacketHeaderBytes);
  PacketHeader header = decodeHeader(raw);
  if (header.sourceCid != kGuestCid || header.destinationCid != kHostCid) {
    reportGuestFault(GuestFault::refusedPacket, "a packet from cid " + std::to_string(header.sourceCid) + " to cid " +
               std::to_string(header.destinationCid) + " is dropped");
    return;
  }
  Stream* stream = nullptr;
  auto key = _byKey.find(Key{header.destinationPort, header.sourcePort});
  if (key != _byKey.end()) stream = find(key->second);
  if (stream && stream->guestGone) stream = nullptr;

  bool lengthFits = header.length <= kMaxPacketPayload && header.length <= chain.readableBytes - kPacketHeaderBytes;
  bool lengthRight = header.op == kOpData ? lengthFits : header.length == 0;
  if (header.type != kSocketTypeStream || !lengthRight || header.op == kOpInvalid || header.op > kOpCreditRequest) {
    std::string why = header.type != kSocketTypeStream ? "socket type " + std::to_string(header.type)
                      : !lengthRight ? "a payload length of " + std::to_string(header.length) + " bytes"
                                     : "operation " + std::to_string(header.op);
    if (stream) {
      resetStream(*stream, why);
    } else {
      if (header.op != kOpReset) reportGuestFault(GuestFault::refusedPacket, "a packet with " + why + " is refused");
      queueLooseReset(header);
    }
    return;
  }

  if (header.op == kOpRequest) {
    if (stream) {
      resetStream(*stream, "a second request for a live stream");
      return;
    }
    takeRequest(header, nowNs);
    return;
  }
  if (!stream) {
    // Packets of streams that are over, or never were.
    queueLooseReset(header);
    return;
  }
  if (header.op == kOpReset) {
    stream->guestGone = true;
    stream->sendReset = false;
    stream->sendResponse = stream->sendRequest = stream->sendCredit = false;
    if (stream->phase == StreamPhase::requesting) {
      failConnect(*stream, "the guest refused the connection");
      return;
    }
    settle(*stream, nowNs);
    return;
  }
  if (stream->phase == StreamPhase::deciding) {
    resetStream(*stream, "a packet before the stream was accepted");
    return;
  }
  if (header.op == kOpResponse) {
    if (stream->phase != StreamPhase::requesting) {
      resetStream(*stream, "a response to no request");
      return;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      failConnect(*stream, "cannot make a socket pair: " + errnoText());
      queueReset(header.destinationPort, header.sourcePort);
      return;
    }
    stream->fd.reset(ends[0]);
    UniqueFd hostEnd(ends[1]);
    // The device's end never blocks; the program's end is an ordinary socket.
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    stream->phase = StreamPhase::connected;
    setDeadline(*stream, 0);
    takeCredit(*stream, header);
    uint64_t token = stream->token;
    stream->token = 0;
    _hooks.connectDone(token, std::move(hostEnd), "");
    settle(*stream, nowNs);
    return;
  }
  if (stream->phase == StreamPhase::requesting) {
    resetStream(*stream, "a packet before the response");
    return;
  }
  takeCredit(*stream, header);
  switch (header.op) {
    case kOpShutdown:
      if (header.flags & ~kBothWays) {
        resetStream(*stream, "shutdown flags " + std::to_string(header.flags));
        return;
      }
      if (header.flags & kShutdownSend) stream->guestSendEnded = true;
      if (header.flags & kShutdownReceive) stream->guestReceiveEnded = true;
      break;
    case kOpData:
      if (stream->guestSendEnded) {
        resetStream(*stream, "data after its shutdown");
        return;
      }
      takeData(*stream, header, chain);
      break;
    case kOpCreditRequest:
      stream->sendCredit = true;
      break;
    default:
      break;
  }
  settle(*stream, nowNs);
}

void VsockTransport::takeRequest(const PacketHeader& header, uint64_t nowNs) {
  if (_streams.size() >= kMaxStreams) {
    reportGuestFault(GuestFault::refusedRequest, "a request for host port " + std::to_string(header.destinationPort) + " is refused: too many streams");
    queueLooseReset(header);
    return;
  }
  auto owned = std::make_unique<Stream>(_nextId++, &_spareRings);
  Stream& stream = *owned;
  stream.key = Key{header.destinationPort, header.sourcePort};
  stream.phase = StreamPhase::deciding;
  _byKey[stream.key] = stream.id;
  _streams[stream.id] = std::move(owned);
  setDeadline(stream, nowNs + kDecisionNs);
  takeCredit(stream, header);
  _hooks.guestConnects(stream.id, stream.key.hostPort);
}

void VsockTransport::takeCredit(Stream& stream, const PacketHeader& header) {
  bool hadCredit = guestCredit(stream) > 0;
  stream.guestBuffer = header.bufferSize;
  stream.guestForwarded = header.forwarded;
  if (!hadCredit && guestCredit(stream) > 0) watch(stream);
}

void VsockTransport::takeData(Stream& stream, const PacketHeader& header, const DescriptorChain& chain) {
  uint32_t length = header.length;
  if (length == 0) return;
  uint32_t held = stream.received - stream.forwarded;
  if (uint64_t{held} + length > kStreamBuffer) {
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

// --- the stream's course ---

void VsockTransport::settle(Stream& stream, uint64_t nowNs) {
  if (stream.phase != StreamPhase::connected) return;
  if (stream.hostNoReceive && !stream.backlog.empty()) {
    // Nobody will take these; the guest is told so by the shutdown.
    stream.backlog.clear();
    stream.forwarded = stream.received;
  }
  if (stream.guestGone && stream.backlog.empty() && !stream.sendReset) {
    remove(stream);
    return;
  }
  bool guestDoneSending = stream.guestSendEnded || stream.guestGone;
  if (guestDoneSending && stream.backlog.empty() && !stream.hostWriteShut) {
    shutdown(stream.fd.get(), SHUT_WR);
    stream.hostWriteShut = true;
  }
  if ((stream.guestReceiveEnded || stream.guestGone) && !stream.hostReadEnded) {
    // The host end's writes fail from now on, and nothing more is read.
    shutdown(stream.fd.get(), SHUT_RD);
    stream.hostReadEnded = true;
    stream.hostReadable = false;
  }
  if (!stream.guestGone) {
    // The guest ended both ways and awaits the reset that closes the stream.
    if (stream.guestSendEnded && stream.guestReceiveEnded) stream.sendReset = true;
    if (stream.shutdownSent == kBothWays && !stream.deadline && !stream.sendReset) {
      setDeadline(stream, nowNs + kGuestAnswerNs);
    }
  }
  watch(stream);
  wantToSend(stream);
}


// The guest is told of forwarded bytes once half of what it may have in
// flight is forwarded. A guest keeps in flight no more than the smaller of
// our buffer and its own (Linux caps it so), so waiting for half of ours
// alone would leave a guest with a small buffer waiting for good.
bool VsockTransport::creditDue(const Stream& stream) const {
  uint32_t inFlightAtMost = std::min(kStreamBuffer, stream.guestBuffer);
  return stream.forwarded - stream.creditSent >= std::max<uint32_t>(inFlightAtMost / 2, 1);
}



bool VsockTransport::wantsToSend(const Stream& stream) const {
  return nextPacket(stream, kMaxPacketPayload) != OwedPacket::none;
}

void VsockTransport::wantToSend(Stream& stream) {
  if (stream.queued || !wantsToSend(stream)) return;
  stream.queued = true;
  _sendQueue.push_back(stream.id);
}

void VsockTransport::watch(Stream& stream) {
  if (!stream.fd || stream.phase != StreamPhase::connected) return;
  uint32_t interest = 0;
  bool mayRead = !stream.hostReadEnded && !stream.hostPeerClosed && !stream.hostReadable && !stream.guestGone &&
                 guestCredit(stream) > 0;
  if (mayRead) interest |= EPOLLIN;
  if (!stream.backlog.empty() && !stream.hostNoReceive) interest |= EPOLLOUT;
  // A shut host end raises its hang-up for good: it is left unwatched.
  if (stream.hostPeerClosed && interest == 0) {
    if (stream.watched) epoll_ctl(_epoll, EPOLL_CTL_DEL, stream.fd.get(), nullptr);
    stream.watched = false;
    return;
  }
  if (stream.watched && stream.interest == interest) return;
  epoll_event event{};
  event.events = interest;
  event.data.u64 = kStreamTag | stream.id;
  if (epoll_ctl(_epoll, stream.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, stream.fd.get(), &event) == 0) {
    stream.watched = true;
    stream.interest = interest;
  }
}

void VsockTransport::streamReady(uint64_t tag, uint32_t events, uint64_t nowNs) {
  Stream* stream = find(tag & ~kStreamTag);
  if (stream && stream->phase == StreamPhase::draining) return keepDraining(*stream, events, nowNs);
  if (!stream || stream->phase != StreamPhase::connected) return;
  if (events & (EPOLLHUP | EPOLLERR)) {
    // Both ways of the device's end are shut: the host end closed (or shut
    // its writing side after the device shut its own). What it wrote before
    // is still there to read, then the end; reads never block again.
    stream->hostPeerClosed = true;
    if (!stream->hostWriteShut) stream->hostNoReceive = true;
    if (!stream->hostReadEnded) stream->hostReadable = true;
  }
  if (events & EPOLLIN) stream->hostReadable = true;
  if ((events & EPOLLOUT) && !stream->backlog.empty() && !stream->hostNoReceive) {
    int64_t n = stream->backlog.writeTo(stream->fd.get());
    if (n < 0) {
      stream->hostNoReceive = true;
    } else {
      stream->forwarded += static_cast<uint32_t>(n);
      if (creditDue(*stream)) stream->sendCredit = true;
    }
  }
  settle(*stream, nowNs);
}

// --- to the guest ---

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

PacketHeader VsockTransport::headerFor(Stream& stream, uint16_t op) {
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

// One read from the host end fills the buffer at hand and as many of the
// receive buffers after it as the guest's credit covers, each its own packet.
bool VsockTransport::sendData(Stream& stream, uint64_t room) {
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
  msghdr message{};
  message.msg_iov = into.data();
  message.msg_iovlen = into.size();
  ssize_t n;
  do {
    n = recvmsg(stream.fd.get(), &message, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    uint64_t left = static_cast<uint64_t>(n);
    uint32_t part = static_cast<uint32_t>(std::min(left, first));
    stream.sent += part;
    sendHeader(headerFor(stream, kOpData), part);
    left -= part;
    for (size_t i = 0; left > 0 && i < _receiveShares.size(); ++i) {
      part = static_cast<uint32_t>(std::min<uint64_t>(left, _receiveShares[i]));
      stream.sent += part;
      fillReceiveBuffer(_receiveAhead[i], headerFor(stream, kOpData), part);
      left -= part;
    }
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    stream.hostReadable = false;
  } else {
    // The end of what the host end sends (or a failure, which ends it too).
    stream.hostReadEnded = true;
    stream.hostReadable = false;
  }
  watch(stream);
  return false;
}

bool VsockTransport::sendNext(Stream& stream, uint64_t nowNs) {
  uint64_t room = _receiveChain.writableBytes - kPacketHeaderBytes;
  for (;;) {
    switch (nextPacket(stream, room)) {
      case OwedPacket::none:
        return false;
      case OwedPacket::request:
        stream.sendRequest = false;
        sendHeader(headerFor(stream, kOpRequest), 0);
        return true;
      case OwedPacket::reset:
        stream.sendReset = false;
        sendHeader(headerFor(stream, kOpReset), 0);
        stream.guestGone = true;
        if (stream.phase == StreamPhase::deciding) {
          remove(stream);
          return true;
        }
        settle(stream, nowNs);
        return true;
      case OwedPacket::response:
        stream.sendResponse = false;
        sendHeader(headerFor(stream, kOpResponse), 0);
        return true;
      case OwedPacket::data:
        // When the host end has nothing after all, it is no longer readable
        // and the stream's next packet is another one.
        if (sendData(stream, room)) return true;
        if (nextPacket(stream, room) == OwedPacket::data) return false;
        break;
      case OwedPacket::shutdown: {
        stream.shutdownSent |= owedShutdown(stream);
        PacketHeader header = headerFor(stream, kOpShutdown);
        header.flags = stream.shutdownSent;
        sendHeader(header, 0);
        settle(stream, nowNs);
        return true;
      }
      case OwedPacket::credit:
        sendHeader(headerFor(stream, kOpCreditUpdate), 0);
        return true;
    }
  }
}

// Fills receive buffers until nothing more can go out: every stream still
// queued has been tried on the buffer at hand and owes nothing that fits it
// (a buffer with room for a header alone takes no data), or there is no
// buffer.
void VsockTransport::flush(uint64_t nowNs) {
  size_t missed = 0;  // streams tried on the buffer at hand, queued again
  while (!_stopped) {
    bool loose = !_looseResets.empty();
    if (!loose && (_sendQueue.empty() || missed >= _sendQueue.size())) break;
    if (!haveReceiveBuffer()) break;
    if (loose) {
      sendHeader(_looseResets.front(), 0);
      _looseResets.pop_front();
      missed = 0;
      continue;
    }
    uint64_t id = _sendQueue.front();
    _sendQueue.pop_front();
    Stream* stream = find(id);
    if (!stream) continue;
    stream->queued = false;
    bool sent = sendNext(*stream, nowNs);
    stream = find(id);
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
