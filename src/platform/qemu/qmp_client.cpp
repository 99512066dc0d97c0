#include "platform/qemu/qmp_client.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "base/reporting.h"

namespace movik {
namespace {

// The emulator's replies are small; a line past this is dropped, not kept.
constexpr size_t kLongestLine = 1 << 20;
// How soon a socket that took only part of the commands is tried again.
constexpr std::chrono::milliseconds kFlushRetry{2};
// Reads of one turn of the queue: an emulator that writes without pause
// must not hold the queue from everything else the machine does.
constexpr int kReadsPerTurn = 16;

}  // namespace

QmpClient::QmpClient(WorkQueue& queue, UniqueFd socket, std::function<void()> onGreeting,
                     std::function<void(const Json& event)> onEvent)
    : _queue(queue),
      _socket(std::move(socket)),
      _onGreeting(std::move(onGreeting)),
      _onEvent(std::move(onEvent)),
      _self(std::make_shared<QmpClient*>(this)) {
  fcntl(_socket.get(), F_SETFL, fcntl(_socket.get(), F_GETFL) | O_NONBLOCK);
  _source = makeReadSource(queue, _socket.get(), [this] { readTurn(); });
}

QmpClient::~QmpClient() {
  if (_source) _source->cancel();
}

void QmpClient::resume() { _source->resume(); }

void QmpClient::execute(const std::string& command, ReplyHandler handler) {
  uint64_t id = _nextId++;
  _outgoing += Json{{"execute", command}, {"id", id}}.dump() + "\n";
  _waiting[id] = std::move(handler);
  flush();
}

// Writes what the socket takes; the rest goes on a later turn of the queue,
// so that a command is never cut short nor dropped.
void QmpClient::flush() {
  while (!_outgoing.empty()) {
    ssize_t n = send(_socket.get(), _outgoing.data(), _outgoing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The emulator is gone, which its exit will tell.
    if (n <= 0) {
      _outgoing.clear();
      return;
    }
    _outgoing.erase(0, static_cast<size_t>(n));
  }
  if (_outgoing.empty() || _flushSoon) return;
  _flushSoon = true;
  std::weak_ptr<QmpClient*> self = _self;
  _queue.after(kFlushRetry, [self] {
    std::shared_ptr<QmpClient*> alive = self.lock();
    if (!alive) return;
    (*alive)->_flushSoon = false;
    (*alive)->flush();
  });
}

void QmpClient::readAvailable() {
  // Once the emulator has ended, what is left is finite.
  while (readSome(kReadsPerTurn)) {
  }
}

void QmpClient::readTurn() {
  if (!readSome(kReadsPerTurn) || _readSoon) return;
  // More is waiting: it is read on a later turn, after whatever else queued.
  _readSoon = true;
  std::weak_ptr<QmpClient*> self = _self;
  _queue.post([self] {
    std::shared_ptr<QmpClient*> alive = self.lock();
    if (!alive) return;
    (*alive)->_readSoon = false;
    (*alive)->readTurn();
  });
}

bool QmpClient::readSome(int reads) {
  if (_closed) return false;
  char buffer[16384];
  for (int done = 0; done < reads;) {
    ssize_t n = recv(_socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      ++done;
      take(buffer, static_cast<size_t>(n));
      if (_closed) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    // The end, or an error: nothing more comes.
    _closed = true;
    _source->cancel();
    return false;
  }
  return true;
}

void QmpClient::take(const char* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] == '\n') {
      if (!_overlong) handleLine(_pending);
      _pending.clear();
      _overlong = false;
    } else if (_pending.size() < kLongestLine) {
      _pending.push_back(bytes[i]);
    } else {
      _overlong = true;
    }
  }
}

void QmpClient::handleLine(const std::string& line) {
  Json message = Json::parse(line, nullptr, false);
  if (!message.is_object()) return diagnoseMonitor("a line that is not a JSON object");
  if (message.contains("QMP")) {
    if (_onGreeting) _onGreeting();
    return;
  }
  if (message.contains("event")) {
    if (!textMember(message, "event")) return diagnoseMonitor("an event without a name");
    if (_onEvent) _onEvent(message);
    return;
  }
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_unsigned()) return diagnoseMonitor("a reply to no command");
  auto found = _waiting.find(id->get<uint64_t>());
  if (found == _waiting.end()) return diagnoseMonitor("a reply to no command");
  ReplyHandler handler = std::move(found->second);
  _waiting.erase(found);
  handler(message);
}

std::string qmpErrorText(const nlohmann::json& reply) {
  if (const Json* error = objectMember(reply, "error")) {
    if (std::optional<std::string> desc = textMember(*error, "desc")) return *desc;
  }
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> textMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<bool> flagMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

const nlohmann::json* objectMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  if (found == object.end() || !found->is_object()) return nullptr;
  return &*found;
}

void diagnoseMonitor(const std::string& what) {
  static LineLimit limit;
  limitedDiagnose(limit, "emulator: the monitor sent " + what);
}

}  // namespace movik
