/*
 * Owns the streams by id, while the ports, the deadlines and the send queue refer to them by that
 * id alone. Ids count upward, so an id left behind by a removed stream finds nothing rather than a
 * newer stream. Removal clears the deadline and the ports but leaves the send queue as it is.
 */
#include "platform/vsock/stream_table.h"

namespace movik {
namespace {

// The host ports the device picks for its own connects: far above any port
// a listener serves.
constexpr uint32_t kFirstHostPort = 1u << 20;

}  // namespace

VsockStream& StreamTable::add(StreamKey key, StreamPhase phase) {
  auto owned = std::make_unique<VsockStream>(_nextId++, &_spareRings);
  VsockStream& stream = *owned;
  stream.key = key;
  stream.phase = phase;
  // Takes the ports over from a stream that still held them; that one stays reachable by id.
  _byKey[key] = stream.id;
  _streams[stream.id] = std::move(owned);
  return stream;
}

VsockStream* StreamTable::find(uint64_t id) {
  auto found = _streams.find(id);
  return found == _streams.end() ? nullptr : found->second.get();
}

VsockStream* StreamTable::byKey(StreamKey key) {
  auto found = _byKey.find(key);
  return found == _byKey.end() ? nullptr : find(found->second);
}

bool StreamTable::answersTo(StreamKey key, uint64_t id) const {
  auto found = _byKey.find(key);
  return found != _byKey.end() && found->second == id;
}

void StreamTable::letGoOfKey(VsockStream& stream) {
  auto found = _byKey.find(stream.key);
  // The id is compared so that an older stream cannot erase the entry of a newer one on the same
  // ports.
  if (found != _byKey.end() && found->second == stream.id) _byKey.erase(found);
}

void StreamTable::remove(VsockStream& stream) {
  setDeadline(stream, 0);
  letGoOfKey(stream);
  _streams.erase(stream.id);
}

std::vector<uint64_t> StreamTable::ids() const {
  std::vector<uint64_t> ids;
  ids.reserve(_streams.size());
  for (const auto& [id, stream] : _streams) ids.push_back(id);
  return ids;
}

bool StreamTable::anyDraining() const {
  for (const auto& [id, stream] : _streams) {
    if (stream->phase == StreamPhase::draining) return true;
  }
  return false;
}

void StreamTable::setDeadline(VsockStream& stream, uint64_t at) {
  // The set's entries are pairs of time and id, so the old pair must go before the field changes.
  // Zero means no time limit.
  if (stream.deadline) _deadlines.erase({stream.deadline, stream.id});
  stream.deadline = at;
  if (at) _deadlines.insert({at, stream.id});
}

std::optional<uint64_t> StreamTable::nextDeadline() const {
  if (_deadlines.empty()) return std::nullopt;
  return _deadlines.begin()->first;
}

VsockStream* StreamTable::takeExpired(uint64_t nowNs) {
  // With {500, 7} and {600, 2} at time 550, the first call gives stream 7 and the next gives null.
  while (!_deadlines.empty() && _deadlines.begin()->first <= nowNs) {
    uint64_t id = _deadlines.begin()->second;
    _deadlines.erase(_deadlines.begin());
    VsockStream* stream = find(id);
    if (!stream) continue;
    stream->deadline = 0;
    return stream;
  }
  return nullptr;
}

uint32_t StreamTable::freeHostPort(uint32_t guestPort) {
  for (;;) {
    // The counter starts at 0, so the first port is 1048576; after 4294967294 it begins there
    // again.
    if (_nextHostPort < kFirstHostPort || _nextHostPort == UINT32_MAX) _nextHostPort = kFirstHostPort;
    uint32_t port = _nextHostPort++;
    if (!_byKey.count(StreamKey{port, guestPort})) return port;
  }
}

void StreamTable::queueToSend(VsockStream& stream) {
  if (stream.queued) return;
  stream.queued = true;
  _sendQueue.push_back(stream.id);
}

// The queue must not be empty. The stream's queued flag stays set, and until it is cleared
// queueToSend() passes the stream over.
uint64_t StreamTable::takeFirstToSend() {
  uint64_t id = _sendQueue.front();
  _sendQueue.pop_front();
  return id;
}

}  // namespace movik
