/*
 * Answers the emulator's vhost-user requests on one socket and turns them into the state of the
 * device's queues. serve() reads until the socket has nothing more and handle() acts on each
 * message; a false from either means the connection cannot go on. Size, base and addresses are
 * first just noted in a Ring; the kick descriptor starts the queue through attachRing(), and a
 * later change of memory or addresses attaches it again where it stands. Replies pass through an
 * outbox, which holds what the socket would not take yet.
 */
#include "platform/vsock/vhost_user_server.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/reporting.h"
#include "platform/vsock/device_diagnostics.h"

namespace movik {
namespace {

// handle() refuses a feature bit outside this set, so a bit added here must also be served by the
// queues.
constexpr uint64_t kOfferedFeatures = kFeatureVersion1 | kFeatureProtocolFeatures | kFeatureEventIndex;
constexpr uint64_t kOfferedProtocolFeatures = kProtocolFeatureConfig;
constexpr uint32_t kMaxRegions = 8;
constexpr uint32_t kRegionBytes = 32;
constexpr uint32_t kConfigHeaderBytes = 12;
constexpr uint32_t kConfigBytes = 8;  // the guest's CID

// Checks no bounds: the caller must have compared the payload's size first. The copy allows a
// field at any alignment.
template <typename T>
T field(const std::vector<uint8_t>& payload, size_t at) {
  T value;
  std::memcpy(&value, payload.data() + at, sizeof value);
  return value;
}

template <typename T>
void append(std::vector<uint8_t>& bytes, T value) {
  size_t at = bytes.size();
  bytes.resize(at + sizeof value);
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

std::vector<uint8_t> u64Payload(uint64_t value) {
  std::vector<uint8_t> bytes;
  append(bytes, value);
  return bytes;
}

}  // namespace

VhostUserServer::VhostUserServer(UniqueFd socket, uint64_t cid, int epollFd, VhostUserTags tags,
                                 VhostUserServerHooks& hooks)
    : _socket(std::move(socket)), _cid(cid), _epoll(epollFd), _tags(tags), _hooks(hooks) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = _tags.socket;
  epoll_ctl(_epoll, EPOLL_CTL_ADD, _socket.get(), &event);
}

VhostUserServer::~VhostUserServer() {
  // Takes the kick descriptors out of epoll while the rings still hold them open; the members are
  // destroyed only after this body.
  for (int i = 0; i < kDeviceQueues; ++i) watchKick(i, -1);
  if (_socket) epoll_ctl(_epoll, EPOLL_CTL_DEL, _socket.get(), nullptr);
}

// Returns false whatever the reason, so a handler can report and fail in one statement.
bool VhostUserServer::protocolError(const std::string& why) {
  reportDeviceProblem("the emulator's vhost-user messages are broken (" + why + "); the device stops");
  return false;
}

VhostUserServer::Ring* VhostUserServer::ringOf(uint32_t index) {
  return index < kDeviceQueues ? &_rings[index] : nullptr;
}

// Swaps the descriptor epoll watches for a queue; a negative one only removes the old. It does not
// store the new one, which is left to the caller.
void VhostUserServer::watchKick(int index, int fd) {
  Ring& ring = _rings[index];
  if (ring.kick) epoll_ctl(_epoll, EPOLL_CTL_DEL, ring.kick.get(), nullptr);
  if (fd < 0) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = _tags.kick[index];
  epoll_ctl(_epoll, EPOLL_CTL_ADD, fd, &event);
}

void VhostUserServer::drainKick(int index) {
  uint64_t count;
  if (_rings[index].kick) {
    // Reading an eventfd sets its count to zero, so several kicks are taken at once and the
    // level-triggered watch falls quiet.
    ssize_t n = read(_rings[index].kick.get(), &count, sizeof count);
    (void)n;
  }
}

SplitVirtqueue* VhostUserServer::runningQueue(int index) {
  Ring& ring = _rings[index];
  // Being started is not enough, as attachRing() may have refused the guest's layout and the
  // emulator may have the queue disabled.
  return ring.started && ring.enabled && ring.queue.attached() ? &ring.queue : nullptr;
}

SplitVirtqueue* VhostUserServer::startedQueue(int index) {
  Ring& ring = _rings[index];
  // Disabled queues are included here, unlike in runningQueue().
  return ring.started && ring.queue.attached() ? &ring.queue : nullptr;
}

bool VhostUserServer::serve(uint32_t events) {
  // Waiting replies go out before new requests are read. Other events need no test, because the
  // read below finds a closed or failed socket by itself.
  if ((events & EPOLLOUT) && !flushReplies()) return false;
  for (;;) {
    VhostUserMessage message;
    switch (_reader.read(_socket.get(), message)) {
      case VhostUserReader::Result::wait:
        return true;
      case VhostUserReader::Result::closed:
        return false;
      case VhostUserReader::Result::broken:
        return protocolError("a malformed message");
      case VhostUserReader::Result::message:
        if (!handle(message)) return false;
        break;
    }
  }
}

bool VhostUserServer::reply(uint32_t request, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> bytes = replyBytes(request, payload);
  // Added behind whatever still waits, so answers leave in the order of their requests and a
  // half-sent one is not cut into.
  _outbox.insert(_outbox.end(), bytes.begin(), bytes.end());
  return flushReplies();
}

bool VhostUserServer::flushReplies() {
  while (!_outbox.empty()) {
    ssize_t n = send(_socket.get(), _outbox.data(), _outbox.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return false;
    // A short send drops only what went: 8 of 20 bytes sent leaves 12 for the next round or the
    // next EPOLLOUT.
    _outbox.erase(_outbox.begin(), _outbox.begin() + n);
  }
  bool wantWrite = !_outbox.empty();
  // EPOLLOUT is asked for only while something waits. A socket with room is always writable, so
  // watching it with an empty outbox would wake the loop again and again.
  if (wantWrite != _writeWatched) {
    epoll_event event{};
    event.events = EPOLLIN | (wantWrite ? uint32_t{EPOLLOUT} : 0u);
    event.data.u64 = _tags.socket;
    epoll_ctl(_epoll, EPOLL_CTL_MOD, _socket.get(), &event);
    _writeWatched = wantWrite;
  }
  return true;
}

// The queue's size and place are the guest's choice, passed on by the
// emulator as they are: a queue that cannot be served is the guest's fault.
// It is not served (as a broken ring is not) until the guest's driver sets
// it up again.
void VhostUserServer::attachRing(int index, uint16_t base) {
  Ring& ring = _rings[index];
  std::string why;
  // The size comes in a different message from the addresses, so a changed size takes effect only
  // when the queue is next attached.
  ring.layout.size = ring.size;
  // Needed again here, since stopping a queue replaces it with a new one whose event index is off.
  ring.queue.useEventIndex((_features & kFeatureEventIndex) != 0);
  if (!ring.queue.attach(_memory, ring.layout, base, why)) {
    reportGuestFault(GuestFault::queueSetup, "the guest's queue " + std::to_string(index) + " cannot be served (" +
                                                 why + "); it waits for the guest's driver to set it up again");
  }
}

bool VhostUserServer::setMemTable(VhostUserMessage& message) {
  const std::vector<uint8_t>& p = message.payload;
  if (p.size() < 8) return protocolError("a short memory table");
  uint32_t count = field<uint32_t>(p, 0);
  // Eight bytes come before the regions, which take 32 each: two regions need 8 + 2 * 32 = 72
  // bytes and exactly two descriptors.
  if (count == 0 || count > kMaxRegions || p.size() < 8 + size_t{count} * kRegionBytes || message.fds.size() != count) {
    return protocolError("a memory table of " + std::to_string(count) + " regions with " +
                         std::to_string(message.fds.size()) + " descriptors");
  }
  // Built aside, so that a region refused midway leaves _memory and the queues attached to it
  // untouched.
  GuestMemory memory;
  for (uint32_t i = 0; i < count; ++i) {
    size_t at = 8 + size_t{i} * kRegionBytes;
    GuestMemoryRegion region;
    region.guestAddress = field<uint64_t>(p, at);
    region.size = field<uint64_t>(p, at + 8);
    region.emulatorAddress = field<uint64_t>(p, at + 16);
    uint64_t offset = field<uint64_t>(p, at + 24);
    uint64_t length = 0;
    struct stat file {};
    // The file must reach the region's end: offset 0x1000 and size 0x3000 need 0x4000 bytes. A sum
    // that wraps is refused, as it would look like a short length, and touching a mapped page
    // beyond the file's end would kill the process with SIGBUS.
    if (__builtin_add_overflow(offset, region.size, &length) || fstat(message.fds[i].get(), &file) != 0 ||
        length > static_cast<uint64_t>(file.st_size)) {
      return protocolError("memory region " + std::to_string(i) + " does not fit its file");
    }
    MemoryMapping mapping = MemoryMapping::ofFile(message.fds[i].get(), length);
    if (!mapping.valid()) return protocolError("cannot map memory region " + std::to_string(i) + ": " + errnoText());
    // The mapped length counts from the start of the file, so the region's own bytes begin at its
    // offset.
    region.host = mapping.bytes() + offset;
    if (!memory.addRegion(region, std::move(mapping))) {
      return protocolError("memory region " + std::to_string(i) + " overlaps another");
    }
  }
  // The rings that run move to the new mapping where they stand.
  _memory = std::move(memory);
  for (int i = 0; i < kDeviceQueues; ++i) {
    Ring& ring = _rings[i];
    // An attached queue points into the memory just replaced, so it must be attached again before
    // the hook announces the change. A queue that was not attached has no position of its own and
    // begins at its base.
    if (ring.started) attachRing(i, ring.queue.attached() ? ring.queue.nextAvailable() : ring.base);
  }
  _hooks.queuesChanged();
  return true;
}

bool VhostUserServer::setVringFd(VhostUserMessage& message, int which) {
  if (message.payload.size() < 8) return protocolError("a short queue descriptor message");
  uint64_t value = field<uint64_t>(message.payload, 0);
  Ring* ring = ringOf(static_cast<uint32_t>(value & kVringIndexMask));
  if (!ring) return protocolError("queue " + std::to_string(value & kVringIndexMask) + " does not exist");
  int index = static_cast<int>(ring - _rings.data());
  bool noFd = (value & kVringNoFd) != 0;
  // The flag and the descriptors must agree. A value of 0x101 names queue 1 and says that none
  // comes, so one that came anyway is refused too.
  if (noFd != message.fds.empty()) return protocolError("a queue descriptor message without its descriptor");
  UniqueFd fd = noFd ? UniqueFd() : std::move(message.fds[0]);
  if (which == kSetVringKick) {
    if (!fd) return protocolError("queue " + std::to_string(index) + " without a kick descriptor (polling)");
    // Must come before the assignment below: epoll is told to drop the old descriptor through
    // ring->kick, which the assignment replaces.
    watchKick(index, fd.get());
    ring->kick = std::move(fd);
    // A queue starts with its kick descriptor.
    if (!ring->haveLayout || _memory.empty()) return protocolError("queue " + std::to_string(index) + " started before it was placed");
    // A new kick descriptor for a queue that runs goes on where the queue
    // stands: going back to the base would serve old chains again.
    attachRing(index, ring->started && ring->queue.attached() ? ring->queue.nextAvailable() : ring->base);
    ring->started = true;
    // Without the protocol features no enable request is to be expected, so starting enables the
    // queue; with them it waits for kSetVringEnable.
    if (!(_features & kFeatureProtocolFeatures)) ring->enabled = true;
  } else if (which == kSetVringCall) {
    // Here a missing descriptor is accepted, unlike for the kick, and the ring then holds none.
    ring->call = std::move(fd);
  } else {
    ring->err = std::move(fd);
  }
  _hooks.queuesChanged();
  return true;
}

bool VhostUserServer::handle(VhostUserMessage& message) {
  const std::vector<uint8_t>& p = message.payload;
  switch (message.request) {
    case kGetFeatures:
      return reply(kGetFeatures, u64Payload(kOfferedFeatures));
    case kSetFeatures:
      if (p.size() < 8) return protocolError("a short feature message");
      _features = field<uint64_t>(p, 0);
      if (_features & ~kOfferedFeatures) return protocolError("features that were not offered");
      // Reaches queues that are already attached; those attached later get the flag in
      // attachRing().
      for (Ring& ring : _rings) ring.queue.useEventIndex((_features & kFeatureEventIndex) != 0);
      return true;
    case kGetProtocolFeatures:
      return reply(kGetProtocolFeatures, u64Payload(kOfferedProtocolFeatures));
    case kSetProtocolFeatures:
      if (p.size() < 8) return protocolError("a short protocol feature message");
      _protocolFeatures = field<uint64_t>(p, 0);
      if (_protocolFeatures & ~kOfferedProtocolFeatures) return protocolError("protocol features that were not offered");
      return true;
    case kSetOwner:
    case kResetOwner:
      return true;
    case kSetMemTable:
      return setMemTable(message);
    case kSetVringNum:
    case kSetVringBase:
    case kSetVringEnable:
    case kGetVringBase: {
      // These four requests share one payload, the queue's index and then a number, of 32 bits
      // each. kGetVringBase leaves the number unused.
      if (p.size() < 8) return protocolError("a short queue state message");
      uint32_t index = field<uint32_t>(p, 0);
      uint32_t number = field<uint32_t>(p, 4);
      Ring* ring = ringOf(index);
      if (!ring) return protocolError("queue " + std::to_string(index) + " does not exist");
      if (message.request == kSetVringNum) {
        // Checked where the queue is placed: the size is the guest's.
        ring->size = number;
      } else if (message.request == kSetVringBase) {
        // Positions in the available ring are 16 bits wide, so 65535 is the highest base.
        if (number > 0xffff) return protocolError("queue base " + std::to_string(number));
        // A queue already attached keeps its own position; the base counts when one is attached
        // without having any.
        ring->base = static_cast<uint16_t>(number);
      } else if (message.request == kSetVringEnable) {
        ring->enabled = number != 0;
        _hooks.queuesChanged();
      } else {
        // Stopping a queue: its state goes back to the emulator, and the
        // guest's driver starts afresh when it comes back.
        _hooks.queuesStopping();
        // The emulator reads the used index from memory once it has the base.
        ring->queue.publishUsed();
        // Read before the queue is replaced below, which would lose the position. A queue that
        // never ran reports the base it was given.
        uint16_t next = ring->started && ring->queue.attached() ? ring->queue.nextAvailable() : ring->base;
        ring->started = false;
        ring->base = next;
        // Leaves epoll while the descriptor is still open; the next line lets go of it.
        watchKick(static_cast<int>(index), -1);
        ring->kick.reset();
        // The new queue has no fault either, so one that broke can serve again once it is
        // restarted.
        ring->queue = SplitVirtqueue();
        _hooks.queuesChanged();
        std::vector<uint8_t> state;
        append(state, index);
        // Widened so that append() writes four bytes; as a uint16_t the state would be 6 bytes
        // long instead of 8.
        append(state, uint32_t{next});
        return reply(kGetVringBase, state);
      }
      return true;
    }
    case kSetVringAddr: {
      if (p.size() < 40) return protocolError("a short queue address message");
      Ring* ring = ringOf(field<uint32_t>(p, 0));
      if (!ring) return protocolError("queue " + std::to_string(field<uint32_t>(p, 0)) + " does not exist");
      // The payload has the used ring before the available one, the other way round from
      // VirtqueueLayout. Bytes 4 to 7 and 32 to 39 are not read.
      ring->layout.descriptors = field<uint64_t>(p, 8);
      ring->layout.used = field<uint64_t>(p, 16);
      ring->layout.available = field<uint64_t>(p, 24);
      ring->haveLayout = true;
      // A started queue moves to the new addresses at once; otherwise they wait for the kick
      // descriptor.
      if (ring->started) {
        attachRing(static_cast<int>(ring - _rings.data()), ring->queue.attached() ? ring->queue.nextAvailable() : ring->base);
        _hooks.queuesChanged();
      }
      return true;
    }
    case kSetVringKick:
    case kSetVringCall:
    case kSetVringErr:
      return setVringFd(message, static_cast<int>(message.request));
    case kGetQueueNum:
      return reply(kGetQueueNum, u64Payload(kDeviceQueues));
    case kGetConfig: {
      if (p.size() < kConfigHeaderBytes) return protocolError("a short configuration request");
      uint32_t offset = field<uint32_t>(p, 0);
      uint32_t size = field<uint32_t>(p, 4);
      // The size must match the bytes behind the header: a payload of 20 goes with size 8. As
      // payloads end at 4096 bytes, this also holds the answer below to 4084 bytes of
      // configuration.
      if (size != p.size() - kConfigHeaderBytes) return protocolError("a configuration request of the wrong size");
      // The same header, then the asked bytes of the configuration space.
      std::vector<uint8_t> answer(p.begin(), p.begin() + kConfigHeaderBytes);
      uint8_t space[kConfigBytes];
      std::memcpy(space, &_cid, sizeof space);
      for (uint32_t i = 0; i < size; ++i) {
        // Added in 64 bits, so an offset near the 32-bit limit cannot wrap back into the space.
        // Offset 4 with size 8 gives bytes 4 to 7 of the CID, then four zeros.
        uint64_t at = uint64_t{offset} + i;
        answer.push_back(at < kConfigBytes ? space[at] : 0);
      }
      return reply(kGetConfig, answer);
    }
    case kSetConfig:
      // The guest's CID is not the guest's to change.
      return true;
    default:
      // An emulator that asked for an answer would go on waiting for it, so the connection ends;
      // without the flag the request is only reported.
      if (message.flags & kMessageNeedReply) {
        return protocolError("request " + std::to_string(message.request) + " needs an answer this device cannot give");
      }
      reportDeviceProblem("the emulator sent vhost-user request " + std::to_string(message.request) +
               ", which this device ignores");
      return true;
  }
}

}  // namespace movik
