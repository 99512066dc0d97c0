// Raw mode: plain bytes both ways. Host to guest is a straight copy, spliced
// through a pipe where the sockets allow; guest to host goes through an
// in-memory queue, so that a host client that reads more slowly than the
// guest writes never stalls the guest beyond the queue's bounds. A full
// queue stops reading the guest on that connection only, until the client
// takes more; a client that takes nothing for long while its queue is full
// is cut off.
#include "bridge/raw_mode.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/reporting.h"
#include "bridge/bridge.h"
#include "bridge/socket_io.h"
#include "platform/unique_fd.h"

namespace movik {

bool queueHasRoom(uint64_t queuedBytes) {
  // Bridges test the process-wide sum side by side, each under its own
  // lock: it may pass its limit by one buffer per bridge, for a moment.
  return queuedBytes + kChunkSize <= kQueueLimit && gAllQueuedBytes.load() + kChunkSize <= kAllQueuesLimit;
}

namespace {

enum class Copied { ended, failed, unsupported };

// splice writes to a socket without MSG_NOSIGNAL: a guest that went away
// would raise SIGPIPE at this thread, where nothing may end the process.
void keepPipeSignalsPending() {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
}

// Moves the host's bytes into a pipe and from there to the guest: the pages
// change hands in the kernel, and neither copy passes through this process.
Copied spliceThroughPipe(int from, int to) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Copied::unsupported;
  UniqueFd out(ends[0]), in(ends[1]);
  bool movedAny = false;
  for (;;) {
    ssize_t n = ::splice(from, nullptr, in.get(), nullptr, kBridgeReadSize, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return Copied::ended;
    if (n < 0) return !movedAny && errno == EINVAL ? Copied::unsupported : Copied::failed;
    movedAny = true;
    for (auto left = static_cast<size_t>(n); left > 0;) {
      ssize_t m = ::splice(out.get(), nullptr, to, nullptr, left, SPLICE_F_MOVE);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return Copied::failed;
      left -= static_cast<size_t>(m);
    }
  }
}

Copied copyThroughBuffer(int from, int to) {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kBridgeReadSize]);
  if (buffer == nullptr) return Copied::failed;
  for (;;) {
    ssize_t n = ::read(from, buffer.get(), kBridgeReadSize);
    if (n < 0 && errno == EINTR) continue;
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

// Enough for the guest reader to find a buffer ready while the host writer
// writes the one before, instead of asking the allocator each time.
constexpr size_t kSpareChunks = 2;

constexpr std::chrono::milliseconds kRoomPoll{100};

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

RawChunk Bridge::takeSpareChunk() {
  {
    std::lock_guard<std::mutex> held(_lock);
    if (!_spareChunks.empty()) {
      RawChunk chunk = std::move(_spareChunks.back());
      _spareChunks.pop_back();
      return chunk;
    }
  }
  return RawChunk{std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[kChunkSize]), 0};
}

bool Bridge::awaitQueueRoom(uint64_t& room) {
  std::unique_lock<std::mutex> held(_lock);
  uint64_t takenSeen = _chunksTaken;
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    if (_aborted) return false;
    if (queueHasRoom(_queuedBytes)) {
      room = kChunkSize;
      return true;
    }
    if (!_queue.empty() && _queue.back().length < kChunkSize) {
      room = kChunkSize - _queue.back().length;
      return true;
    }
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

bool Bridge::queueRead(RawChunk& next, uint64_t length) {
  std::lock_guard<std::mutex> held(_lock);
  uint64_t toTail = 0;
  if (!_queue.empty()) toTail = std::min(length, kChunkSize - _queue.back().length);
  if (toTail > 0) {
    RawChunk& tail = _queue.back();
    std::memcpy(tail.bytes.get() + tail.length, next.bytes.get(), toTail);
    tail.length += toTail;
  }
  _queueChanged.notify_one();
  if (toTail == length) return true;
  // The rest starts a buffer of its own. The room for it was there before
  // the read, or the host writer took the last buffer during the read.
  if (toTail > 0) std::memmove(next.bytes.get(), next.bytes.get() + toTail, length - toTail);
  next.length = length - toTail;
  _queue.push_back(std::move(next));
  _queuedBytes += kChunkSize;
  gAllQueuedBytes.fetch_add(kChunkSize);
  next = RawChunk{};
  return false;
}

void Bridge::readGuest() {
  RawChunk next = takeSpareChunk();
  for (;;) {
    if (next.bytes == nullptr) {
      // Out of memory for this connection: it ends as if the client failed.
      abort();
      return;
    }
    uint64_t room = 0;
    if (!awaitQueueRoom(room)) return;
    ssize_t n;
    do {
      n = read(_guest, next.bytes.get(), room);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      {
        std::lock_guard<std::mutex> held(_lock);
        _guestEnded = true;
        _queueChanged.notify_one();
      }
      if (n < 0) abort();
      return;
    }
    if (!queueRead(next, static_cast<uint64_t>(n))) next = takeSpareChunk();
  }
}

void Bridge::writeHost() {
  for (;;) {
    RawChunk chunk;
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
      _queuedBytes -= kChunkSize;
      gAllQueuedBytes.fetch_sub(kChunkSize);
      _chunksTaken += 1;
      _roomChanged.notify_one();
    }
    if (!writeAll(_host, chunk.bytes.get(), chunk.length)) {
      abort();
      return;
    }
    chunk.length = 0;
    std::lock_guard<std::mutex> held(_lock);
    if (_spareChunks.size() < kSpareChunks) _spareChunks.push_back(std::move(chunk));
  }
}

}  // namespace movik
