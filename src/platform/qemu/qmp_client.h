// The emulator's monitor (QMP) over a connected stream socket that nobody
// else can reach. Runs entirely on one work queue: replies and events are
// delivered there, in the order the emulator sent them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/queues.h"
#include "platform/unique_fd.h"

namespace movik {

class QmpClient {
 public:
  using Json = nlohmann::json;
  // The whole reply: it holds "return" on success, "error" otherwise.
  using ReplyHandler = std::function<void(const Json& reply)>;

  // The handlers are called on the queue: onGreeting once, when the
  // emulator's greeting arrives; onEvent for each asynchronous event.
  QmpClient(WorkQueue& queue, UniqueFd socket, std::function<void()> onGreeting,
            std::function<void(const Json& event)> onEvent);
  ~QmpClient();
  QmpClient(const QmpClient&) = delete;
  QmpClient& operator=(const QmpClient&) = delete;

  void resume();

  // Sends the command; the handler gets its reply, unless the emulator ends
  // first. On the queue only.
  void execute(const std::string& command, ReplyHandler handler);

  // Takes in whatever the emulator has sent so far, without waiting: used
  // once it has ended, so that its last events are seen.
  void readAvailable();

 private:
  void take(const char* bytes, size_t length);
  void handleLine(const std::string& line);

  std::unique_ptr<EventSource> _source;
  UniqueFd _socket;
  std::function<void()> _onGreeting;
  std::function<void(const Json&)> _onEvent;
  std::string _pending;  // an unfinished line
  bool _overlong = false;
  bool _closed = false;
  uint64_t _nextId = 1;
  std::map<uint64_t, ReplyHandler> _waiting;
};

// The reply's error as a text: its "desc", else the reply itself.
std::string qmpErrorText(const nlohmann::json& reply);

}  // namespace movik
