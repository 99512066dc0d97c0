/*
 * A reader thread turns the host's bytes into counters, flags and kept data under _lock, and
 * callers send and wait on their own threads by that state. send() spends window room that the
 * host's acknowledgements, counted by the reader, give back, so a transfer larger than the window
 * moves only while the reader runs. _writeLock keeps frames from the two sides whole. The reader
 * ends by setting _streamEnded and waking all waiters.
 */
#include "support/frame_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "bridge/egress_frame.h"
#include "bridge/socket_io.h"

namespace movik::test {

FramePeer::FramePeer(UniqueFd socket, bool acknowledge, Sink sink)
    : _socket(std::move(socket)), _acknowledge(acknowledge), _sink(std::move(sink)) {
  // Started in the body, when the members the loop uses have been constructed.
  _reader = std::thread([this] { readLoop(); });
}

FramePeer::~FramePeer() {
  closeNow();
  _reader.join();
}

void FramePeer::readLoop() {
  // Kept across reads, since a frame may be split between two of them.
  EgressFrameDecoder decoder;
  std::vector<uint8_t> buffer(256 * 1024);
  for (;;) {
    ssize_t n = read(_socket.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const uint8_t* cursor = buffer.data();
    uint64_t available = static_cast<uint64_t>(n);
    uint64_t data = 0;
    bool stop = false;
    while (!stop) {
      const uint8_t* payload = nullptr;
      uint64_t length = 0;
      uint32_t ack = 0;
      int result = egressFrameNext(decoder, cursor, available, payload, length, ack);
      if (result == egressNeedMore) break;
      if (result == egressData) {
        data += length;
        // Called without _lock, so a sink may use the getters, and before the counting below, so
        // once waitForReceived() returns true the sink has had those bytes.
        if (_sink) _sink(payload, length);
      }
      std::lock_guard<std::mutex> held(_lock);
      if (result == egressData) {
        _receivedCount += length;
        if (!_sink) _received.append(reinterpret_cast<const char*>(payload), length);
        _dataArrived.notify_all();
      } else if (result == egressAck) {
        _ackedByHost += ack;
        _acks.push_back(ack);
        _ackArrived.notify_all();
      } else if (result == egressEnd) {
        _hostEnded = true;
        _ended.notify_all();
      } else {
        _broken = true;
        stop = true;
      }
    }
    if (stop) break;
    // One acknowledgement covers the whole read: pieces of 1000 and 500 bytes give a single count
    // of 1500.
    if (_acknowledge && data > 0) sendAck(static_cast<uint32_t>(data));
  }
  std::lock_guard<std::mutex> held(_lock);
  _streamEnded = true;
  _dataArrived.notify_all();
  _ackArrived.notify_all();
  _ended.notify_all();
}

bool FramePeer::send(const void* data, uint64_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    uint64_t piece;
    {
      std::unique_lock<std::mutex> held(_lock);
      if (!waitQuietly(held, _ackArrived, [this] { return _streamEnded || _sent - _ackedByHost < kEgressWindow; },
                       "send")) {
        return false;
      }
      if (_streamEnded) return false;
      // Room is claimed under _lock before the write, so two senders cannot spend the same part of
      // the window. With 100 bytes to send and room for 10, the piece is 10. It is at least 1
      // here, as a header of zeros is the end frame.
      piece = std::min<uint64_t>({length, kEgressMaxPayload, kEgressWindow - (_sent - _ackedByHost)});
      _sent += piece;
    }
    uint8_t header[4];
    egressFramePutHeader(header, static_cast<uint32_t>(piece));
    std::lock_guard<std::mutex> held(_writeLock);
    if (!writeAllTwo(_socket.get(), header, 4, bytes, piece)) return false;
    bytes += piece;
    length -= piece;
  }
  return true;
}

bool FramePeer::sendEnd() {
  uint8_t header[4] = {0, 0, 0, 0};
  std::lock_guard<std::mutex> held(_writeLock);
  return writeAll(_socket.get(), header, 4);
}

bool FramePeer::sendAck(uint32_t count) {
  uint8_t header[4];
  egressFramePutHeader(header, egressAckHeader(count));
  std::lock_guard<std::mutex> held(_writeLock);
  return writeAll(_socket.get(), header, 4);
}

bool FramePeer::sendRaw(const std::string& bytes) {
  std::lock_guard<std::mutex> held(_writeLock);
  return writeAll(_socket.get(), bytes.data(), bytes.size());
}

void FramePeer::shutdownWrite() { shutdown(_socket.get(), SHUT_WR); }

void FramePeer::closeNow() {
  // A shutdown wakes the reader; the descriptor itself stays until the
  // reader is joined, so that no read ever sees a reused number.
  shutdown(_socket.get(), SHUT_RDWR);
}

// The caller holds _lock. The terms only grow, so an equal sum means nothing was counted in
// between; the number of acknowledgements is included so that one with a count of 0 still shows.
uint64_t FramePeer::progress() const {
  return _receivedCount + _ackedByHost + _acks.size() + (_hostEnded ? 1 : 0) + (_streamEnded ? 1 : 0);
}

template <typename Done>
bool FramePeer::waitQuietly(std::unique_lock<std::mutex>& held, std::condition_variable& wake, Done done,
                            const char* what) {
  for (;;) {
    // The limit starts again when the sum has moved. Arrivals of another kind do not wake this
    // wait and are noticed when the limit runs out: a wait for the end, with data at 1 s and then
    // silence, gives up at about 60 s.
    uint64_t seen = progress();
    if (wake.wait_for(held, kQuietLimit, [&] { return done() || progress() != seen; })) {
      if (done()) return true;
      continue;
    }
    std::fprintf(stderr, "FramePeer: %s: nothing came from the host for %lld s\n", what,
                 static_cast<long long>(kQuietLimit.count()));
    return false;
  }
}

bool FramePeer::waitForHostEnd() {
  std::unique_lock<std::mutex> held(_lock);
  // True also when the stream ended without an end frame; hostEnded() tells the two apart.
  return waitQuietly(held, _ended, [this] { return _hostEnded || _streamEnded; }, "waitForHostEnd");
}

bool FramePeer::waitForAcked(uint64_t count) {
  std::unique_lock<std::mutex> held(_lock);
  // The result is dropped because the stream's end also satisfies the wait; the count alone
  // decides.
  waitQuietly(held, _ackArrived, [&] { return _ackedByHost >= count || _streamEnded; }, "waitForAcked");
  return _ackedByHost >= count;
}

bool FramePeer::waitForReceived(uint64_t count) {
  std::unique_lock<std::mutex> held(_lock);
  waitQuietly(held, _dataArrived, [&] { return _receivedCount >= count || _streamEnded; }, "waitForReceived");
  return _receivedCount >= count;
}

std::string FramePeer::received() {
  std::lock_guard<std::mutex> held(_lock);
  return _received;
}

uint64_t FramePeer::receivedCount() {
  std::lock_guard<std::mutex> held(_lock);
  return _receivedCount;
}

uint64_t FramePeer::ackedByHost() {
  std::lock_guard<std::mutex> held(_lock);
  return _ackedByHost;
}

std::vector<uint32_t> FramePeer::acks() {
  std::lock_guard<std::mutex> held(_lock);
  return _acks;
}

bool FramePeer::hostEnded() {
  std::lock_guard<std::mutex> held(_lock);
  return _hostEnded;
}

bool FramePeer::streamEnded() {
  std::lock_guard<std::mutex> held(_lock);
  return _streamEnded;
}

bool FramePeer::broken() {
  std::lock_guard<std::mutex> held(_lock);
  return _broken;
}

}  // namespace movik::test
