// Raw mode: plain bytes both ways. Host to guest is a straight copy; guest to
// host goes through an in-memory queue, so that a host client that does not
// read never stalls the guest, bounded per bridge and for the whole process.
#include "bridge/raw_mode.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "app/reporting.h"
#include "bridge/bridge.h"
#include "bridge/socket_io.h"

namespace movik {

bool queueAdmits(uint64_t queuedBytes, uint64_t length) {
  if (queuedBytes + length > kQueueLimit) return false;
  // Only the atomic add's own result counts: other bridges add at once.
  if (gAllQueuedBytes.fetch_add(length) + length > kAllQueuesLimit) {
    gAllQueuedBytes.fetch_sub(length);
    return false;
  }
  return true;
}

void Bridge::copyFrom(int from, int to) {
  uint8_t buffer[kBridgeReadSize];
  for (;;) {
    ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      shutdown(to, SHUT_WR);
      return;
    }
    if (n < 0 || !writeAll(to, buffer, static_cast<uint64_t>(n))) {
      abort();
      return;
    }
  }
}

bool Bridge::queueChunk(std::vector<uint8_t>&& chunk) {
  std::lock_guard<std::mutex> held(_lock);
  uint64_t length = chunk.size();
  if (!queueAdmits(_queuedBytes, length)) return false;
  _queue.push_back(std::move(chunk));
  _queuedBytes += length;
  _queueChanged.notify_one();
  return true;
}

void Bridge::readGuest() {
  uint8_t buffer[kBridgeReadSize];
  for (;;) {
    ssize_t n = read(_guest, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      {
        std::lock_guard<std::mutex> held(_lock);
        _guestEnded = true;
        _queueChanged.notify_one();
      }
      if (n < 0) abort();
      return;
    }
    if (!queueChunk(std::vector<uint8_t>(buffer, buffer + n))) {
      diagnose("bridge: the host side does not read; the connection is closed");
      abort();
      return;
    }
  }
}

void Bridge::writeHost() {
  for (;;) {
    std::vector<uint8_t> chunk;
    {
      std::unique_lock<std::mutex> held(_lock);
      _queueChanged.wait(held, [this] { return !_queue.empty() || _guestEnded || _aborted; });
      if (_aborted || _queue.empty()) {
        bool aborted = _aborted;
        held.unlock();
        if (!aborted) shutdown(_host, SHUT_WR);
        return;
      }
      chunk = std::move(_queue.front());
      _queue.pop_front();
      _queuedBytes -= chunk.size();
      gAllQueuedBytes.fetch_sub(chunk.size());
    }
    if (!writeAll(_host, chunk.data(), chunk.size())) {
      abort();
      return;
    }
  }
}

}  // namespace movik
