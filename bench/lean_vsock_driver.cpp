#include "lean_vsock_driver.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/vsock/event_index.h"
#include "stream_pattern.h"

namespace movik::bench {
namespace {

constexpr uint64_t kHostCid = 2;
constexpr uint64_t kGuestCid = 3;
constexpr uint32_t kHeaderBytes = 44;
constexpr uint16_t kStream = 1;
constexpr uint16_t kOpRequest = 1, kOpResponse = 2, kOpReset = 3, kOpShutdown = 4, kOpData = 5,
                   kOpCreditUpdate = 6, kOpCreditRequest = 7;
constexpr uint16_t kNext = 1, kWrite = 2;
constexpr uint32_t kShutdownReceive = 1, kShutdownSend = 2;

constexpr uint16_t kQueueSize = test::VhostUserFrontEnd::kQueueSize;
constexpr uint16_t kSlots = kQueueSize / 2;
// What the guest gives each stream, as Linux does by default.
constexpr uint32_t kGuestBuffer = 256 * 1024;
constexpr uint32_t kReceivePayload = 4096;

// Guest memory: the rings lie below 1 MiB; then the receive slots (a header
// and a 4096-byte buffer each), the transmit headers, and the payloads.
constexpr uint64_t kReceiveArea = 0x100000;
constexpr uint64_t kReceiveSlot = 64 + kReceivePayload;
constexpr uint64_t kHeaderArea = 0x180000;
constexpr uint64_t kPayloadArea = 0x200000;

uint16_t load16(const uint8_t* at) {
  return std::atomic_ref<const uint16_t>(*reinterpret_cast<const uint16_t*>(at)).load(std::memory_order_acquire);
}
void store16(uint8_t* at, uint16_t value) {
  std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(at)).store(value, std::memory_order_release);
}
template <typename T>
T get(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}
template <typename T>
void put(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

void writeDescriptor(uint8_t* table, uint16_t index, uint64_t address, uint32_t length, uint16_t flags,
                     uint16_t next) {
  uint8_t* d = table + 16 * index;
  put(d, address);
  put(d + 8, length);
  put(d + 12, flags);
  put(d + 14, next);
}

}  // namespace

const uint8_t* SendBuffers::contentOf(uint64_t packet) const {
  return pattern().data() + (packet % kCount) * kSize;
}

bool SendBuffers::matches(uint64_t at, const uint8_t* bytes, uint64_t length, uint32_t packetSize) const {
  while (length > 0) {
    uint64_t packet = at / packetSize, offset = at % packetSize;
    uint64_t piece = std::min<uint64_t>(length, packetSize - offset);
    if (std::memcmp(bytes, contentOf(packet) + offset, piece) != 0) return false;
    at += piece;
    bytes += piece;
    length -= piece;
  }
  return true;
}

LeanVsockDriver::LeanVsockDriver(test::VhostUserFrontEnd& frontEnd)
    : _frontEnd(frontEnd), _transmitBusy(kSlots, false) {
  static_assert(SendBuffers::kCount * uint64_t{SendBuffers::kSize} <= (4u << 20), "the payloads fit below 6 MiB");
  SendBuffers buffers;
  for (uint16_t slot = 0; slot < SendBuffers::kCount; ++slot) {
    std::memcpy(_frontEnd.guest(kPayloadArea + uint64_t{slot} * SendBuffers::kSize), buffers.contentOf(slot),
                SendBuffers::kSize);
  }
  postAllReceiveBuffers();
}

void LeanVsockDriver::postAllReceiveBuffers() {
  uint8_t* table = _frontEnd.guest(_frontEnd.descriptorTable(0));
  uint8_t* available = _frontEnd.guest(_frontEnd.availableRing(0));
  for (uint16_t slot = 0; slot < kSlots; ++slot) {
    uint64_t at = kReceiveArea + slot * kReceiveSlot;
    writeDescriptor(table, 2 * slot, at, kHeaderBytes, kNext | kWrite, 2 * slot + 1);
    writeDescriptor(table, 2 * slot + 1, at + 64, kReceivePayload, kWrite, 0);
    put<uint16_t>(available + 4 + 2 * (_available[0] % kQueueSize), 2 * slot);
    ++_available[0];
  }
  publish(0);
}

void LeanVsockDriver::publish(int queue) {
  if (_published[queue] == _available[queue]) return;
  uint16_t before = _published[queue];
  store16(_frontEnd.guest(_frontEnd.availableRing(queue)) + 2, _available[queue]);
  _published[queue] = _available[queue];
  // As Linux: the device is kicked only when it asked to be.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const uint8_t* used = _frontEnd.guest(_frontEnd.usedRing(queue));
  bool wanted = _frontEnd.eventIndex() ? passesEventIndex(load16(used + 4 + 8 * kQueueSize), _available[queue], before)
                                       : (load16(used) & 1) == 0;
  if (!wanted) return;
  uint64_t one = 1;
  ssize_t n = write(_frontEnd.kickFd(queue), &one, sizeof one);
  (void)n;
  ++_kicks;
}

void LeanVsockDriver::waitForCalls() {
  if (_frontEnd.eventIndex()) {
    // As Linux: a call is wanted for the next used entry of either queue;
    // entries that came meanwhile are taken without waiting.
    bool arrived = false;
    for (int queue = 0; queue < 2; ++queue) {
      store16(_frontEnd.guest(_frontEnd.availableRing(queue)) + 4 + 2 * kQueueSize, _usedSeen[queue]);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (int queue = 0; queue < 2; ++queue) {
      arrived = arrived || load16(_frontEnd.guest(_frontEnd.usedRing(queue)) + 2) != _usedSeen[queue];
    }
    if (arrived) return;
  }
  pollfd fds[2] = {{_frontEnd.callFd(0), POLLIN, 0}, {_frontEnd.callFd(1), POLLIN, 0}};
  if (poll(fds, 2, 1000) <= 0) return;
  for (pollfd& p : fds) {
    uint64_t count;
    if ((p.revents & POLLIN) != 0 && read(p.fd, &count, sizeof count) == sizeof count) ++_calls;
  }
}

void LeanVsockDriver::fillHeader(uint8_t* at, uint16_t op, uint32_t length, uint32_t flags) {
  put(at, kGuestCid);
  put(at + 8, kHostCid);
  put(at + 16, _guestPort);
  put(at + 20, _hostPort);
  put(at + 24, length);
  put(at + 28, kStream);
  put(at + 30, op);
  put(at + 32, flags);
  put(at + 36, kGuestBuffer);
  put(at + 40, _consumed);
  _consumedAnnounced = _consumed;
}

bool LeanVsockDriver::sendControl(uint16_t op, uint32_t flags) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (uint16_t slot = 0; slot < kSlots; ++slot) {
      if (_transmitBusy[slot]) continue;
      uint64_t header = kHeaderArea + 64 * slot;
      fillHeader(_frontEnd.guest(header), op, 0, flags);
      writeDescriptor(_frontEnd.guest(_frontEnd.descriptorTable(1)), 2 * slot, header, kHeaderBytes, 0, 0);
      put<uint16_t>(_frontEnd.guest(_frontEnd.availableRing(1)) + 4 + 2 * (_available[1] % kQueueSize), 2 * slot);
      ++_available[1];
      _transmitBusy[slot] = true;
      publish(1);
      return true;
    }
    waitForCalls();
    takeUsed();
  }
  return false;
}

void LeanVsockDriver::handle(const uint8_t* header, const uint8_t* payload, uint32_t payloadLength) {
  uint16_t op = get<uint16_t>(header + 30);
  uint32_t source = get<uint32_t>(header + 16), destination = get<uint32_t>(header + 20);
  if (op == kOpRequest && destination == _guestPort && !_requested) {
    _requested = true;
    _hostPort = source;
  }
  if (destination != _guestPort || source != _hostPort) return;
  _peerBuffer = get<uint32_t>(header + 36);
  _peerForwarded = get<uint32_t>(header + 40);
  switch (op) {
    case kOpResponse: _answered = true; break;
    case kOpReset:
      _ended = true;
      _hostReceivesNoMore = true;
      break;
    case kOpShutdown: {
      // A host that will receive no more may still be sending, as a client
      // that wrote its last bytes and closed: its data comes after this.
      uint32_t flags = get<uint32_t>(header + 32);
      _hostReceivesNoMore = _hostReceivesNoMore || (flags & kShutdownReceive) != 0;
      _ended = _ended || (flags & kShutdownSend) != 0;
      break;
    }
    case kOpCreditRequest: sendControl(kOpCreditUpdate, 0); break;
    case kOpData:
      if (!matchesPattern(_received, payload, payloadLength)) _broken = true;
      _received += payloadLength;
      _consumed += payloadLength;
      // As Linux: a word on the credit once less than a largest packet of
      // room is left of what the host last heard.
      if (kGuestBuffer - (_consumed - _consumedAnnounced) < 65536) sendControl(kOpCreditUpdate, 0);
      break;
    default: break;
  }
}

void LeanVsockDriver::takeUsed() {
  uint8_t* used = _frontEnd.guest(_frontEnd.usedRing(1));
  for (uint16_t index = load16(used + 2); _usedSeen[1] != index; ++_usedSeen[1]) {
    uint32_t id = get<uint32_t>(used + 4 + 8 * (_usedSeen[1] % kQueueSize));
    if (id / 2 < kSlots) _transmitBusy[id / 2] = false;
  }
  used = _frontEnd.guest(_frontEnd.usedRing(0));
  uint8_t* available = _frontEnd.guest(_frontEnd.availableRing(0));
  for (uint16_t index = load16(used + 2); _usedSeen[0] != index; ++_usedSeen[0]) {
    const uint8_t* element = used + 4 + 8 * (_usedSeen[0] % kQueueSize);
    uint32_t id = get<uint32_t>(element), length = get<uint32_t>(element + 4);
    uint16_t slot = static_cast<uint16_t>(id / 2);
    if (slot >= kSlots) continue;
    uint64_t at = kReceiveArea + slot * kReceiveSlot;
    if (length >= kHeaderBytes) {
      uint32_t payloadLength = get<uint32_t>(_frontEnd.guest(at) + 24);
      if (payloadLength == length - kHeaderBytes && payloadLength <= kReceivePayload) {
        handle(_frontEnd.guest(at), _frontEnd.guest(at + 64), payloadLength);
      }
    }
    put<uint16_t>(available + 4 + 2 * (_available[0] % kQueueSize), 2 * slot);
    ++_available[0];
  }
  publish(0);
}

bool LeanVsockDriver::connect(uint32_t guestPort, uint32_t hostPort) {
  _guestPort = guestPort;
  _hostPort = hostPort;
  _requested = true;
  if (!sendControl(kOpRequest, 0)) return false;
  for (int waited = 0; waited < 10 && !_answered && !_ended; ++waited) {
    waitForCalls();
    takeUsed();
  }
  return _answered;
}

bool LeanVsockDriver::accept(uint32_t guestPort) {
  _guestPort = guestPort;
  for (int waited = 0; waited < 15 && !_requested; ++waited) {
    waitForCalls();
    takeUsed();
  }
  return _requested && sendControl(kOpResponse, 0);
}

bool LeanVsockDriver::send(uint64_t total, uint32_t packetSize) {
  uint8_t* table = _frontEnd.guest(_frontEnd.descriptorTable(1));
  uint8_t* available = _frontEnd.guest(_frontEnd.availableRing(1));
  uint64_t packet = 0;
  for (uint64_t sent = 0; sent < total && !_hostReceivesNoMore;) {
    takeUsed();
    bool posted = false;
    for (;;) {
      uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(packetSize, total - sent));
      uint16_t slot = packet % SendBuffers::kCount;
      uint32_t credit = _peerBuffer - (_sentCount - _peerForwarded);
      if (sent == total || _transmitBusy[slot] || credit < length) break;
      uint64_t header = kHeaderArea + 64 * slot;
      fillHeader(_frontEnd.guest(header), kOpData, length, 0);
      writeDescriptor(table, 2 * slot, header, kHeaderBytes, kNext, 2 * slot + 1);
      writeDescriptor(table, 2 * slot + 1, kPayloadArea + uint64_t{slot} * SendBuffers::kSize, length, 0, 0);
      put<uint16_t>(available + 4 + 2 * (_available[1] % kQueueSize), 2 * slot);
      ++_available[1];
      _transmitBusy[slot] = true;
      _sentCount += length;
      sent += length;
      ++packet;
      posted = true;
    }
    if (posted) {
      publish(1);
    } else {
      waitForCalls();
    }
  }
  return !_hostReceivesNoMore && sendControl(kOpShutdown, kShutdownReceive | kShutdownSend);
}

bool LeanVsockDriver::receive(uint64_t total) {
  while (_received < total && !_ended && !_broken) {
    waitForCalls();
    takeUsed();
  }
  return _received >= total && !_broken;
}

void LeanVsockDriver::reset() { sendControl(kOpReset, 0); }

}  // namespace movik::bench
