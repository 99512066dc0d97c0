// Raw mode: plain bytes both ways. Host to guest is a straight copy, spliced
// through a pipe where the sockets allow; guest to host goes through an
// in-memory queue, so that a host client that reads more slowly than the
// guest writes never stalls the guest beyond the queue's bounds. A full
// queue stops reading the guest on that connection only, until the client
// takes more; a client that takes nothing for long while its queue is full
// is cut off.
#include "bridge/raw_mode.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "base/reporting.h"
#include "bridge/bridge.h"
#include "bridge/memory_return.h"
#include "bridge/socket_io.h"
#include "bridge/splice_pipe.h"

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

namespace {

enum class Copied { ended, failed, unsupported };

// The host's bytes go to the guest through a pipe, without a copy here.
Copied spliceThroughPipe(int from, int to) {
  SplicePipe pipe;
  if (!pipe.open()) return Copied::unsupported;
  bool movedAny = false;
  for (;;) {
    ssize_t n = pipe.fill(from, kBridgeReadSize);
    if (n == 0) return Copied::ended;
    if (n < 0) return !movedAny && errno == EINVAL ? Copied::unsupported : Copied::failed;
    movedAny = true;
    if (!pipe.drainTo(to, static_cast<size_t>(n))) return Copied::failed;
  }
}

Copied copyThroughBuffer(int from, int to) {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kBridgeReadSize]);
  if (buffer == nullptr) return Copied::failed;
  for (;;) {
    ssize_t n = readWhenReady(from, buffer.get(), kBridgeReadSize);
    if (n == 0) return Copied::ended;
    if (n < 0 || !writeAll(to, buffer.get(), static_cast<uint64_t>(n))) return Copied::failed;
  }
}

// After the end of a client's stream: a client that only shut down its write
// side still reads, and keeps the bridge; one that closed for good leaves our
// end hung up both ways. So does this bridge's own end (its host writer
// done, or an abort), and an abort then changes nothing.
void awaitHangUp(int host) {
  pollfd waiting{host, 0, 0};
  while (::poll(&waiting, 1, -1) < 0 && errno == EINTR) {
  }
}

// Written buffers are kept for the guest reader while data flows, so that a
// stream asks the allocator for nothing (buffers given back and asked for
// again cost the process a page fault a page); they count against the
// queue's bounds like queued ones. Once the queue has stayed empty for a
// while, a couple stay.
constexpr size_t kIdleSpares = 2;
constexpr std::chrono::seconds kSpareLinger{1};

constexpr std::chrono::milliseconds kRoomPoll{100};

// Buffers written to the client in one system call: fewer, larger writes
// when the client is slower than the guest.
constexpr size_t kWriteBatch = 16;

RawChunk newChunk() { return RawChunk{std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[kChunkSize]), 0}; }

}  // namespace

void Bridge::copyFrom(int from, int to) {
  keepPipeSignalsPending();
  Copied result = spliceThroughPipe(from, to);
  if (result == Copied::unsupported) result = copyThroughBuffer(from, to);
  if (result == Copied::failed) {
    abort();
    return;
  }
  shutdown(to, SHUT_WR);
  awaitHangUp(from);
  abort();
}

bool Bridge::queueRead(RawChunk& next, uint64_t length) {
  std::unique_lock<std::mutex> held(_lock);
  uint64_t queued = 0;
  uint64_t takenSeen = _chunksTaken;
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    if (_aborted) return false;
    if (!_queue.empty()) {
      RawChunk& tail = _queue.back();
      uint64_t toTail = std::min(length - queued, kChunkSize - tail.length);
      std::memcpy(tail.bytes.get() + tail.length, next.bytes.get() + queued, toTail);
      tail.length += toTail;
      queued += toTail;
      if (toTail > 0) _queueChanged.notify_one();
    }
    if (queued == length) return true;
    // The rest starts a buffer of its own, in place of a kept one (counted
    // already, and the next read's) or within the bounds.
    const bool spare = !_spareChunks.empty();
    if (spare || queueAdmits(_queuedBytes, kChunkSize)) {
      if (queued > 0) std::memmove(next.bytes.get(), next.bytes.get() + queued, length - queued);
      next.length = length - queued;
      _queue.push_back(std::move(next));
      _queueChanged.notify_one();
      if (spare) {
        next = std::move(_spareChunks.back());
        _spareChunks.pop_back();
      } else {
        _queuedBytes += kChunkSize;
        next = RawChunk{};
      }
      return true;
    }
    // The queue is full: the guest is not read on this connection until the
    // client takes more.
    auto now = std::chrono::steady_clock::now();
    if (_chunksTaken != takenSeen) {
      takenSeen = _chunksTaken;
      since = now;
    }
    if (!_queue.empty() && now - since >= kIdleClientLimit) break;
    // Room that other bridges give back comes without a signal here.
    _roomChanged.wait_for(held, kRoomPoll);
  }
  held.unlock();
  diagnose("bridge: the host side does not read; the connection is closed");
  abort();
  return false;
}

// A client that keeps up gets the guest's bytes from the reader itself:
// passing them through the queue to the writer costs a thread's wake-up on
// every read, which is most of a small message's time.
int64_t Bridge::sendDirect(const uint8_t* bytes, uint64_t length) {
  {
    std::lock_guard<std::mutex> held(_lock);
    if (_aborted) return -1;
    if (!_queue.empty() || _hostWriteBusy) return 0;
    _hostWriteBusy = true;
  }
  ssize_t n;
  do {
    n = ::send(_host, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  bool failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK;
  {
    std::lock_guard<std::mutex> held(_lock);
    _hostWriteBusy = false;
  }
  if (failed) {
    abort();
    return -1;
  }
  return n > 0 ? n : 0;
}

void Bridge::readGuest() {
  RawChunk next = newChunk();
  for (;;) {
    if (next.bytes == nullptr) {
      // Out of memory for this connection: it ends as if the client failed.
      abort();
      return;
    }
    ssize_t n = readWhenReady(_guest, next.bytes.get(), kChunkSize);
    if (n <= 0) {
      {
        std::lock_guard<std::mutex> held(_lock);
        _guestEnded = true;
        _queueChanged.notify_one();
      }
      if (n < 0) abort();
      return;
    }
    int64_t sent = sendDirect(next.bytes.get(), static_cast<uint64_t>(n));
    if (sent < 0) return;
    if (sent == n) continue;
    if (sent > 0) std::memmove(next.bytes.get(), next.bytes.get() + sent, static_cast<size_t>(n - sent));
    if (!queueRead(next, static_cast<uint64_t>(n - sent))) return;
    if (next.bytes == nullptr) next = newChunk();
  }
}

void Bridge::writeHost() {
  std::vector<RawChunk> batch;
  batch.reserve(kWriteBatch);
  iovec parts[kWriteBatch];
  for (;;) {
    {
      std::unique_lock<std::mutex> held(_lock);
      auto hasWork = [this] { return !_queue.empty() || _guestEnded || _aborted; };
      while (!hasWork()) {
        if (_spareChunks.size() <= kIdleSpares) {
          _queueChanged.wait(held, hasWork);
          break;
        }
        // Kept buffers serve a stream that flows; one that has rested this
        // long gives them back.
        if (_queueChanged.wait_for(held, kSpareLinger, hasWork)) break;
        uint64_t freed = (_spareChunks.size() - kIdleSpares) * kChunkSize;
        _spareChunks.resize(kIdleSpares);
        _queuedBytes -= freed;
        gAllQueuedBytes.fetch_sub(freed);
        held.unlock();
        bridgeMemoryFreed(freed);
        held.lock();
      }
      if (_aborted || _queue.empty()) {
        bool aborted = _aborted;
        held.unlock();
        if (!aborted) shutdown(_host, SHUT_WR);
        return;
      }
      // Buffers count until written: the queue's bounds are the memory of
      // everything the client has not taken.
      while (!_queue.empty() && batch.size() < kWriteBatch) {
        batch.push_back(std::move(_queue.front()));
        _queue.pop_front();
      }
      _hostWriteBusy = true;
    }
    for (size_t i = 0; i < batch.size(); ++i) parts[i] = {batch[i].bytes.get(), batch[i].length};
    if (!writeAllParts(_host, parts, batch.size())) {
      abort();
      return;
    }
    std::lock_guard<std::mutex> held(_lock);
    _hostWriteBusy = false;
    _chunksTaken += batch.size();
    _roomChanged.notify_one();
    // Written buffers stay counted as kept ones.
    for (RawChunk& chunk : batch) {
      chunk.length = 0;
      _spareChunks.push_back(std::move(chunk));
    }
    batch.clear();
  }
}

}  // namespace movik
