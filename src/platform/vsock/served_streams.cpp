/*
 * Keeps a table of accepted streams, token to weakly held hooks, and turns what happens to them
 * into work posted on a queue. An accepting answer adds an entry, news of an unreachable service
 * only reads it, and an ending removes it. The lock guards just the table: hooks are called
 * outside it, and posted work skips a listener that has gone by then.
 */
#include "platform/vsock/served_streams.h"

#include <utility>

namespace movik {

bool ServedStreams::answer(const SocketListener& listener, uint64_t stream, uint64_t token, DeviceInbox& inbox,
                           WorkQueue& queue) {
  std::shared_ptr<ServedStreamHooks> hooks = listener.servedHooks().lock();
  std::optional<std::string> path = hooks ? hooks->shouldAcceptNewStream(token) : std::nullopt;
  if (path) {
    // Entered before the answer is posted, since the device's thread may report on the token as
    // soon as it has it.
    std::lock_guard<std::mutex> held(_lock);
    _streams[token] = hooks;
  }
  bool posted = inbox.post([stream, path, token](VsockTransport& transport, uint64_t nowNs) {
    if (path) {
      transport.decideFramed(stream, *path, token, nowNs);
    } else {
      transport.decide(stream, UniqueFd(), nowNs);
    }
  });
  // The device's thread has ended: so has the stream the listener kept.
  if (!posted && path) tellEnded(queue, token);
  return posted && path;
}

void ServedStreams::tellUnreachable(WorkQueue& queue, uint64_t stream, const std::string& why) {
  std::weak_ptr<ServedStreamHooks> hooks;
  {
    std::lock_guard<std::mutex> held(_lock);
    auto found = _streams.find(stream);
    if (found == _streams.end()) return;
    hooks = found->second;
  }
  queue.post([hooks = std::move(hooks), stream, why] {
    if (auto alive = hooks.lock()) alive->serviceUnreachable(stream, why);
  });
}

bool ServedStreams::tellEnded(WorkQueue& queue, uint64_t stream) {
  std::weak_ptr<ServedStreamHooks> hooks;
  {
    std::lock_guard<std::mutex> held(_lock);
    auto found = _streams.find(stream);
    if (found == _streams.end()) return false;
    // Lookup and removal share one hold of the lock, so a second ending of the same stream finds
    // nothing and returns false.
    hooks = std::move(found->second);
    _streams.erase(found);
  }
  queue.post([hooks = std::move(hooks), stream] {
    if (auto alive = hooks.lock()) alive->streamEnded(stream);
  });
  return true;
}

void ServedStreams::tellAllEnded(WorkQueue& queue) {
  std::map<uint64_t, std::weak_ptr<ServedStreamHooks>> left;
  {
    std::lock_guard<std::mutex> held(_lock);
    left.swap(_streams);
  }
  for (auto& [stream, hooks] : left) {
    queue.post([hooks = std::move(hooks), stream = stream] {
      if (auto alive = hooks.lock()) alive->streamEnded(stream);
    });
  }
}

}  // namespace movik
