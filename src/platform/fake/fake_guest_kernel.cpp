#include "platform/fake/fake_guest_kernel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace movik::fake {

namespace {

// Both queues and their buffers live in one fake guest memory. Buffers are
// a page of payload each, as a guest kernel's are, which keeps the fake's
// own memory small next to what the tests measure.
constexpr uint32_t kQueueSize = 64;
constexpr uint32_t kPayloadRoom = 4096;
constexpr uint64_t kSlot = kPacketHeaderBytes + kPayloadRoom;
constexpr uint64_t kEmulatorBase = 0x7f0000000000;
constexpr uint64_t kTransmitRing = 0x0000, kReceiveRing = 0x1000;
constexpr uint64_t kTransmitBuffers = 0x2000;
constexpr uint64_t kReceiveBuffers = kTransmitBuffers + kQueueSize * kSlot;
constexpr uint64_t kMemoryBytes = kReceiveBuffers + kQueueSize * kSlot;
constexpr uint64_t kAvailableOffset = 16 * kQueueSize;
constexpr uint64_t kUsedOffset = 0x800;
constexpr uint16_t kWriteFlag = 2;
constexpr size_t kAnswerSlots = 8;

// What the fake guest kernel keeps for each stream's received bytes.
constexpr uint32_t kGuestBuffer = 256 * 1024;

// The ports the guest's own requests come from, as a guest kernel binds
// a connecting socket to one of its own.
constexpr uint32_t kFirstGuestPort = 49152;

// Both ways shut: the peer closed, or shut down both ways at once.
bool hungUp(int socket) {
  pollfd state{socket, 0, 0};
  return ::poll(&state, 1, 0) == 1 && (state.revents & POLLHUP);
}

VirtqueueLayout layout(uint64_t ring) {
  return {kQueueSize, kEmulatorBase + ring, kEmulatorBase + ring + kAvailableOffset,
          kEmulatorBase + ring + kUsedOffset};
}

}  // namespace

FakeGuestKernel::FakeGuestKernel(int epollFd, Tell tell) : _epoll(epollFd), _tell(std::move(tell)) {}

bool FakeGuestKernel::attach(std::string& why) {
  _memoryBytes.assign(kMemoryBytes, 0);
  GuestMemoryRegion region;
  region.guestAddress = 0;
  region.size = kMemoryBytes;
  region.emulatorAddress = kEmulatorBase;
  region.host = _memoryBytes.data();
  if (!_memory.addRegion(region) || !_transmitQueue.attach(_memory, layout(kTransmitRing), 0, why) ||
      !_receiveQueue.attach(_memory, layout(kReceiveRing), 0, why)) {
    if (why.empty()) why = "the fake guest's memory";
    return false;
  }
  for (uint16_t i = 0; i < kQueueSize; ++i) {
    _freeTransmit.push_back(i);
    _freeReceive.push_back(i);
  }
  return true;
}

// --- the streams ---

FakeGuestKernel::GuestStream& FakeGuestKernel::add(Ports ports, int socket) {
  GuestStream& stream = _streams[ports];
  stream.tag = _nextTag++;
  stream.socket.reset(socket);
  ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
  stream.guestPort = ports.guest;
  stream.hostPort = ports.host;
  _byTag[stream.tag] = ports;
  return stream;
}

uint32_t FakeGuestKernel::freeGuestPort() {
  for (;;) {
    if (_nextGuestPort < kFirstGuestPort || _nextGuestPort == UINT32_MAX) _nextGuestPort = kFirstGuestPort;
    uint32_t port = _nextGuestPort++;
    auto at = _streams.lower_bound(Ports{port, 0});
    if (at == _streams.end() || at->first.guest != port) return port;
  }
}

void FakeGuestKernel::connect(uint32_t hostPort) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    _tell(Json{{"event", "connection"}, {"port", hostPort}, {"listener", true}, {"accepted", false}}, UniqueFd());
    return;
  }
  GuestStream& stream = add(Ports{freeGuestPort(), hostPort}, ends[0]);
  stream.programEnd.reset(ends[1]);
  stream.connecting = true;
  sendControl(stream, kOpRequest);
}

UniqueFd FakeGuestKernel::takeProgramEnd(uint32_t guestPort, uint32_t hostPort) {
  auto found = _streams.find(Ports{guestPort, hostPort});
  if (found == _streams.end() || !found->second.connecting) return UniqueFd();
  return std::move(found->second.programEnd);
}

void FakeGuestKernel::accept(const PacketHeader& request) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    sendLooseReset(request);
    return;
  }
  UniqueFd program(ends[1]);
  GuestStream& stream = add(Ports{request.destinationPort, request.sourcePort}, ends[0]);
  stream.peerBuffer = request.bufferSize;
  stream.peerForwarded = request.forwarded;
  _tell(Json{{"event", "guestConnection"}, {"port", request.destinationPort}, {"served", true}}, std::move(program));
  sendControl(stream, kOpResponse);
  watch(stream);
}

// The host's answer to the guest's own request: a response connects the
// stream; anything else fails the program's connect, which then finds its
// socket closed.
void FakeGuestKernel::answered(GuestStream& stream, uint16_t op) {
  if (op == kOpResponse) {
    stream.connecting = false;
    watch(stream);
    return;
  }
  if (stream.programEnd) {
    // The host refused the request before its listener was asked (its
    // streams are at their bound): the test hears of the connection still.
    _tell(Json{{"event", "connection"}, {"port", stream.hostPort}, {"listener", true}, {"accepted", false}},
          std::move(stream.programEnd));
  }
  if (op != kOpReset) sendControl(stream, kOpReset);
  forget(stream);
}

void FakeGuestKernel::forget(GuestStream& stream) {
  if (stream.interest) ::epoll_ctl(_epoll, EPOLL_CTL_DEL, stream.socket.get(), nullptr);
  _byTag.erase(stream.tag);
  _streams.erase(Ports{stream.guestPort, stream.hostPort});
}

void FakeGuestKernel::watchAll() {
  for (auto& [ports, stream] : _streams) watch(stream);
}

void FakeGuestKernel::watch(GuestStream& stream) {
  uint32_t wanted = 0;
  if (!stream.connecting) {
    if (!stream.readEnded && !stream.hostTakesNoMore && peerCredit(stream) > 0) wanted |= EPOLLIN;
    if (!stream.pending.empty()) wanted |= EPOLLOUT;
  }
  if (wanted == stream.interest) return;
  epoll_event event{};
  event.events = wanted;
  event.data.u64 = kProgramTag | stream.tag;
  int op = stream.interest == 0 ? EPOLL_CTL_ADD : wanted == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
  ::epoll_ctl(_epoll, op, stream.socket.get(), &event);
  stream.interest = wanted;
}

uint32_t FakeGuestKernel::peerCredit(const GuestStream& stream) const {
  uint32_t inFlight = stream.sent - stream.peerForwarded;
  return inFlight >= stream.peerBuffer ? 0 : stream.peerBuffer - inFlight;
}

// --- the queues ---

// One buffer of one descriptor, made available to the device: its
// descriptor in its slot, then the slot in the available ring.
void FakeGuestKernel::offerBuffer(uint64_t ring, uint16_t& offered, uint16_t slot, uint64_t address, uint32_t length,
                                  uint16_t flags) {
  uint64_t descriptor = ring + slot * 16;
  uint16_t next = 0;
  std::memcpy(&_memoryBytes[descriptor], &address, 8);
  std::memcpy(&_memoryBytes[descriptor + 8], &length, 4);
  std::memcpy(&_memoryBytes[descriptor + 12], &flags, 2);
  std::memcpy(&_memoryBytes[descriptor + 14], &next, 2);
  std::memcpy(&_memoryBytes[ring + kAvailableOffset + 4 + (offered % kQueueSize) * 2], &slot, 2);
  ++offered;
  std::memcpy(&_memoryBytes[ring + kAvailableOffset + 2], &offered, 2);
}

void FakeGuestKernel::offerReceive() {
  while (!_freeReceive.empty()) {
    uint16_t slot = _freeReceive.front();
    _freeReceive.pop_front();
    offerBuffer(kReceiveRing, _receiveOffered, slot, kReceiveBuffers + slot * kSlot, static_cast<uint32_t>(kSlot),
                kWriteFlag);
  }
}

void FakeGuestKernel::takeReceived() {
  uint16_t used;
  std::memcpy(&used, &_memoryBytes[kReceiveRing + kUsedOffset + 2], 2);
  while (_receiveSeen != used) {
    uint64_t entry = kReceiveRing + kUsedOffset + 4 + (_receiveSeen % kQueueSize) * 8;
    uint32_t slot;
    std::memcpy(&slot, &_memoryBytes[entry], 4);
    ++_receiveSeen;
    if (slot >= kQueueSize) continue;
    uint64_t at = kReceiveBuffers + slot * kSlot;
    PacketHeader header = decodeHeader(&_memoryBytes[at]);
    uint32_t length = std::min<uint32_t>(header.length, kPayloadRoom);
    std::string payload(reinterpret_cast<const char*>(&_memoryBytes[at + kPacketHeaderBytes]), length);
    _freeReceive.push_back(static_cast<uint16_t>(slot));
    takePacket(header, payload);
  }
}

void FakeGuestKernel::reclaimTransmitted() {
  uint16_t used;
  std::memcpy(&used, &_memoryBytes[kTransmitRing + kUsedOffset + 2], 2);
  while (_transmitSeen != used) {
    uint32_t done;
    std::memcpy(&done, &_memoryBytes[kTransmitRing + kUsedOffset + 4 + (_transmitSeen % kQueueSize) * 8], 4);
    if (done < kQueueSize) _freeTransmit.push_back(static_cast<uint16_t>(done));
    ++_transmitSeen;
  }
}

bool FakeGuestKernel::sendPacket(GuestStream& stream, uint16_t op, uint32_t flags, const char* payload,
                                 uint32_t length) {
  PacketHeader h;
  h.sourceCid = kGuestCid;
  h.destinationCid = kHostCid;
  h.sourcePort = stream.guestPort;
  h.destinationPort = stream.hostPort;
  h.type = kSocketTypeStream;
  h.op = op;
  h.flags = flags;
  h.length = length;
  h.bufferSize = kGuestBuffer;
  h.forwarded = stream.forwarded;
  reclaimTransmitted();
  if (_freeTransmit.empty()) return false;
  uint16_t slot = _freeTransmit.front();
  _freeTransmit.pop_front();
  uint64_t at = kTransmitBuffers + slot * kSlot;
  encodeHeader(h, &_memoryBytes[at]);
  if (length > 0) std::memcpy(&_memoryBytes[at + kPacketHeaderBytes], payload, length);
  offerBuffer(kTransmitRing, _transmitOffered, slot, at, kPacketHeaderBytes + length, 0);
  stream.told = stream.forwarded;
  _transmitted = true;
  return true;
}

// Packets with no payload of their own go out at once while none wait;
// otherwise, or when the queue is full, behind those that wait.
void FakeGuestKernel::sendControl(GuestStream& stream, uint16_t op, uint32_t flags) {
  if (op == kOpCreditUpdate && stream.creditOwed) return;
  if (_owed.empty() && sendPacket(stream, op, flags)) return;
  _owed.push_back(Owed{Ports{stream.guestPort, stream.hostPort}, op, flags});
  if (op == kOpCreditUpdate) stream.creditOwed = true;
}

void FakeGuestKernel::sendOwed() {
  while (!_owed.empty()) {
    const Owed& owed = _owed.front();
    auto found = _streams.find(owed.ports);
    bool live = found != _streams.end();
    if (owed.op == kOpCreditUpdate && !live) {
      // The stream is gone: its credit tells the host nothing.
      _owed.pop_front();
      continue;
    }
    GuestStream loose;
    loose.guestPort = owed.ports.guest;
    loose.hostPort = owed.ports.host;
    GuestStream& stream = live ? found->second : loose;
    if (!sendPacket(stream, owed.op, owed.flags)) return;
    if (owed.op == kOpCreditUpdate) stream.creditOwed = false;
    _owed.pop_front();
  }
}

void FakeGuestKernel::sendLooseReset(const PacketHeader& toAnswer) {
  GuestStream loose;
  loose.guestPort = toAnswer.destinationPort;
  loose.hostPort = toAnswer.sourcePort;
  sendControl(loose, kOpReset);
}

// --- the packets and the programs ---

void FakeGuestKernel::takePacket(const PacketHeader& header, const std::string& payload) {
  auto found = _streams.find(Ports{header.destinationPort, header.sourcePort});
  if (header.op == kOpRequest) {
    if (found != _streams.end()) {
      sendLooseReset(header);
      return;
    }
    accept(header);
    return;
  }
  if (found == _streams.end()) {
    if (header.op != kOpReset) sendLooseReset(header);
    return;
  }
  GuestStream& stream = found->second;
  stream.peerBuffer = header.bufferSize;
  stream.peerForwarded = header.forwarded;
  if (stream.connecting) return answered(stream, header.op);
  switch (header.op) {
    case kOpData:
      stream.pending += payload;
      writeProgram(stream);  // settles the stream, which may end it
      return;
    case kOpCreditRequest:
      sendControl(stream, kOpCreditUpdate);
      break;
    case kOpShutdown:
      if (header.flags & kShutdownSend) stream.hostSendsNoMore = true;
      if (header.flags & kShutdownReceive) stream.hostTakesNoMore = true;
      break;
    case kOpReset:
      forget(stream);
      return;
    default:
      break;
  }
  settle(stream);
}

void FakeGuestKernel::programReady(uint64_t tag, uint32_t events) {
  auto tagged = _byTag.find(tag & ~kProgramTag);
  if (tagged == _byTag.end()) return;
  Ports ports = tagged->second;
  auto found = _streams.find(ports);
  if (events & EPOLLOUT) writeProgram(found->second);
  found = _streams.find(ports);
  if (found != _streams.end()) readProgram(found->second);
}

// The program's bytes go to the host as far as its credit allows.
void FakeGuestKernel::readProgram(GuestStream& stream) {
  char buffer[kPayloadRoom];
  while (!stream.readEnded && !stream.hostTakesNoMore) {
    uint32_t room = std::min<uint32_t>(peerCredit(stream), kPayloadRoom);
    // Data leaves a few slots for the packets that answer.
    reclaimTransmitted();
    if (room == 0 || !_owed.empty() || _freeTransmit.size() <= kAnswerSlots) return;
    ssize_t n = ::recv(stream.socket.get(), buffer, room, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // The program closed both ways or only its sending side: the host
      // hears which, as a guest kernel tells it. The socket says which as
      // the read ends; the event that woke the loop may predate the close.
      stream.readEnded = true;
      bool closed = n < 0 || hungUp(stream.socket.get());
      if (closed) stream.pending.clear();
      sendControl(stream, kOpShutdown, closed ? kShutdownSend | kShutdownReceive : kShutdownSend);
      return;
    }
    sendPacket(stream, kOpData, 0, buffer, static_cast<uint32_t>(n));
    stream.sent += static_cast<uint32_t>(n);
  }
}

void FakeGuestKernel::writeProgram(GuestStream& stream) {
  while (!stream.pending.empty()) {
    ssize_t n = ::send(stream.socket.get(), stream.pending.data(), stream.pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) {
      // The program is gone for good.
      sendControl(stream, kOpReset);
      forget(stream);
      return;
    }
    stream.pending.erase(0, static_cast<size_t>(n));
    stream.forwarded += static_cast<uint32_t>(n);
  }
  // As a guest kernel does, the host hears of the room taken once the room
  // it knows of runs low, or half the buffer has been taken.
  uint32_t taken = stream.forwarded - stream.told;
  uint64_t roomKnown = kGuestBuffer - std::min<uint64_t>(kGuestBuffer, taken + stream.pending.size());
  if (taken > 0 && (roomKnown < kGuestBuffer / 4 || taken >= kGuestBuffer / 2)) sendControl(stream, kOpCreditUpdate);
  settle(stream);
}

void FakeGuestKernel::settle(GuestStream& stream) {
  if (!stream.pending.empty()) return;
  if (stream.hostSendsNoMore && !stream.writeShut) {
    ::shutdown(stream.socket.get(), SHUT_WR);
    stream.writeShut = true;
  }
  // Shut both ways with nothing left for the program: the guest kernel
  // lets the stream go and tells the host so.
  if (stream.hostSendsNoMore && stream.hostTakesNoMore) {
    sendControl(stream, kOpReset);
    forget(stream);
  }
}

}  // namespace movik::fake
