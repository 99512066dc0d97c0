// The emulator's monitor (QMP) over a connected stream socket that nobody
// else can reach. Runs entirely on one work queue: replies and events are
// delivered there, in the order the emulator sent them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

  // Sends the command, whole, after any still waiting to go; the handler gets
  // its reply, unless the emulator ends first. On the queue only.
  void execute(const std::string& command, ReplyHandler handler);

  // Takes in whatever the emulator has sent so far, without waiting: used
  // once it has ended, so that its last events are seen.
  void readAvailable();

 private:
  // One turn's reads; what is left waits for a later turn.
  void readTurn();
  // Reads at most that many times; true when it stopped with more to read.
  bool readSome(int reads);
  void take(const char* bytes, size_t length);
  void handleLine(const std::string& line);
  void flush();

  WorkQueue& _queue;
  std::unique_ptr<EventSource> _source;
  UniqueFd _socket;
  std::function<void()> _onGreeting;
  std::function<void(const Json&)> _onEvent;
  std::string _pending;  // an unfinished line
  std::string _outgoing;  // commands not yet taken by the socket
  bool _flushSoon = false;
  bool _readSoon = false;  // a later turn's reads are queued
  std::shared_ptr<QmpClient*> _self;  // what a later flush finds, while this lives
  bool _overlong = false;
  bool _closed = false;
  uint64_t _nextId = 1;
  std::map<uint64_t, ReplyHandler> _waiting;
};

// The reply's error as a text: its "desc", else the reply itself.
std::string qmpErrorText(const nlohmann::json& reply);

// The emulator's messages are read by their members' types, never assumed:
// the member when it is there with that type, else none.
std::optional<std::string> textMember(const nlohmann::json& object, const char* key);
std::optional<bool> flagMember(const nlohmann::json& object, const char* key);
const nlohmann::json* objectMember(const nlohmann::json& object, const char* key);

// Says, paced, that the emulator's monitor sent something unexpected.
void diagnoseMonitor(const std::string& what);

}  // namespace movik
