/*
 * Acts as the guest's vsock driver on the rings that the front end shares with the device. A
 * worker thread wakes on the call eventfds or every 20 ms, frees used transmit slots, handles
 * received packets and sends what is pending. Test threads change streams or queue packets through
 * the public methods and then flush or wait for the worker. One mutex guards the streams, the
 * control queue and the ring positions. The front end must have started and must outlive the
 * driver.
 */
#include "support/vsock_guest_driver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstring>

namespace movik::test {
namespace {

// Receive slots fill 64 times 4160 bytes from 1 MiB. Transmit slots take 32832 bytes each from 6
// MiB, so slot 63 starts 28736 bytes before the 8 MiB split and its payload lies in both regions.
constexpr uint64_t kReceiveArea = 0x100000;
constexpr uint64_t kReceiveSlot = 4096 + 64;
constexpr uint64_t kTransmitArea = 6 << 20;  // its slots cross into the second region
constexpr uint64_t kTransmitSlot = 64 + 32768;
// Each slot owns two descriptors, 2 * slot and 2 * slot + 1. Chains start at the even one, so id /
// 2 turns a used id back into its slot.
constexpr uint16_t kSlots = VhostUserFrontEnd::kQueueSize / 2;

// Flag 1 means the chain goes on at next; flag 2 means the device writes the buffer. Without flag
// 1, next is ignored.
void writeDescriptor(uint8_t* table, uint16_t index, uint64_t address, uint32_t length, uint16_t flags,
                     uint16_t next) {
  uint8_t* d = table + 16 * index;
  std::memcpy(d, &address, 8);
  std::memcpy(d + 8, &length, 4);
  std::memcpy(d + 12, &flags, 2);
  std::memcpy(d + 14, &next, 2);
}

// Acquire makes the used entries below the index visible before they are read.
uint16_t acquire16(uint8_t* at) {
  return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(at)).load(std::memory_order_acquire);
}

// Release makes the descriptors and ring entries visible to the device before the index that
// covers them.
void release16(uint8_t* at, uint16_t value) {
  std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(at)).store(value, std::memory_order_release);
}

}  // namespace

VsockGuestDriver::VsockGuestDriver(VhostUserFrontEnd& frontEnd, Options options)
    : _frontEnd(frontEnd), _options(options), _slotBusy(kSlots, false) {
  _wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Runs before the thread exists, so it needs no lock.
  postReceiveBuffers();
  _thread = std::thread([this] { run(); });
}

VsockGuestDriver::~VsockGuestDriver() {
  {
    std::lock_guard<std::mutex> held(_lock);
    _stop = true;
  }
  uint64_t one = 1;
  // Ends the worker's poll at once instead of after its timeout; _wake may be closed only after
  // the join, as the worker still polls it.
  ssize_t n = write(_wake, &one, sizeof one);
  (void)n;
  _thread.join();
  close(_wake);
}

void VsockGuestDriver::kick(int queue) {
  uint64_t one = 1;
  ssize_t n = write(_frontEnd.kickFd(queue), &one, sizeof one);
  (void)n;
}

// Fills the descriptors and the ring entry but does not publish them: the caller must release
// _available[0] to the ring and kick. The index runs freely and wraps at 65536, a multiple of 128,
// so the ring position stays continuous across the wrap.
void VsockGuestDriver::offerReceiveSlot(uint16_t slot) {
  uint8_t* table = _frontEnd.guest(_frontEnd.descriptorTable(0));
  uint8_t* available = _frontEnd.guest(_frontEnd.availableRing(0));
  uint64_t at = kReceiveArea + slot * kReceiveSlot;
  // With receiveBufferBytes set, header and payload share one buffer back to back; otherwise the
  // payload has its own descriptor 64 bytes into the slot.
  if (_options.receiveBufferBytes) {
    writeDescriptor(table, 2 * slot, at, _options.receiveBufferBytes, 2, 0);
  } else {
    writeDescriptor(table, 2 * slot, at, kPacketHeaderBytes, 1 | 2, 2 * slot + 1);
    writeDescriptor(table, 2 * slot + 1, at + 64, 4096, 2, 0);
  }
  uint16_t head = 2 * slot;
  std::memcpy(available + 4 + 2 * (_available[0] % VhostUserFrontEnd::kQueueSize), &head, 2);
  ++_available[0];
}

void VsockGuestDriver::postReceiveBuffers() {
  uint8_t* available = _frontEnd.guest(_frontEnd.availableRing(0));
  for (uint16_t slot = 0; slot < std::min(_options.receiveBuffers, kSlots); ++slot) offerReceiveSlot(slot);
  release16(available + 2, _available[0]);
  kick(0);
}

void VsockGuestDriver::run() {
  pollfd fds[3] = {{_frontEnd.callFd(0), POLLIN, 0}, {_frontEnd.callFd(1), POLLIN, 0}, {_wake, POLLIN, 0}};
  for (;;) {
    // The timeout lets the rings be looked at even when no call arrives.
    poll(fds, 3, 20);
    uint64_t count;
    for (pollfd& p : fds) {
      ssize_t n = read(p.fd, &count, sizeof count);
      (void)n;
    }
    std::lock_guard<std::mutex> held(_lock);
    if (_stop) return;
    // The order matters: freed slots and fresh credit come first, so sendPending can use them, and
    // replies queued by takeReceived leave in the same pass.
    takeUsedTransmits();
    takeReceived();
    sendPending();
    _changed.notify_all();
  }
}

void VsockGuestDriver::takeUsedTransmits() {
  uint8_t* used = _frontEnd.guest(_frontEnd.usedRing(1));
  uint16_t index = acquire16(used + 2);
  while (_usedSeen[1] != index) {
    uint32_t id;
    std::memcpy(&id, used + 4 + 8 * (_usedSeen[1] % VhostUserFrontEnd::kQueueSize), 4);
    if (id / 2 < kSlots) _slotBusy[id / 2] = false;
    ++_usedSeen[1];
  }
}

void VsockGuestDriver::takeReceived() {
  uint8_t* used = _frontEnd.guest(_frontEnd.usedRing(0));
  uint8_t* available = _frontEnd.guest(_frontEnd.availableRing(0));
  uint16_t index = acquire16(used + 2);
  bool reposted = false;
  // Compares for inequality, not less-than, so the count survives the 16-bit wrap.
  while (_usedSeen[0] != index) {
    uint32_t id, length;
    uint8_t* element = used + 4 + 8 * (_usedSeen[0] % VhostUserFrontEnd::kQueueSize);
    std::memcpy(&id, element, 4);
    std::memcpy(&length, element + 4, 4);
    ++_usedSeen[0];
    uint16_t slot = static_cast<uint16_t>(id / 2);
    if (slot >= kSlots || length < kPacketHeaderBytes) continue;
    uint64_t at = kReceiveArea + slot * kReceiveSlot;
    PacketHeader header = decodeHeader(_frontEnd.guest(at));
    // The used length covers header and payload, so 44 + 100 bytes must come with a header length
    // of 100. A mismatched packet is dropped, but its slot is still offered again.
    if (header.length == length - kPacketHeaderBytes && header.length <= 4096) {
      handle(header, _frontEnd.guest(at + (_options.receiveBufferBytes ? kPacketHeaderBytes : 64)));
    }
    // Only after handle has copied the payload out, as the device may overwrite the slot once it
    // is published.
    offerReceiveSlot(slot);
    reposted = true;
  }
  if (reposted) {
    release16(available + 2, _available[0]);
    kick(0);
  }
}

// Every header also carries this side's buffer size and consumed count, and consumedSent records
// what it told the peer. The threshold for credit updates in handle counts from there.
PacketHeader VsockGuestDriver::headerFor(GuestKey key, GuestStream& s, uint16_t op) {
  PacketHeader h;
  h.sourceCid = kGuestCid;
  h.destinationCid = kHostCid;
  h.sourcePort = key.guestPort;
  h.destinationPort = key.hostPort;
  h.type = kSocketTypeStream;
  h.op = op;
  h.bufferSize = s.bufferSize;
  h.forwarded = s.consumed;
  s.consumedSent = s.consumed;
  return h;
}

void VsockGuestDriver::handle(const PacketHeader& h, const uint8_t* payload) {
  // The packet's destination is the guest's port, so the ports swap places to form the key.
  GuestKey key{h.destinationPort, h.sourcePort};
  auto found = _streams.find(key);
  if (h.op == kOpRequest) {
    auto listener = _listening.find(h.destinationPort);
    // Answers with a reset when nobody listens or the key already exists, even for a stream that
    // was reset, since entries stay in _streams. There is no new stream for headerFor, so the
    // header is filled by hand.
    if (listener == _listening.end() || found != _streams.end()) {
      PacketHeader r;
      r.sourceCid = kGuestCid;
      r.destinationCid = kHostCid;
      r.sourcePort = key.guestPort;
      r.destinationPort = key.hostPort;
      r.type = kSocketTypeStream;
      r.op = kOpReset;
      _control.emplace_back(r, "");
      return;
    }
    GuestStream& s = _streams[key];
    s.connected = true;
    s.bufferSize = _options.bufferSize;
    s.peerBuffer = h.bufferSize;
    s.peerForwarded = h.forwarded;
    listener->second.push_back(key);
    _control.emplace_back(headerFor(key, s, kOpResponse), "");
    return;
  }
  if (found == _streams.end()) {
    // Only counted; nothing is sent back.
    if (h.op != kOpReset) ++_rogueResets;
    return;
  }
  GuestStream& s = found->second;
  if (s.reset) {
    ++s.packetsAfterReset;
    return;
  }
  // Any packet on a live stream renews the peer's credit, not just credit updates.
  s.peerBuffer = h.bufferSize;
  s.peerForwarded = h.forwarded;
  switch (h.op) {
    case kOpResponse:
      s.connecting = false;
      s.connected = true;
      break;
    case kOpReset:
      s.reset = true;
      s.connecting = false;
      break;
    case kOpShutdown:
      // Flags add up over packets, so two one-way shutdowns end the stream just as one with both
      // flags does.
      s.peerShutdown |= h.flags;
      if (s.peerShutdown == (kShutdownReceive | kShutdownSend)) {
        // As Linux does: the stream is over once both ways are.
        _control.emplace_back(headerFor(key, s, kOpReset), "");
        s.reset = true;
      }
      break;
    case kOpData: {
      s.received.append(reinterpret_cast<const char*>(payload), h.length);
      s.largestData = std::max(s.largestData, h.length);
      s.receivedCount += h.length;
      // While not consuming, the consumed count stands still and the peer's credit runs down.
      if (s.consuming) s.consumed += h.length;
      uint32_t unconsumed = s.receivedCount - s.consumed;
      if (unconsumed > s.mostUnconsumed) s.mostUnconsumed = unconsumed;
      if (unconsumed > s.bufferSize) s.overrun = true;
      // Tells the peer after half a buffer: with a bufferSize of 65536, once 32768 bytes were
      // consumed since the last header sent word.
      if (s.consumed - s.consumedSent >= s.bufferSize / 2) _control.emplace_back(headerFor(key, s, kOpCreditUpdate), "");
      break;
    }
    case kOpCreditRequest:
      _control.emplace_back(headerFor(key, s, kOpCreditUpdate), "");
      break;
    default:
      break;
  }
}

// Puts one packet in the lowest free slot and publishes it, but leaves the kick to the caller.
// Returns false, with nothing changed, when no slot is free or the payload exceeds 32768 bytes.
bool VsockGuestDriver::sendPacket(const PacketHeader& header, const uint8_t* payload, uint32_t length) {
  uint16_t slot = 0;
  while (slot < kSlots && _slotBusy[slot]) ++slot;
  if (slot == kSlots || length > kTransmitSlot - 64) return false;
  _slotBusy[slot] = true;
  uint64_t at = kTransmitArea + slot * kTransmitSlot;
  encodeHeader(header, _frontEnd.guest(at));
  if (length) std::memcpy(_frontEnd.guest(at + 64), payload, length);
  uint8_t* table = _frontEnd.guest(_frontEnd.descriptorTable(1));
  uint8_t* available = _frontEnd.guest(_frontEnd.availableRing(1));
  uint16_t head = 2 * slot;
  // An empty payload leaves the header unchained, so the device does not see the second
  // descriptor.
  writeDescriptor(table, head, at, kPacketHeaderBytes, length ? 1 : 0, head + 1);
  writeDescriptor(table, head + 1, at + 64, length, 0, 0);
  std::memcpy(available + 4 + 2 * (_available[1] % VhostUserFrontEnd::kQueueSize), &head, 2);
  ++_available[1];
  release16(available + 2, _available[1]);
  return true;
}

// Needs _lock held. Control packets go first and in order; one that finds no slot stays at the
// front for a later pass. All packets sent share one kick.
void VsockGuestDriver::sendPending() {
  bool sent = false;
  while (!_control.empty()) {
    auto& [header, payload] = _control.front();
    if (!sendPacket(header, reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uint32_t>(payload.size()))) {
      break;
    }
    _control.pop_front();
    sent = true;
  }
  for (auto& [key, s] : _streams) {
    // Data must not overtake a control packet still waiting for a slot.
    if (!_control.empty()) break;
    if (!s.connected || s.reset) continue;
    while (!s.toSend.empty()) {
      // As Linux does, no more in flight than the smaller of the two buffers.
      uint32_t window = std::min(s.peerBuffer, s.bufferSize);
      // With a window of 32768, 50000 bytes sent and 30000 forwarded by the peer, 20000 are in
      // flight and 12768 may still go, cut further to maxPacket.
      uint32_t inFlight = s.sentCount - s.peerForwarded;
      uint32_t credit = inFlight >= window ? 0 : window - inFlight;
      uint32_t length = static_cast<uint32_t>(std::min<uint64_t>({s.toSend.size(), credit, _options.maxPacket}));
      if (length == 0) break;
      PacketHeader h = headerFor(key, s, kOpData);
      h.length = length;
      if (!sendPacket(h, reinterpret_cast<const uint8_t*>(s.toSend.data()), length)) break;
      s.toSend.erase(0, length);
      s.sentCount += length;
      sent = true;
    }
    // The shutdown waits for the last byte; if no slot is free the flag stays set and a later pass
    // tries again.
    if (s.toSend.empty() && s.shutdownAfterSend) {
      PacketHeader h = headerFor(key, s, kOpShutdown);
      h.flags = kShutdownSend;
      if (sendPacket(h, nullptr, 0)) {
        s.shutdownAfterSend = false;
        sent = true;
      }
    }
  }
  if (sent) kick(1);
}

void VsockGuestDriver::listen(uint32_t port) {
  std::lock_guard<std::mutex> held(_lock);
  // The empty list is itself the mark of listening that handle looks up; accepted keys are added
  // to it.
  _listening[port];
}

// Returns before the peer has answered. Bytes given to send meanwhile wait in toSend, as
// sendPending skips streams that are not connected.
GuestKey VsockGuestDriver::connect(uint32_t hostPort) {
  std::lock_guard<std::mutex> held(_lock);
  GuestKey key{_nextPort++, hostPort};
  GuestStream& s = _streams[key];
  s.connecting = true;
  s.bufferSize = _options.bufferSize;
  _control.emplace_back(headerFor(key, s, kOpRequest), "");
  sendPending();
  return key;
}

void VsockGuestDriver::send(GuestKey key, const std::string& bytes, bool thenShutdown) {
  std::lock_guard<std::mutex> held(_lock);
  GuestStream& s = _streams[key];
  s.toSend += bytes;
  s.shutdownAfterSend = thenShutdown;
  sendPending();
}

// Goes out as a control packet, ahead of bytes still in toSend; use thenShutdown in send to have
// it follow them.
void VsockGuestDriver::shutdown(GuestKey key, uint32_t flags) {
  std::lock_guard<std::mutex> held(_lock);
  GuestStream& s = _streams[key];
  PacketHeader h = headerFor(key, s, kOpShutdown);
  h.flags = flags;
  _control.emplace_back(h, "");
  sendPending();
}

void VsockGuestDriver::reset(GuestKey key) {
  std::lock_guard<std::mutex> held(_lock);
  GuestStream& s = _streams[key];
  _control.emplace_back(headerFor(key, s, kOpReset), "");
  // Marked at once, so unsent bytes stay behind and later packets are only counted.
  s.reset = true;
  sendPending();
}

void VsockGuestDriver::setConsuming(GuestKey key, bool consuming) {
  std::lock_guard<std::mutex> held(_lock);
  GuestStream& s = _streams[key];
  s.consuming = consuming;
  if (consuming) {
    // Catches up on all that arrived while paused, and the update hands the peer its credit back.
    s.consumed = s.receivedCount;
    _control.emplace_back(headerFor(key, s, kOpCreditUpdate), "");
    sendPending();
  }
}

// Sends the header as given and leaves stream state alone. The payload must fit in 32768 bytes, or
// it would stay at the front of the queue and hold up the rest.
void VsockGuestDriver::sendRaw(const PacketHeader& header, const std::string& payload) {
  std::lock_guard<std::mutex> held(_lock);
  _control.emplace_back(header, payload);
  sendPending();
}

// The callback gets the available index by reference and runs under the lock, so the worker cannot
// touch the rings meanwhile. It must publish the index itself; only the kick is done here.
void VsockGuestDriver::tamper(int queue, const std::function<void(VhostUserFrontEnd&, uint16_t&)>& f) {
  std::lock_guard<std::mutex> held(_lock);
  f(_frontEnd, _available[queue]);
  kick(queue);
}

// The condition runs with _lock held, so it may use stream, accepted and allTransmitted, which
// take no lock, but not snapshot, which would lock again.
bool VsockGuestDriver::waitFor(const std::function<bool(VsockGuestDriver&)>& condition, int timeoutMs) {
  std::unique_lock<std::mutex> held(_lock);
  return _changed.wait_for(held, std::chrono::milliseconds(timeoutMs), [&] { return condition(*this); });
}

// Covers queued control packets and slots the device still holds, not bytes waiting in toSend.
bool VsockGuestDriver::allTransmitted() const {
  if (!_control.empty()) return false;
  for (bool busy : _slotBusy) {
    if (busy) return false;
  }
  return true;
}

GuestStream* VsockGuestDriver::stream(GuestKey key) {
  auto found = _streams.find(key);
  return found == _streams.end() ? nullptr : &found->second;
}

std::vector<GuestKey> VsockGuestDriver::accepted(uint32_t port) { return _listening[port]; }

// A copy made under the lock, usable without it afterwards; an unknown key gives a default stream.
GuestStream VsockGuestDriver::snapshot(GuestKey key) {
  std::lock_guard<std::mutex> held(_lock);
  GuestStream* s = stream(key);
  return s ? *s : GuestStream();
}

}  // namespace movik::test
