#include "platform/fake/fake_stream_loop.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/platform_error.h"
#include "base/reporting.h"
#include "platform/fake/fake_control.h"
#include "platform/vsock/stream_host_end.h"
#include "platform/vsock/vsock_stream.h"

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

constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kGuestTag = 1ULL << 62;

VirtqueueLayout layout(uint64_t ring) {
  return {kQueueSize, kEmulatorBase + ring, kEmulatorBase + ring + kAvailableOffset,
          kEmulatorBase + ring + kUsedOffset};
}

PlatformError loopError(const std::string& description) {
  long code = description == kStreamTableFull ? kErrorTooManyConnections : 1;
  return PlatformError{description, kPlatformErrorDomain, code};
}

}  // namespace

FakeStreamLoop::FakeStreamLoop(WorkQueue& machineQueue) : _machineQueue(machineQueue) {}

FakeStreamLoop::~FakeStreamLoop() {
  if (!_thread.joinable()) return;
  {
    std::lock_guard<std::mutex> held(_lock);
    _stopping = true;
  }
  uint64_t one = 1;
  (void)!::write(_wake.get(), &one, sizeof one);
  _thread.join();
}

bool FakeStreamLoop::start(std::string& why) {
  _epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  _wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!_epoll || !_wake) {
    why = "cannot make the fake guest's stream loop: " + errnoText();
    return false;
  }
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeTag;
  ::epoll_ctl(_epoll.get(), EPOLL_CTL_ADD, _wake.get(), &wake);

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
  _transport = std::make_unique<VsockTransport>(_epoll.get(), *this);
  _transport->useQueues(&_receiveQueue, -1, &_transmitQueue, -1);
  _thread = std::thread([this] { run(); });
  return true;
}

void FakeStreamLoop::post(Work work) {
  {
    std::lock_guard<std::mutex> held(_lock);
    _inbox.push_back(std::move(work));
  }
  uint64_t one = 1;
  (void)!::write(_wake.get(), &one, sizeof one);
}

void FakeStreamLoop::serve(uint32_t port, UniqueFd client, ServeCompletion completion, std::function<void()> onEnd) {
  auto held = std::make_shared<UniqueFd>(std::move(client));
  post([this, port, held, completion = std::move(completion), onEnd = std::move(onEnd)](uint64_t nowNs) mutable {
    uint64_t token = _nextToken++;
    _served[token] = Served{std::move(completion), std::move(onEnd)};
    _transport->serve(port, std::move(*held), token, nowNs);
  });
}

void FakeStreamLoop::runInbox(uint64_t nowNs) {
  uint64_t count = 0;
  (void)!::read(_wake.get(), &count, sizeof count);
  std::vector<Work> work;
  {
    std::lock_guard<std::mutex> held(_lock);
    work.swap(_inbox);
  }
  for (Work& item : work) item(nowNs);
}

void FakeStreamLoop::run() {
  pthread_setname_np(pthread_self(), "movik-fakevsock");
  epoll_event events[64];
  bool busy = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> held(_lock);
      if (_stopping) break;
    }
    uint64_t now = monotonicNs();
    int timeout = -1;
    if (busy) {
      timeout = 0;
    } else if (std::optional<uint64_t> due = _transport->nextDeadline()) {
      timeout = *due <= now ? 0 : static_cast<int>(std::min<uint64_t>((*due - now) / 1'000'000 + 1, 60'000));
    }
    int count = ::epoll_wait(_epoll.get(), events, 64, timeout);
    if (count < 0 && errno != EINTR) break;
    now = monotonicNs();
    for (int i = 0; i < std::max(count, 0); ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag & kStreamTag) {
        _transport->streamReady(tag, events[i].events, now);
      } else if (tag == kWakeTag) {
        runInbox(now);
      } else if (tag & kGuestTag) {
        auto found = _streams.find(static_cast<uint32_t>(tag & ~kGuestTag));
        if (found == _streams.end()) continue;
        if (events[i].events & EPOLLOUT) writeProgram(found->second);
        found = _streams.find(static_cast<uint32_t>(tag & ~kGuestTag));
        if (found != _streams.end()) readProgram(found->second, events[i].events);
      }
    }
    _transmitted = false;
    busy = false;
    for (int round = 0; round < 8 && _transport->takeTransmitted(now); ++round) busy = true;
    sendOwed();
    _transport->expire(now);
    offerReceive();
    _transport->flush(now);
    takeReceived();
    sendOwed();
    busy = busy || _transmitted || !_owed.empty() || _transport->transmitResumable();
    for (auto& [port, stream] : _streams) watch(stream);
  }
  // The streams end with the loop; what they would tell the machine has no
  // one left to hear it.
  _ending = true;
  _transport->endAll("the machine has ended", true, monotonicNs());
  _transport.reset();
  _streams.clear();
}

// --- the guest's side ---

void FakeStreamLoop::offerReceive() {
  while (!_freeReceive.empty()) {
    uint16_t slot = _freeReceive.front();
    _freeReceive.pop_front();
    uint64_t address = kReceiveBuffers + slot * kSlot;
    uint64_t descriptor = kReceiveRing + slot * 16;
    uint32_t length = static_cast<uint32_t>(kSlot);
    uint16_t flags = kWriteFlag, next = 0;
    std::memcpy(&_memoryBytes[descriptor], &address, 8);
    std::memcpy(&_memoryBytes[descriptor + 8], &length, 4);
    std::memcpy(&_memoryBytes[descriptor + 12], &flags, 2);
    std::memcpy(&_memoryBytes[descriptor + 14], &next, 2);
    std::memcpy(&_memoryBytes[kReceiveRing + kAvailableOffset + 4 + (_receiveOffered % kQueueSize) * 2], &slot, 2);
    ++_receiveOffered;
    std::memcpy(&_memoryBytes[kReceiveRing + kAvailableOffset + 2], &_receiveOffered, 2);
  }
}

void FakeStreamLoop::takeReceived() {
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

void FakeStreamLoop::reclaimTransmitted() {
  uint16_t used;
  std::memcpy(&used, &_memoryBytes[kTransmitRing + kUsedOffset + 2], 2);
  while (_transmitSeen != used) {
    uint32_t done;
    std::memcpy(&done, &_memoryBytes[kTransmitRing + kUsedOffset + 4 + (_transmitSeen % kQueueSize) * 8], 4);
    if (done < kQueueSize) _freeTransmit.push_back(static_cast<uint16_t>(done));
    ++_transmitSeen;
  }
}

bool FakeStreamLoop::sendPacket(GuestStream& stream, uint16_t op, uint32_t flags, const char* payload,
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
  uint64_t descriptor = kTransmitRing + slot * 16;
  uint32_t total = kPacketHeaderBytes + length;
  uint16_t noFlags = 0;
  std::memcpy(&_memoryBytes[descriptor], &at, 8);
  std::memcpy(&_memoryBytes[descriptor + 8], &total, 4);
  std::memcpy(&_memoryBytes[descriptor + 12], &noFlags, 2);
  std::memcpy(&_memoryBytes[descriptor + 14], &noFlags, 2);
  std::memcpy(&_memoryBytes[kTransmitRing + kAvailableOffset + 4 + (_transmitOffered % kQueueSize) * 2], &slot, 2);
  ++_transmitOffered;
  std::memcpy(&_memoryBytes[kTransmitRing + kAvailableOffset + 2], &_transmitOffered, 2);
  stream.told = stream.forwarded;
  _transmitted = true;
  return true;
}

// Packets with no payload of their own go out at once while none wait;
// otherwise, or when the queue is full, behind those that wait.
void FakeStreamLoop::sendControl(GuestStream& stream, uint16_t op, uint32_t flags) {
  if (op == kOpCreditUpdate && stream.creditOwed) return;
  if (_owed.empty() && sendPacket(stream, op, flags)) return;
  _owed.push_back(Owed{stream.hostPort, stream.guestPort, op, flags});
  if (op == kOpCreditUpdate) stream.creditOwed = true;
}

void FakeStreamLoop::sendOwed() {
  while (!_owed.empty()) {
    const Owed& owed = _owed.front();
    auto found = _streams.find(owed.hostPort);
    bool live = found != _streams.end() && found->second.guestPort == owed.guestPort;
    if (owed.op == kOpCreditUpdate && !live) {
      // The stream is gone: its credit tells the host nothing.
      _owed.pop_front();
      continue;
    }
    GuestStream loose;
    loose.guestPort = owed.guestPort;
    loose.hostPort = owed.hostPort;
    GuestStream& stream = live ? found->second : loose;
    if (!sendPacket(stream, owed.op, owed.flags)) return;
    if (owed.op == kOpCreditUpdate) stream.creditOwed = false;
    _owed.pop_front();
  }
}

void FakeStreamLoop::sendLooseReset(const PacketHeader& toAnswer) {
  GuestStream loose;
  loose.guestPort = toAnswer.destinationPort;
  loose.hostPort = toAnswer.sourcePort;
  sendControl(loose, kOpReset);
}

uint32_t FakeStreamLoop::peerCredit(const GuestStream& stream) const {
  uint32_t inFlight = stream.sent - stream.peerForwarded;
  return inFlight >= stream.peerBuffer ? 0 : stream.peerBuffer - inFlight;
}

void FakeStreamLoop::accept(const PacketHeader& request) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    sendLooseReset(request);
    return;
  }
  UniqueFd program(ends[1]);
  GuestStream& stream = _streams[request.sourcePort];
  stream.socket.reset(ends[0]);
  ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  stream.guestPort = request.destinationPort;
  stream.hostPort = request.sourcePort;
  stream.peerBuffer = request.bufferSize;
  stream.peerForwarded = request.forwarded;
  FakeControl::instance().tell(Json{{"event", "guestConnection"}, {"port", request.destinationPort}, {"served", true}},
                 program.release());
  sendControl(stream, kOpResponse);
  watch(stream);
}

void FakeStreamLoop::takePacket(const PacketHeader& header, const std::string& payload) {
  auto found = _streams.find(header.sourcePort);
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
      forget(stream.hostPort);
      return;
    default:
      break;
  }
  settle(stream);
}

// The program's bytes go to the host as far as its credit allows.
void FakeStreamLoop::readProgram(GuestStream& stream, uint32_t events) {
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
      // hears which, as a guest kernel tells it.
      stream.readEnded = true;
      bool closed = n < 0 || (events & EPOLLHUP);
      if (closed) stream.pending.clear();
      sendControl(stream, kOpShutdown, closed ? kShutdownSend | kShutdownReceive : kShutdownSend);
      return;
    }
    sendPacket(stream, kOpData, 0, buffer, static_cast<uint32_t>(n));
    stream.sent += static_cast<uint32_t>(n);
  }
}

void FakeStreamLoop::writeProgram(GuestStream& stream) {
  while (!stream.pending.empty()) {
    ssize_t n = ::send(stream.socket.get(), stream.pending.data(), stream.pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) {
      // The program is gone for good.
      sendControl(stream, kOpReset);
      forget(stream.hostPort);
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

void FakeStreamLoop::settle(GuestStream& stream) {
  if (!stream.pending.empty()) return;
  if (stream.hostSendsNoMore && !stream.writeShut) {
    ::shutdown(stream.socket.get(), SHUT_WR);
    stream.writeShut = true;
  }
  // Shut both ways with nothing left for the program: the guest kernel
  // lets the stream go and tells the host so.
  if (stream.hostSendsNoMore && stream.hostTakesNoMore) {
    sendControl(stream, kOpReset);
    forget(stream.hostPort);
  }
}

void FakeStreamLoop::forget(uint32_t hostPort) {
  auto found = _streams.find(hostPort);
  if (found == _streams.end()) return;
  if (found->second.interest) ::epoll_ctl(_epoll.get(), EPOLL_CTL_DEL, found->second.socket.get(), nullptr);
  _streams.erase(found);
}

void FakeStreamLoop::watch(GuestStream& stream) {
  uint32_t wanted = 0;
  if (!stream.readEnded && !stream.hostTakesNoMore && peerCredit(stream) > 0) wanted |= EPOLLIN;
  if (!stream.pending.empty()) wanted |= EPOLLOUT;
  if (wanted == stream.interest) return;
  epoll_event event{};
  event.events = wanted;
  event.data.u64 = kGuestTag | stream.hostPort;
  int op = stream.interest == 0 ? EPOLL_CTL_ADD : wanted == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
  ::epoll_ctl(_epoll.get(), op, stream.socket.get(), &event);
  stream.interest = wanted;
}

// --- the transport's hooks ---

void FakeStreamLoop::guestConnects(uint64_t stream, uint32_t hostPort) {
  // The fake guest never connects to the host through this loop.
  (void)hostPort;
  _transport->decide(stream, UniqueFd(), monotonicNs());
}

void FakeStreamLoop::connectDone(uint64_t token, UniqueFd hostEnd, std::string error) {
  (void)hostEnd;
  auto found = _served.find(token);
  if (found == _served.end() || _ending) return;
  ServeCompletion completion = std::move(found->second.completion);
  if (!error.empty()) _served.erase(found);
  _machineQueue.post([completion = std::move(completion), error = std::move(error)] {
    completion(error.empty() ? std::nullopt : std::optional<PlatformError>(loopError(error)));
  });
}

void FakeStreamLoop::servedEnded(uint64_t token) {
  auto found = _served.find(token);
  if (found == _served.end() || _ending) return;
  std::function<void()> onEnd = std::move(found->second.onEnd);
  _served.erase(found);
  _machineQueue.post(std::move(onEnd));
}

}  // namespace movik::fake
