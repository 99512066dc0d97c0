/*
 * Plays the guest side of virtio-vsock for a bench: it lays out rings and buffers in guest memory,
 * drives one stream at a time and compares incoming data with a known pattern. Outgoing packets
 * are queued in transmit slots and shown to the device in batches by publish; takeUsed frees
 * finished slots and passes incoming packets to handle, which updates the shared _stream. Credit,
 * window and end-of-stream conditions therefore move on only when takeUsed runs, so the loops
 * alternate it with waitForCalls. A stream starts with connect or accept, which clear _stream; the
 * frame methods need one connected as framed.
 */
#include "lean_vsock_driver.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "bridge/egress_frame.h"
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
// Descriptor flags: kNext chains to the descriptor named in the next field, and kWrite marks
// memory that the device fills, so only receive buffers carry it.
constexpr uint16_t kNext = 1, kWrite = 2;
// Both are seen from the sender of the packet: kShutdownReceive from the host means that the guest
// must stop sending.
constexpr uint32_t kShutdownReceive = 1, kShutdownSend = 2;

constexpr uint16_t kQueueSize = test::VhostUserFrontEnd::kQueueSize;
// A slot owns two descriptors, 2 * slot for the header and 2 * slot + 1 for the payload. Chains
// start at the even one, so the id that the device returns, divided by two, is the slot again.
constexpr uint16_t kSlots = kQueueSize / 2;
// What the guest gives each stream, as Linux does by default.
constexpr uint32_t kGuestBuffer = 256 * 1024;
constexpr uint32_t kReceivePayload = 4096;
// The device's largest packet.
constexpr uint32_t kLargestPacket = 65536;
// Waits of a second in a row with nothing from the device, after which it
// is taken for stuck: a bench that fails beats one that hangs.
constexpr int kQuietWaitsAtMost = 10;

// Guest memory: the rings lie below 1 MiB; then the receive slots (a header
// and a 4096-byte buffer each), the transmit headers (each with room for a
// frame header after it), the payloads, and in the second region the
// guest's data frames.
constexpr uint64_t kReceiveArea = 0x100000;
// The 44-byte header has 64 bytes to itself and the payload starts at 64, so a slot takes 4160
// bytes and slot 1 starts at 0x101040.
constexpr uint64_t kReceiveSlot = 64 + kReceivePayload;
constexpr uint64_t kHeaderArea = 0x180000;
// The packet header ends at 44, so a 4-byte frame header at 48 ends at 52, within the 64 bytes of
// its slot.
constexpr uint64_t kFrameHeaderAt = 48;  // in a transmit header's 64 bytes
constexpr uint64_t kPayloadArea = 0x200000;

// The data frames, one after the other as a program writes them: frame i of
// the ring is a full frame's header and the payload of buffer i. A run of
// frames is then a run of the ring, which packets cut anywhere; since what
// the ring holds never changes, a packet in flight can share it.
constexpr uint32_t kFrameHeader = 4;
constexpr uint64_t kFrameSpan = kFrameHeader + kEgressMaxPayload;
constexpr uint64_t kFrameArea = test::VhostUserFrontEnd::kRegionSplit;
constexpr uint64_t kFrameRing = SendBuffers::kCount * kFrameSpan;
static_assert(SendBuffers::kSize == kEgressMaxPayload, "a full frame carries one whole buffer");
static_assert(kFrameArea + kFrameRing <= test::VhostUserFrontEnd::kMemoryBytes, "the frames fit in one region");

// Of length bytes at position at of a run of frames, those of frame headers.
uint64_t headerBytesIn(uint64_t at, uint64_t length) {
  uint64_t bytes = 0;
  for (uint64_t start = at - at % kFrameSpan; start < at + length; start += kFrameSpan) {
    uint64_t from = std::max(start, at), to = std::min(start + kFrameHeader, at + length);
    if (to > from) bytes += to - from;
  }
  return bytes;
}

// The acquire load pairs with the device's publishing of an index: ring entries read after it are
// at least as new as the index. The address must be aligned to 2 bytes.
uint16_t load16(const uint8_t* at) {
  return std::atomic_ref<const uint16_t>(*reinterpret_cast<const uint16_t*>(at)).load(std::memory_order_acquire);
}
// The release store keeps the earlier writes of descriptors, headers and ring entries ahead of the
// index that reveals them.
void store16(uint8_t* at, uint16_t value) {
  std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(at)).store(value, std::memory_order_release);
}
// Copying with memcpy allows fields at any alignment and avoids reading bytes through a pointer of
// another type. Values keep the machine's own byte order.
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

// A descriptor is 16 bytes: address at 0, length at 8, flags at 12, next at 14. The index in next
// counts only if flags has kNext.
void writeDescriptor(uint8_t* table, uint16_t index, uint64_t address, uint32_t length, uint16_t flags,
                     uint16_t next) {
  uint8_t* d = table + 16 * index;
  put(d, address);
  put(d + 8, length);
  put(d + 12, flags);
  put(d + 14, next);
}

}  // namespace

// Contents repeat after kCount packets, so packet kCount has the bytes of packet 0. This lets a
// fixed set of buffers stand for a stream of any length.
const uint8_t* SendBuffers::contentOf(uint64_t packet) const {
  return pattern().data() + (packet % kCount) * kSize;
}

// Compares piece by piece, cutting at packet borders, because each packet starts at the beginning
// of its own buffer even when packets are shorter than a buffer. With packetSize 4096, position
// 5000 is offset 904 of packet 1, and the first piece is at most 3192 bytes. The packetSize must
// be the sender's and not zero.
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

// Payloads and frames are written once here and then only read, so sending copies no data. The
// rings must already be set up in the front end, since the last step posts the receive buffers and
// may kick the device.
LeanVsockDriver::LeanVsockDriver(test::VhostUserFrontEnd& frontEnd)
    : _frontEnd(frontEnd), _transmitBusy(kSlots, false) {
  static_assert(SendBuffers::kCount * uint64_t{SendBuffers::kSize} <= (4u << 20), "the payloads fit below 6 MiB");
  SendBuffers buffers;
  for (uint16_t slot = 0; slot < SendBuffers::kCount; ++slot) {
    std::memcpy(_frontEnd.guest(kPayloadArea + uint64_t{slot} * SendBuffers::kSize), buffers.contentOf(slot),
                SendBuffers::kSize);
    uint8_t* frame = _frontEnd.guest(kFrameArea + slot * kFrameSpan);
    egressFramePutHeader(frame, kEgressMaxPayload);
    std::memcpy(frame + kFrameHeader, buffers.contentOf(slot), SendBuffers::kSize);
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
    // The ring's entries start after two 16-bit fields, flags and index. _available counts on
    // without being reduced; only the place in the ring is taken modulo the queue size.
    put<uint16_t>(available + 4 + 2 * (_available[0] % kQueueSize), 2 * slot);
    ++_available[0];
  }
  publish(0);
}

// Reveals to the device what was queued since the last call, with at most one kick for the whole
// batch. Entries written to the ring but not published stay invisible to the device, so whoever
// queues must call this afterwards.
void LeanVsockDriver::publish(int queue) {
  if (_published[queue] == _available[queue]) return;
  uint16_t before = _published[queue];
  store16(_frontEnd.guest(_frontEnd.availableRing(queue)) + 2, _available[queue]);
  _published[queue] = _available[queue];
  // As Linux: the device is kicked only when it asked to be.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const uint8_t* used = _frontEnd.guest(_frontEnd.usedRing(queue));
  // With the event index, the device's wish is a ring position stored behind the 8-byte used
  // entries, compared with the index before and after this batch. Otherwise bit 0 of the used
  // ring's flags means that no kick is wanted.
  bool wanted = _frontEnd.eventIndex() ? passesEventIndex(load16(used + 4 + 8 * kQueueSize), _available[queue], before)
                                       : (load16(used) & 1) == 0;
  if (!wanted) return;
  uint64_t one = 1;
  ssize_t n = write(_frontEnd.kickFd(queue), &one, sizeof one);
  (void)n;
  ++_kicks;
}

// Returns when the device has signalled, when unseen used entries are already there, or after one
// second. It takes no entries itself; takeUsed must follow.
void LeanVsockDriver::waitForCalls() {
  if (_frontEnd.eventIndex()) {
    // As Linux: a call is wanted for the next used entry of either queue;
    // entries that came meanwhile are taken without waiting.
    bool arrived = false;
    for (int queue = 0; queue < 2; ++queue) {
      store16(_frontEnd.guest(_frontEnd.availableRing(queue)) + 4 + 2 * kQueueSize, _usedSeen[queue]);
    }
    // The wished-for positions must be visible before the used indexes are read again. Otherwise
    // an entry could arrive between the two steps without a call and go unnoticed until the poll
    // times out.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (int queue = 0; queue < 2; ++queue) {
      arrived = arrived || load16(_frontEnd.guest(_frontEnd.usedRing(queue)) + 2) != _usedSeen[queue];
    }
    if (arrived) {
      _quietWaits = 0;
      return;
    }
  }
  pollfd fds[2] = {{_frontEnd.callFd(0), POLLIN, 0}, {_frontEnd.callFd(1), POLLIN, 0}};
  if (poll(fds, 2, 1000) <= 0) {
    ++_quietWaits;
    return;
  }
  _quietWaits = 0;
  for (pollfd& p : fds) {
    uint64_t count;
    // The read clears the pending signal so that the next poll can block again. Signals that
    // merged before the read count as one call, since the value read is not added.
    if ((p.revents & POLLIN) != 0 && read(p.fd, &count, sizeof count) == sizeof count) ++_calls;
  }
}

// With waits of 1000 ms this takes about ten seconds of silence. Any call or used entry that
// waitForCalls notices sets the count back to zero, even one that does not move the stream
// forward.
bool LeanVsockDriver::stalled() const { return _quietWaits >= kQuietWaitsAtMost; }

// Packets of all kinds carry the guest's buffer size and the bytes consumed so far, so each one
// also renews the host's credit. That is why consumedAnnounced is brought up to date here and not
// only in credit updates.
void LeanVsockDriver::fillHeader(uint8_t* at, uint16_t op, uint32_t length, uint32_t flags) {
  put(at, kGuestCid);
  put(at + 8, kHostCid);
  put(at + 16, _stream.guestPort);
  put(at + 20, _stream.hostPort);
  put(at + 24, length);
  put(at + 28, kStream);
  put(at + 30, op);
  put(at + 32, flags);
  put(at + 36, kGuestBuffer);
  put(at + 40, _stream.consumed);
  _stream.consumedAnnounced = _stream.consumed;
}

// Sends a packet of a header alone, which needs no credit, in the first free transmit slot. If all
// are busy it waits for the device to return one, and gives up with false after 100 rounds.
bool LeanVsockDriver::sendControl(uint16_t op, uint32_t flags) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (uint16_t slot = 0; slot < kSlots; ++slot) {
      if (_transmitBusy[slot]) continue;
      uint64_t header = kHeaderArea + 64 * slot;
      fillHeader(_frontEnd.guest(header), op, 0, flags);
      writeDescriptor(_frontEnd.guest(_frontEnd.descriptorTable(1)), 2 * slot, header, kHeaderBytes, 0, 0);
      put<uint16_t>(_frontEnd.guest(_frontEnd.availableRing(1)) + 4 + 2 * (_available[1] % kQueueSize), 2 * slot);
      ++_available[1];
      // The slot stays busy until takeUsed sees its id come back; reusing it earlier would
      // overwrite a header that the device may still be reading.
      _transmitBusy[slot] = true;
      publish(1);
      return true;
    }
    waitForCalls();
    takeUsed();
  }
  return false;
}

// Applies one packet from the host to _stream. The payload lies in a receive slot that is handed
// back to the device afterwards, so nothing may keep the pointer.
void LeanVsockDriver::handle(const uint8_t* header, const uint8_t* payload, uint32_t payloadLength) {
  uint16_t op = get<uint16_t>(header + 30);
  uint32_t source = get<uint32_t>(header + 16), destination = get<uint32_t>(header + 20);
  // Only a stream opened by accept gets here with requested unset; it learns the host's port from
  // the first request. connect sets the flag beforehand, so a request cannot replace the port it
  // chose.
  if (op == kOpRequest && destination == _stream.guestPort && !_stream.requested) {
    _stream.requested = true;
    _stream.hostPort = source;
  }
  if (destination != _stream.guestPort || source != _stream.hostPort) return;
  // Credit is taken from packets of any kind, before the kind is looked at, as the host too
  // reports its buffer and its progress in each header.
  _stream.peerBuffer = get<uint32_t>(header + 36);
  _stream.peerForwarded = get<uint32_t>(header + 40);
  switch (op) {
    case kOpResponse: _stream.answered = true; break;
    case kOpReset:
      _stream.ended = true;
      _stream.hostReceivesNoMore = true;
      _stream.resetSeen = true;
      break;
    case kOpShutdown: {
      // A host that will receive no more may still be sending, as a client
      // that wrote its last bytes and closed: its data comes after this.
      uint32_t flags = get<uint32_t>(header + 32);
      _stream.hostReceivesNoMore = _stream.hostReceivesNoMore || (flags & kShutdownReceive) != 0;
      _stream.ended = _stream.ended || (flags & kShutdownSend) != 0;
      break;
    }
    case kOpCreditRequest: sendControl(kOpCreditUpdate, 0); break;
    case kOpData:
      if (_stream.framed) {
        takeFrames(payload, payloadLength);
      } else {
        if (!matchesPattern(_stream.received, payload, payloadLength)) _stream.broken = true;
        _stream.received += payloadLength;
      }
      // For a framed stream this includes the frame headers, whereas received counts payload only:
      // credit covers all bytes of the packets, the pattern only the data.
      _stream.consumed += payloadLength;
      // As Linux: a word on the credit once less than a largest packet of
      // room is left of what the host last heard.
      if (kGuestBuffer - (_stream.consumed - _stream.consumedAnnounced) < 65536) sendControl(kOpCreditUpdate, 0);
      break;
    default: break;
  }
}

// Frames may lie across packets; the decoder carries them over. A host that
// passes the window or acknowledges more than it got is as wrong as bytes
// that are not the pattern's.
void LeanVsockDriver::takeFrames(const uint8_t* payload, uint32_t length) {
  const uint8_t* cursor = payload;
  uint64_t available = length;
  // The loop itself never moves cursor or available on; it relies on egressFrameNext for that and
  // ends when the decoder needs more bytes or the stream is broken. An end frame does not stop it.
  while (!_stream.broken) {
    const uint8_t* data = nullptr;
    uint64_t dataLength = 0;
    uint32_t acknowledged = 0;
    switch (egressFrameNext(_stream.decoder, cursor, available, data, dataLength, acknowledged)) {
      case egressNeedMore:
        return;
      case egressData:
        if (!matchesPattern(_stream.received, data, dataLength)) _stream.broken = true;
        _stream.received += dataLength;
        _stream.unacknowledged += dataLength;
        if (_stream.unacknowledged > kEgressWindow) _stream.broken = true;
        break;
      case egressAck:
        _stream.acknowledgedByHost += acknowledged;
        if (_stream.acknowledgedByHost > _stream.framedSent) _stream.broken = true;
        break;
      case egressEnd:
        _stream.hostEndFrame = true;
        break;
      default:
        _stream.broken = true;
        break;
    }
  }
}

// Collects what the device has finished on both queues. Transmit comes first, so that slots it
// frees can serve the credit updates that handle may send while the receive queue is worked
// through.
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
      // The length reported by the device covers header and payload, so 1044 must go with a header
      // that says 1000. A packet that does not add up is dropped, but its buffer is still posted
      // again below.
      if (payloadLength == length - kHeaderBytes && payloadLength <= kReceivePayload) {
        handle(_frontEnd.guest(at), _frontEnd.guest(at + 64), payloadLength);
      }
    }
    // The slot's descriptors never change after the constructor, so offering the buffer again
    // takes only a ring entry. The entries become visible together in the publish after the loop.
    put<uint16_t>(available + 4 + 2 * (_available[0] % kQueueSize), 2 * slot);
    ++_available[0];
  }
  publish(0);
}

// Starts a stream from the guest and waits for the host's answer, a reset counting as refusal. A
// round ends at any wake-up, such as the return of the request's own slot, so ten rounds may take
// much less than ten seconds.
bool LeanVsockDriver::connect(uint32_t guestPort, uint32_t hostPort, StreamFormat format) {
  _stream = Stream{};
  _quietWaits = 0;
  _stream.guestPort = guestPort;
  _stream.hostPort = hostPort;
  _stream.framed = format == StreamFormat::framed;
  _stream.requested = true;
  if (!sendControl(kOpRequest, 0)) return false;
  for (int waited = 0; waited < 10 && !_stream.answered && !_stream.ended; ++waited) {
    waitForCalls();
    takeUsed();
  }
  return _stream.answered;
}

// Waits for the host to open a stream to guestPort; handle notes the request and the host's port,
// and only then can the response be addressed.
bool LeanVsockDriver::accept(uint32_t guestPort) {
  _stream = Stream{};
  _quietWaits = 0;
  _stream.guestPort = guestPort;
  for (int waited = 0; waited < 15 && !_stream.requested; ++waited) {
    waitForCalls();
    takeUsed();
  }
  return _stream.requested && sendControl(kOpResponse, 0);
}

// Sends total bytes as plain packets, then shuts down both directions without waiting for the
// host's reset. packetSize must lie between 1 and SendBuffers::kSize, because a packet is read
// from a single buffer.
bool LeanVsockDriver::send(uint64_t total, uint32_t packetSize) {
  uint8_t* table = _frontEnd.guest(_frontEnd.descriptorTable(1));
  uint8_t* available = _frontEnd.guest(_frontEnd.availableRing(1));
  uint64_t packet = 0;
  for (uint64_t sent = 0; sent < total && !_stream.hostReceivesNoMore;) {
    takeUsed();
    bool posted = false;
    for (;;) {
      uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(packetSize, total - sent));
      // The slot follows from the packet number, not from what is free, since the payload buffer
      // belongs to the slot and must hold this packet's contents. If that slot is busy, sending
      // waits even when others are free.
      uint16_t slot = packet % SendBuffers::kCount;
      uint32_t credit = _stream.peerBuffer - (_stream.sentCount - _stream.peerForwarded);
      if (sent == total || _transmitBusy[slot] || credit < length) break;
      uint64_t header = kHeaderArea + 64 * slot;
      fillHeader(_frontEnd.guest(header), kOpData, length, 0);
      writeDescriptor(table, 2 * slot, header, kHeaderBytes, kNext, 2 * slot + 1);
      writeDescriptor(table, 2 * slot + 1, kPayloadArea + uint64_t{slot} * SendBuffers::kSize, length, 0, 0);
      put<uint16_t>(available + 4 + 2 * (_available[1] % kQueueSize), 2 * slot);
      ++_available[1];
      _transmitBusy[slot] = true;
      _stream.sentCount += length;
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
  return !_stream.hostReceivesNoMore && sendControl(kOpShutdown, kShutdownReceive | kShutdownSend);
}

// Succeeds once total bytes have come and all matched; an end or a mismatch before that gives
// false.
bool LeanVsockDriver::receive(uint64_t total) {
  while (_stream.received < total && !_stream.ended && !_stream.broken) {
    waitForCalls();
    takeUsed();
  }
  return _stream.received >= total && !_stream.broken;
}

void LeanVsockDriver::reset() { sendControl(kOpReset, 0); }

}  // namespace movik::bench

namespace movik::bench {

// What the host can still take: its buffer less the bytes sent but not yet forwarded. With a
// buffer of 262144, 300000 sent and 100000 forwarded, 62144 remain.
uint32_t LeanVsockDriver::credit() const {
  return _stream.peerBuffer - (_stream.sentCount - _stream.peerForwarded);
}

// The second limit, on top of credit: payload sent in frames and not yet acknowledged by the host.
// At or past the window it gives 0 rather than wrapping round.
uint64_t LeanVsockDriver::windowRoom() const {
  uint64_t outstanding = _stream.framedSent - _stream.acknowledgedByHost;
  return outstanding >= kEgressWindow ? 0 : kEgressWindow - outstanding;
}

// Searches in a circle from where the last search stopped and returns -1 if all slots are busy.
// The slot is not reserved until postData marks it, so the two belong together with no other
// sending in between.
int LeanVsockDriver::freeSlot() {
  for (uint16_t tried = 0; tried < kSlots; ++tried) {
    uint16_t slot = _nextSlot;
    _nextSlot = static_cast<uint16_t>((_nextSlot + 1) % kSlots);
    if (!_transmitBusy[slot]) return slot;
  }
  return -1;
}

// Queues a data packet whose payload lies anywhere in guest memory, here the frame ring or a
// slot's own frame header. It checks neither credit nor slot, and the caller must publish.
void LeanVsockDriver::postData(uint16_t slot, uint64_t address, uint32_t length) {
  uint8_t* table = _frontEnd.guest(_frontEnd.descriptorTable(1));
  uint64_t header = kHeaderArea + 64 * slot;
  fillHeader(_frontEnd.guest(header), kOpData, length, 0);
  writeDescriptor(table, 2 * slot, header, kHeaderBytes, kNext, 2 * slot + 1);
  writeDescriptor(table, 2 * slot + 1, address, length, 0, 0);
  put<uint16_t>(_frontEnd.guest(_frontEnd.availableRing(1)) + 4 + 2 * (_available[1] % kQueueSize), slot * 2);
  ++_available[1];
  _transmitBusy[slot] = true;
  _stream.sentCount += length;
}

// Here length is measured against credit and payload against the window, so a frame header alone
// asks for 4 and 0. The result is a free slot, or -1 if the host takes no more, the stream is
// broken or the device is stuck.
int LeanVsockDriver::waitForRoom(uint32_t length, uint64_t payload) {
  for (;;) {
    takeUsed();
    if (_stream.hostReceivesNoMore || _stream.broken) return -1;
    if (credit() >= length && windowRoom() >= payload) {
      int slot = freeSlot();
      if (slot >= 0) return slot;
    }
    if (stalled()) return -1;
    waitForCalls();
  }
}

bool LeanVsockDriver::sendFrameHeader(uint32_t value) {
  int slot = waitForRoom(kFrameHeader, 0);
  if (slot < 0) return false;
  uint64_t at = kHeaderArea + 64 * static_cast<uint64_t>(slot) + kFrameHeaderAt;
  egressFramePutHeader(_frontEnd.guest(at), value);
  postData(static_cast<uint16_t>(slot), at, kFrameHeader);
  publish(1);
  return true;
}

// As a guest's program that acknowledges what it has read once half the
// window has come: the host never waits for room while the guest keeps up.
bool LeanVsockDriver::acknowledge() {
  if (!_stream.framed || _stream.unacknowledged < kEgressWindow / 2) return true;
  uint32_t count = static_cast<uint32_t>(_stream.unacknowledged);
  // Cleared before sending, because waitForRoom may take in more data meanwhile and add it to this
  // count; clearing it afterwards would lose those bytes and they would never be acknowledged.
  _stream.unacknowledged = 0;
  return sendFrameHeader(egressAckHeader(count));
}

// Sends whole frames straight from the frame ring, then a shorter one for the remainder. If P is
// the full payload, a total of 3 * P + 10 gives a run of 3 * (P + 4) bytes and a rest of 10. True
// means that all was handed to the device, not that the host has read it.
bool LeanVsockDriver::sendFrames(uint64_t total) {
  uint64_t whole = total / kEgressMaxPayload;
  uint32_t rest = static_cast<uint32_t>(total % kEgressMaxPayload);
  uint64_t run = whole * kFrameSpan;
  for (uint64_t at = 0; at < run;) {
    takeUsed();
    if (_stream.hostReceivesNoMore || _stream.broken || !acknowledge()) return false;
    bool posted = false;
    while (at < run) {
      uint64_t ringAt = at % kFrameRing;
      // A packet ends at the device's limit, at the end of the ring, since its payload is one
      // contiguous piece, or at the end of the run.
      uint32_t length = static_cast<uint32_t>(std::min<uint64_t>({kLargestPacket, kFrameRing - ringAt, run - at}));
      // The run position serves as well as the ring position here: the ring is a whole number of
      // frames long, so both lie at the same place within a frame.
      uint64_t payload = length - headerBytesIn(at, length);
      if (credit() < length || windowRoom() < payload) break;
      int slot = freeSlot();
      if (slot < 0) break;
      postData(static_cast<uint16_t>(slot), kFrameArea + ringAt, length);
      // Counted before the batch is published, so that the host cannot acknowledge bytes not yet
      // in framedSent, which takeFrames would treat as an error.
      _stream.framedSent += payload;
      at += length;
      posted = true;
    }
    if (posted) {
      publish(1);
    } else {
      if (stalled()) return false;
      waitForCalls();
    }
  }
  // A header of zero is what endFrames sends, so an exact multiple must not add one here.
  if (rest == 0) return true;
  // The short last frame: its own header, then the start of its buffer.
  if (!sendFrameHeader(rest)) return false;
  int slot = waitForRoom(rest, rest);
  if (slot < 0) return false;
  // Skips the header stored in the ring, which announces a full frame; the header with the short
  // length has already gone out.
  postData(static_cast<uint16_t>(slot), kFrameArea + (whole % SendBuffers::kCount) * kFrameSpan + kFrameHeader, rest);
  _stream.framedSent += rest;
  publish(1);
  return true;
}

bool LeanVsockDriver::endFrames() { return sendFrameHeader(0); }

// Takes in framed data and acknowledges it along the way, so that the host's window opens again.
// An early end frame, an end of the stream or a stuck device stops it, and the result then depends
// on whether total was reached.
bool LeanVsockDriver::receiveFrames(uint64_t total) {
  while (_stream.received < total && !_stream.ended && !_stream.broken && !_stream.hostEndFrame) {
    waitForCalls();
    takeUsed();
    if (!acknowledge() || stalled()) break;
  }
  return _stream.received >= total && !_stream.broken;
}

// Data that still arrives before the end frame is checked and acknowledged as usual. A stream that
// ends without that frame gives false.
bool LeanVsockDriver::awaitHostEnd() {
  while (!_stream.hostEndFrame && !_stream.ended && !_stream.broken) {
    waitForCalls();
    takeUsed();
    if (!acknowledge() || stalled()) break;
  }
  return _stream.hostEndFrame && !_stream.broken;
}

// Unlike send, this waits for the host's reset after the shutdown, so true means that the host has
// let go of the stream as well.
bool LeanVsockDriver::close() {
  if (!sendControl(kOpShutdown, kShutdownReceive | kShutdownSend)) return false;
  while (!_stream.resetSeen && !stalled()) {
    waitForCalls();
    takeUsed();
  }
  return _stream.resetSeen;
}

}  // namespace movik::bench
