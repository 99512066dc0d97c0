// Raw mode: plain bytes both ways. Host to guest is a straight copy; guest to
// host goes through an in-memory queue, so that a host client that does not
// read never stalls the guest, bounded per bridge and for the whole process.
#include "bridge/raw_mode.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/reporting.h"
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

namespace {

// Enough for the guest reader to find a buffer ready while the host writer
// writes the one before; a queue of full-size chunks recycles its buffers
// instead of returning them to the allocator and asking again.
constexpr size_t kSpareChunks = 2;

}  // namespace

bool Bridge::queueChunk(std::vector<uint8_t>&& chunk, std::vector<uint8_t>& next) {
  std::lock_guard<std::mutex> held(_lock);
  uint64_t length = chunk.size();
  if (!queueAdmits(_queuedBytes, length)) return false;
  _queue.push_back(std::move(chunk));
  _queuedBytes += length;
  _queueChanged.notify_one();
  if (next.empty() && !_spareChunks.empty()) {
    next = std::move(_spareChunks.back());
    _spareChunks.pop_back();
  }
  return true;
}

void Bridge::keepSpare(std::vector<uint8_t>&& written) {
  if (written.size() != kBridgeReadSize) return;
  std::lock_guard<std::mutex> held(_lock);
  if (_spareChunks.size() < kSpareChunks) _spareChunks.push_back(std::move(written));
}

void Bridge::readGuest() {
  uint8_t buffer[kBridgeReadSize];
  std::vector<uint8_t> next;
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
    std::vector<uint8_t> chunk;
    if (n == static_cast<ssize_t>(kBridgeReadSize) && !next.empty()) {
      chunk = std::move(next);
      std::memcpy(chunk.data(), buffer, kBridgeReadSize);
    } else {
      chunk.assign(buffer, buffer + n);
    }
    if (!queueChunk(std::move(chunk), next)) {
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
    keepSpare(std::move(chunk));
  }
}

}  // namespace movik
