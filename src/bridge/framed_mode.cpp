// Framed mode: host bytes become data frames for the guest, the guest's data
// frames become plain bytes for the host, and each direction keeps to a
// window of 1 MiB. Guest data waits in the ring until the host has taken it,
// and only then is it acknowledged.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/reporting.h"
#include "bridge/bridge.h"
#include "bridge/egress_frame.h"
#include "bridge/socket_io.h"
#include "bridge/splice_pipe.h"

namespace movik {
namespace {

constexpr uint64_t kRingMask = kRingSize - 1;

// One rate-limited line for every egress connection of the process: a guest
// that keeps breaking the protocol must not flood standard error.
void egressViolation(const char* text) {
  static LineLimit limit;
  limitedDiagnose(limit, std::string("egress: ") + text + "; the connection is closed");
}

}  // namespace

void Bridge::sendToGuest() {
  keepPipeSignalsPending();
  // The payload of each data frame goes from the host socket to the guest
  // through a pipe; where the sockets do not allow it, through a buffer.
  SplicePipe pipe;
  bool spliced = pipe.open();
  bool movedAny = false;
  std::unique_ptr<uint8_t[]> buffer;
  for (;;) {
    if (!spliced && buffer == nullptr) {
      buffer.reset(new (std::nothrow) uint8_t[kBridgeReadSize]);
      if (buffer == nullptr) {
        abort();
        return;
      }
    }
    uint64_t room;
    {
      std::unique_lock<std::mutex> held(_lock);
      _windowChanged.wait(held, [this] { return _aborted || _sentToGuest - _ackedByGuest < kEgressWindow; });
      if (_aborted) return;
      room = kEgressWindow - (_sentToGuest - _ackedByGuest);
    }
    const uint64_t want = std::min(room, kBridgeReadSize);
    ssize_t n;
    if (spliced) {
      n = pipe.fill(_host, want);
      if (n < 0 && errno == EINVAL && !movedAny) {
        spliced = false;
        continue;
      }
      movedAny = true;
    } else {
      n = readWhenReady(_host, buffer.get(), want);
    }
    if (n < 0) {
      abort();
      return;
    }
    bool aborted;
    {
      // Bytes read after an abort are not sent; the end and the count are
      // noted in the same hold of the lock as that check.
      std::lock_guard<std::mutex> held(_lock);
      aborted = _aborted;
      if (!aborted && n == 0) _endSentToGuest = true;
      if (!aborted) _sentToGuest += static_cast<uint64_t>(n);
    }
    if (aborted) {
      abort();
      return;
    }
    if (n == 0) {
      if (!writeGuestFrame(0, nullptr, 0)) abort();
      return;
    }
    bool sent = spliced ? writeGuestFrameFromPipe(static_cast<uint32_t>(n), pipe)
                        : writeGuestFrame(static_cast<uint32_t>(n), buffer.get(), static_cast<uint64_t>(n));
    if (!sent) {
      abort();
      return;
    }
  }
}

bool Bridge::takeGuestItem(int result, const uint8_t* payload, uint64_t length, uint32_t ackCount,
                           const char*& violation) {
  switch (result) {
    case egressBroken:
      violation = "the guest sent a broken frame";
      return false;
    case egressAck:
      if (ackCount > _sentToGuest - _ackedByGuest) {
        violation = "the guest acknowledged more than the host sent";
        return false;
      }
      _ackedByGuest += ackCount;
      _windowChanged.notify_all();
      return true;
    case egressEnd:
      _guestEnded = true;
      _queueChanged.notify_all();
      return true;
    default: {
      _fromGuest += length;
      if (_fromGuest - _ackedToGuest > kEgressWindow) {
        violation = "the guest passed the window";
        return false;
      }
      uint64_t at = (_ringHead + _ringLength) & kRingMask;
      uint64_t first = std::min(length, kRingSize - at);
      std::memcpy(_ring.get() + at, payload, first);
      if (first < length) std::memcpy(_ring.get(), payload + first, length - first);
      _ringLength += length;
      _queueChanged.notify_all();
      return true;
    }
  }
}

bool Bridge::guestEndIsClean(const EgressFrameDecoder& decoder) {
  std::lock_guard<std::mutex> held(_lock);
  return decoder.ended && _endSentToGuest && !egressFrameInside(decoder);
}

void Bridge::readGuestFrames() {
  EgressFrameDecoder decoder;
  uint8_t buffer[kBridgeReadSize];
  for (;;) {
    ssize_t n = readWhenReady(_guest, buffer, sizeof buffer);
    if (n <= 0) {
      // A read error counts as the end of the guest's stream.
      if (guestEndIsClean(decoder)) {
        std::lock_guard<std::mutex> held(_lock);
        _guestEnded = true;
        _queueChanged.notify_all();
        return;
      }
      if (!isAborted() && !decoder.ended) {
        egressViolation(egressFrameInside(decoder) ? "the guest's data ended inside a frame"
                                                   : "the guest's data ended before the end frame");
      }
      abort();
      return;
    }
    const uint8_t* cursor = buffer;
    uint64_t available = static_cast<uint64_t>(n);
    const char* violation = nullptr;
    for (;;) {
      const uint8_t* payload = nullptr;
      uint64_t length = 0;
      uint32_t ackCount = 0;
      int result = egressFrameNext(decoder, cursor, available, payload, length, ackCount);
      if (result == egressNeedMore) break;
      std::lock_guard<std::mutex> held(_lock);
      if (!takeGuestItem(result, payload, length, ackCount, violation)) break;
    }
    if (violation != nullptr) {
      egressViolation(violation);
      abort();
      return;
    }
  }
}

void Bridge::writeHostFromRing() {
  for (;;) {
    uint64_t head;
    uint64_t n;
    {
      std::unique_lock<std::mutex> held(_lock);
      _queueChanged.wait(held, [this] { return _ringLength > 0 || _guestEnded || _aborted; });
      if (_aborted || _ringLength == 0) {
        bool aborted = _aborted;
        held.unlock();
        if (!aborted) shutdown(_host, SHUT_WR);
        return;
      }
      head = _ringHead;
      n = std::min(_ringLength, kRingSize - _ringHead);
    }
    if (!writeAll(_host, _ring.get() + head, n)) {
      abort();
      return;
    }
    {
      std::lock_guard<std::mutex> held(_lock);
      _ringHead = (_ringHead + n) & kRingMask;
      _ringLength -= n;
      _ackedToGuest += n;
    }
    if (!writeGuestFrame(egressAckHeader(static_cast<uint32_t>(n)), nullptr, 0) && !guestMayHaveLeft()) {
      abort();
      return;
    }
  }
}

bool Bridge::guestMayHaveLeft() {
  // Once the host's end frame has gone out, a guest that has sent its own
  // may close at any time, possibly before this bridge has even read that
  // end frame. A lost acknowledgement then proves nothing: the guest reader
  // judges the end of the guest's stream, and aborts if it was not clean.
  // Until then, what is in the ring is the host's all the same.
  std::lock_guard<std::mutex> held(_lock);
  return _endSentToGuest;
}

}  // namespace movik
