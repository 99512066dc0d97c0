#include "platform/vsock/vsock_transport.h"

#include <sys/epoll.h>

namespace movik {

VsockTransport::VsockTransport(int epollFd, TransportHooks& hooks) : _hostEnds(epollFd), _hooks(hooks) {}

// Calls no hook: connects still waiting for connectDone are answered by endAll, not here.
VsockTransport::~VsockTransport() {
  for (uint64_t id : _table.ids()) _hostEnds.unwatch(*_table.find(id));
}

void VsockTransport::useQueues(SplitVirtqueue* receive, int receiveCall, SplitVirtqueue* transmit, int transmitCall) {
  // A kept chain may point into memory that was just remapped.
  _haveReceiveChain = false;
  _receive = receive;
  _receiveCall = receiveCall;
  _transmit = transmit;
  _transmitCall = transmitCall;
  // Only two present, unbroken queues lift the stop; taking the queues away with null leaves the
  // flag as it was.
  if (receive && transmit && !receive->broken() && !transmit->broken()) _stopped = false;
}

void VsockTransport::fail(const std::string& why) {
  if (_stopped) return;
  // Reported before halt, which sets _stopped; a second failure then returns above without another
  // message.
  _hooks.guestFault(GuestFault::brokenQueue, "the guest broke its socket device (" + why + "); the device stops");
  halt(_nowNs);
}

void VsockTransport::halt(uint64_t nowNs) {
  if (_stopped) return;
  // Set before endAll, so that a fail or halt reached from inside it returns at once.
  _stopped = true;
  endAll("the guest's socket device stopped", false, nowNs);
}

void VsockTransport::endAll(const std::string& why, bool forGood, uint64_t nowNs) {
  _nowNs = nowNs;
  // What the guest sent before the end reaches its stream first.
  writeGathered(nowNs);
  if (forGood) _gone = true;
  _haveReceiveChain = false;
  _looseResets.clear();
  for (uint64_t id : _table.ids()) {
    Stream* stream = _table.find(id);
    if (!stream || stream->phase == StreamPhase::draining) continue;
    if (stream->phase == StreamPhase::requesting) {
      failConnect(*stream, why);
      continue;
    }
    if (stream->framed) {
      // What an egress stream's guest sent but its service has not taken is
      // lost with the guest, as at any cut-off.
      if (stream->fd && !stream->hostConnecting) _hostEnds.shutBoth(*stream);
      remove(*stream);
      continue;
    }
    if (stream->fd && !stream->hostNoReceive && !stream->backlog.empty() &&
        !HostEnds::writeBacklog(*stream).failed && !stream->backlog.empty()) {
      drain(*stream, nowNs);
      continue;
    }
    remove(*stream);
  }
}

// The guest sent these bytes within the credit it was given: the host end
// gets them before it sees the end, unless it stops reading. The stream no
// longer answers to its ports, so a new one may take them.
void VsockTransport::drain(Stream& stream, uint64_t nowNs) {
  _table.letGoOfKey(stream);
  stream.phase = StreamPhase::draining;
  stream.guestGone = true;
  // A reset still owed would go out under ports that a new stream may hold by then.
  stream.sendReset = false;
  _hostEnds.watchForRoom(stream);
  _table.setDeadline(stream, nowNs + kDrainIdleNs);
}

void VsockTransport::keepDraining(Stream& stream, uint32_t events, uint64_t nowNs) {
  HostWrite written = (events & EPOLLOUT) ? HostEnds::writeBacklog(stream) : HostWrite{};
  if (written.failed || stream.backlog.empty() || (events & (EPOLLHUP | EPOLLERR))) {
    remove(stream);
    return;
  }
  // Only progress renews the limit: bytes taken at 1.5 s move the end from 2 s to 3.5 s, while a
  // reader that takes nothing is cut off.
  if (written.bytes > 0) _table.setDeadline(stream, nowNs + kDrainIdleNs);
}

bool VsockTransport::draining() const { return _table.anyDraining(); }

std::optional<uint64_t> VsockTransport::nextDeadline() const { return _table.nextDeadline(); }

void VsockTransport::expire(uint64_t nowNs) {
  _nowNs = nowNs;
  while (Stream* stream = _table.takeExpired(nowNs)) {
    switch (deadlinePassed(*stream)) {
      case DeadlineAct::failConnect:
        // The request may still be unsent; a reset covers both cases.
        queueReset(stream->key.hostPort, stream->key.guestPort);
        failConnect(*stream, "the guest did not answer within 5 s");
        break;
      case DeadlineAct::remove:
        remove(*stream);
        break;
      case DeadlineAct::refuse:
        stream->sendReset = true;
        wantToSend(*stream);
        break;
      case DeadlineAct::retryConnect:
        tryServiceConnect(*stream, nowNs);
        break;
      case DeadlineAct::none:
        break;
    }
  }
}

void VsockTransport::connect(uint32_t guestPort, uint64_t token, uint64_t nowNs) { request(guestPort, token, nowNs); }

// If request returns null it has already answered through connectDone, and the client's socket
// closes as the parameter goes out of scope.
void VsockTransport::serve(uint32_t guestPort, UniqueFd client, uint64_t token, uint64_t nowNs) {
  Stream* stream = request(guestPort, token, nowNs);
  if (!stream) return;
  stream->served = true;
  HostEnds::adopt(*stream, std::move(client));
}

VsockTransport::Stream* VsockTransport::request(uint32_t guestPort, uint64_t token, uint64_t nowNs) {
  _nowNs = nowNs;
  if (_gone || _table.size() >= kMaxStreams) {
    _hooks.connectDone(token, UniqueFd(), _gone ? "the guest's socket device is gone" : kStreamTableFull);
    return nullptr;
  }
  Stream& stream = _table.add(Key{_table.freeHostPort(guestPort), guestPort}, StreamPhase::requesting);
  stream.token = token;
  stream.sendRequest = true;
  // Runs from now, not from when the request packet goes out, so time spent waiting for a receive
  // buffer counts.
  _table.setDeadline(stream, nowNs + kGuestAnswerNs);
  wantToSend(stream);
  return &stream;
}

// The token is copied before remove, and the hook comes last, when the table no longer holds the
// stream. The stream must still be requesting, or remove would also report a served one through
// servedEnded.
void VsockTransport::failConnect(Stream& stream, const std::string& why) {
  uint64_t token = stream.token;
  remove(stream);
  _hooks.connectDone(token, UniqueFd(), why);
}

void VsockTransport::decide(uint64_t id, UniqueFd deviceEnd, uint64_t nowNs) {
  _nowNs = nowNs;
  Stream* stream = _table.find(id);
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
  _table.setDeadline(*stream, 0);
  // Set before settle, which queues the stream according to what it owes at that moment.
  stream->sendResponse = true;
  settle(*stream, nowNs);
}

void VsockTransport::decideFramed(uint64_t id, const std::string& path, uint64_t token, uint64_t nowNs) {
  _nowNs = nowNs;
  Stream* stream = _table.find(id);
  if (!stream || stream->phase != StreamPhase::deciding || stream->guestGone) {
    // The guest gave up first: the stream is over before it began.
    if (stream && stream->phase == StreamPhase::deciding) remove(*stream);
    _hooks.servedEnded(token);
    return;
  }
  stream->framed = std::make_unique<FramedEndpoint>();
  stream->served = true;
  stream->token = token;
  stream->phase = StreamPhase::connected;
  _table.setDeadline(*stream, 0);
  stream->sendResponse = true;
  stream->servicePath = path;
  stream->connectLimit = nowNs + kServiceConnectNs;
  uint64_t kept = stream->id;
  tryServiceConnect(*stream, nowNs);
  if (Stream* still = _table.find(kept)) settle(*still, nowNs);
}

// A unix connect either finds room in the service's backlog or fails at
// once; while there is none, it is tried again at a short pace up to the
// limit. The guest's bytes meanwhile wait in the stream's backlog.
void VsockTransport::tryServiceConnect(Stream& stream, uint64_t nowNs) {
  if (stream.cutOff) return;
  std::string why;
  switch (HostEnds::connectService(stream, stream.servicePath, why)) {
    case ServiceConnect::connected:
      stream.hostConnecting = false;
      stream.servicePath.clear();
      stream.servicePath.shrink_to_fit();
      _table.setDeadline(stream, 0);
      settle(stream, nowNs);
      return;
    case ServiceConnect::noRoomYet:
      if (nowNs < stream.connectLimit) {
        stream.hostConnecting = true;
        _table.setDeadline(stream, std::min(nowNs + kServiceRetryNs, stream.connectLimit));
        return;
      }
      why = "the service did not accept in time";
      break;
    case ServiceConnect::failed:
      break;
  }
  stream.hostConnecting = false;
  _table.setDeadline(stream, 0);
  _hooks.serviceConnectFailed(stream.token, why);
  cutOffFramed(stream, FramedViolation::none);
  wantToSend(stream);
}

// What waits for either side is lost. The service's connection is over at
// once, and so is the port's count of it; the guest is told that both ways
// are over, and closes its side.
void VsockTransport::cutOffFramed(Stream& stream, FramedViolation violation) {
  if (stream.cutOff) return;
  stream.cutOff = true;
  if (violation != FramedViolation::none) _hooks.framedViolation(framedViolationText(violation));
  if (stream.hostConnecting) {
    // No later try: the socket closes unconnected.
    stream.hostConnecting = false;
    _table.setDeadline(stream, 0);
  } else if (stream.fd) {
    _hostEnds.shutBoth(stream);
  }
  stream.backlog.clear();
  stream.forwarded = stream.received;
  stream.hostNoReceive = stream.hostWriteShut = stream.hostReadEnded = true;
  stream.hostReadable = false;
  _hostEnds.unwatch(stream);
  stream.fd.reset();
  if (stream.served) {
    stream.served = false;
    _hooks.servedEnded(stream.token);
  }
}

void VsockTransport::cutOff(uint64_t token, uint64_t nowNs) {
  _nowNs = nowNs;
  for (uint64_t id : _table.ids()) {
    Stream* stream = _table.find(id);
    if (!stream || !stream->framed || stream->token != token || stream->phase != StreamPhase::connected) continue;
    cutOffFramed(*stream, FramedViolation::none);
    settle(*stream, nowNs);
    wantToSend(*stream);
    return;
  }
}

std::optional<uint32_t> VsockTransport::guestPortOf(uint64_t id) {
  Stream* stream = _table.find(id);
  if (!stream || !_table.answersTo(stream->key, id)) return std::nullopt;
  return stream->key.guestPort;
}

void VsockTransport::hostTookBytes(Stream& stream, uint64_t bytes) {
  stream.forwarded += static_cast<uint32_t>(bytes);
  if (stream.framed) hostTook(*stream.framed, bytes);
  if (creditDue(stream)) stream.sendCredit = true;
}

void VsockTransport::remove(Stream& stream) {
  // Read before the table drops the stream. A requesting stream is left out because its failure is
  // told through connectDone.
  bool servedEnds = stream.served && stream.phase != StreamPhase::requesting;
  uint64_t token = stream.token;
  _hostEnds.unwatch(stream);
  _table.remove(stream);  // closes the device's end: the host end sees the end
  if (servedEnds) _hooks.servedEnded(token);
}

void VsockTransport::queueLooseReset(const PacketHeader& toAnswer) {
  // A reset is never answered with a reset, or the two sides could go on answering each other.
  if (toAnswer.op != kOpReset) queueReset(toAnswer.destinationPort, toAnswer.sourcePort);
}

// Belongs to no stream, so it can go out after its stream is removed. A packet from guest port
// 5000 to host port 80 is answered from 80 to 5000.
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
  _hooks.guestFault(GuestFault::brokenStream, "stream " + std::to_string(stream.key.guestPort) + " to host port " +
                                                  std::to_string(stream.key.hostPort) + " is reset: " + why);
  if (stream.phase == StreamPhase::requesting) {
    queueReset(stream.key.hostPort, stream.key.guestPort);
    failConnect(stream, "the guest broke the stream: " + why);
    return;
  }
  // Here the stream stays in the table, to be queued for what it still owes the guest.
  breakStream(stream);
  wantToSend(stream);
}

void VsockTransport::settle(Stream& stream, uint64_t nowNs) {
  if (stream.phase != StreamPhase::connected) return;
  if (stream.framed && !stream.cutOff) {
    FramedSettle judged = judgeFramed(stream, false);
    if (judged.cutOff) cutOffFramed(stream, judged.violation);
  }
  SettleEffects owed = settleStream(stream);
  if (owed.remove) {
    remove(stream);
    return;
  }
  if (owed.shutWrite) _hostEnds.shutWrite(stream);
  if (owed.shutRead) _hostEnds.shutRead(stream);
  letClientGo(stream);
  if (owed.closeDeadline) _table.setDeadline(stream, nowNs + kGuestAnswerNs);
  watch(stream);
  wantToSend(stream);
}

// A client that closed its socket and has nothing more to take or give is
// let go of at once, as its connection is over for the host: the stream
// stays only for the guest's side of the close.
void VsockTransport::letClientGo(Stream& stream) {
  // An egress stream counts against its port until both sides are done.
  if (stream.framed) return;
  if (!stream.served || !stream.fd || !stream.hostPeerClosed || !stream.hostReadEnded) return;
  if (!stream.hostNoReceive && !stream.backlog.empty()) return;
  _hostEnds.unwatch(stream);
  stream.fd.reset();
  stream.hostNoReceive = stream.hostWriteShut = true;
  stream.served = false;
  _hooks.servedEnded(stream.token);
}

void VsockTransport::wantToSend(Stream& stream) {
  if (nextPacket(stream, kMaxPacketPayload) != OwedPacket::none) _table.queueToSend(stream);
}

void VsockTransport::watch(Stream& stream) {
  if (!stream.fd || stream.phase != StreamPhase::connected) return;
  // An unconnected socket raises a hang-up: nothing is watched until then.
  if (stream.hostConnecting) return;
  uint32_t interest = hostInterest(stream);
  // A shut host end raises its hang-up for good: it is left unwatched.
  if (stream.hostPeerClosed && interest == 0) {
    _hostEnds.unwatch(stream);
    return;
  }
  _hostEnds.watch(stream, interest);
}

void VsockTransport::streamReady(uint64_t tag, uint32_t events, uint64_t nowNs) {
  _nowNs = nowNs;
  Stream* stream = _table.find(tag & ~kStreamTag);
  if (stream && stream->phase == StreamPhase::draining) return keepDraining(*stream, events, nowNs);
  if (!stream || stream->phase != StreamPhase::connected) return;
  takeHostEvents(*stream, events & (EPOLLHUP | EPOLLERR), events & EPOLLIN);
  if ((events & EPOLLOUT) && !stream->backlog.empty() && !stream->hostNoReceive) {
    HostWrite written = HostEnds::writeBacklog(*stream);
    if (written.failed) {
      stream->hostNoReceive = true;
    } else {
      hostTookBytes(*stream, written.bytes);
    }
  }
  settle(*stream, nowNs);
}

}  // namespace movik
