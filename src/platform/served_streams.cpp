/*
 * Maps each kept stream's number to its listener's weakly held hooks, under a lock. An accepted
 * ask adds the entry; the tell calls copy or take it under the lock, then post the hook call to
 * the queue. A listener gone by then is skipped.
 */
#include "platform/served_streams.h"

#include <utility>

namespace movik {

std::optional<std::string> ServedStreams::ask(const SocketListener& listener, uint64_t stream) {
  std::shared_ptr<ServedStreamHooks> hooks = listener.servedHooks().lock();
  if (!hooks) return std::nullopt;
  std::optional<std::string> path = hooks->shouldAcceptNewStream(stream);
  if (path) {
    std::lock_guard<std::mutex> held(_lock);
    _streams[stream] = hooks;
  }
  return path;
}

void ServedStreams::tellUnreachable(WorkQueue& queue, uint64_t stream, const std::string& why) {
  std::weak_ptr<ServedStreamHooks> hooks;
  {
    std::lock_guard<std::mutex> held(_lock);
    auto found = _streams.find(stream);
    if (found == _streams.end()) return;
    // Copied, not moved: tellEnded still needs the entry to deliver streamEnded.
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
    hooks = std::move(found->second);
    // Lookup and erase share one lock, so a repeated call returns false and posts no second
    // streamEnded.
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
    // Takes every entry at once, so a later tellEnded for one of them returns false.
    left.swap(_streams);
  }
  for (auto& [stream, hooks] : left) {
    queue.post([hooks = std::move(hooks), stream = stream] {
      if (auto alive = hooks.lock()) alive->streamEnded(stream);
    });
  }
}

}  // namespace movik
