// The device's streams by id and by ports, their time limits, the host
// ports the device picks for its own connects, and the queue of streams that
// owe the guest a packet. A stream the device ended may still drain toward
// its host end after it has let go of its ports.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "platform/vsock/stream_backlog.h"
#include "platform/vsock/vsock_stream.h"

namespace movik {

// Emptied backlog rings kept for the next backlog of any stream.
inline constexpr size_t kSpareBacklogRings = 2;

class StreamTable {
 public:
  StreamTable() = default;
  StreamTable(const StreamTable&) = delete;
  StreamTable& operator=(const StreamTable&) = delete;

  // A new stream answering to the ports.
  VsockStream& add(StreamKey key, StreamPhase phase);
  VsockStream* find(uint64_t id);
  // The stream that answers to the ports, if any.
  VsockStream* byKey(StreamKey key);
  // Whether the stream still answers to the ports.
  bool answersTo(StreamKey key, uint64_t id) const;
  // The stream no longer answers to its ports; a new one may take them.
  void letGoOfKey(VsockStream& stream);
  void remove(VsockStream& stream);

  size_t size() const { return _streams.size(); }
  std::vector<uint64_t> ids() const;
  bool anyDraining() const;

  void setDeadline(VsockStream& stream, uint64_t at);
  std::optional<uint64_t> nextDeadline() const;
  // The stream whose time limit passed first by nowNs, its limit cleared;
  // null when none.
  VsockStream* takeExpired(uint64_t nowNs);

  // A host port of the device's own that no stream to guestPort uses.
  uint32_t freeHostPort(uint32_t guestPort);

  // Queues the stream to send, once.
  void queueToSend(VsockStream& stream);
  size_t sendQueueLength() const { return _sendQueue.size(); }
  bool sendQueueEmpty() const { return _sendQueue.empty(); }
  // The id first in the queue, taken off it (the stream may be gone).
  uint64_t takeFirstToSend();

 private:
  // Declared before the streams, whose backlogs give their rings back to it.
  SpareRings _spareRings{kStreamBuffer, kSpareBacklogRings};
  std::unordered_map<uint64_t, std::unique_ptr<VsockStream>> _streams;
  std::map<StreamKey, uint64_t> _byKey;
  std::deque<uint64_t> _sendQueue;
  std::set<std::pair<uint64_t, uint64_t>> _deadlines;
  uint64_t _nextId = 1;
  uint32_t _nextHostPort = 0;
};

}  // namespace movik
