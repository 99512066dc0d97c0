#include "platform/qemu/qmp_client.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace movik {
namespace {

// The emulator's replies are small; a line past this is dropped, not kept.
constexpr size_t kLongestLine = 1 << 20;

}  // namespace

QmpClient::QmpClient(WorkQueue& queue, UniqueFd socket, std::function<void()> onGreeting,
                     std::function<void(const Json& event)> onEvent)
    : _socket(std::move(socket)), _onGreeting(std::move(onGreeting)), _onEvent(std::move(onEvent)) {
  fcntl(_socket.get(), F_SETFL, fcntl(_socket.get(), F_GETFL) | O_NONBLOCK);
  _source = makeReadSource(queue, _socket.get(), [this] { readAvailable(); });
}

QmpClient::~QmpClient() {
  if (_source) _source->cancel();
}

void QmpClient::resume() { _source->resume(); }

void QmpClient::execute(const std::string& command, ReplyHandler handler) {
  uint64_t id = _nextId++;
  std::string line = Json{{"execute", command}, {"id", id}}.dump() + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    ssize_t n = send(_socket.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The few bytes of a command fit in an empty socket buffer; a failure
    // means the emulator is gone, which its exit will tell.
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
  _waiting[id] = std::move(handler);
}

void QmpClient::readAvailable() {
  if (_closed) return;
  char buffer[16384];
  for (;;) {
    ssize_t n = recv(_socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      take(buffer, static_cast<size_t>(n));
      if (_closed) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The end, or an error: nothing more comes.
    _closed = true;
    _source->cancel();
    return;
  }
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
  if (!message.is_object()) return;
  if (message.contains("QMP")) {
    if (_onGreeting) _onGreeting();
    return;
  }
  if (message.contains("event")) {
    if (_onEvent) _onEvent(message);
    return;
  }
  if (!message.contains("id") || !message["id"].is_number_unsigned()) return;
  auto found = _waiting.find(message["id"].get<uint64_t>());
  if (found == _waiting.end()) return;
  ReplyHandler handler = std::move(found->second);
  _waiting.erase(found);
  handler(message);
}

std::string qmpErrorText(const nlohmann::json& reply) {
  if (reply.contains("error") && reply["error"].is_object() && reply["error"].contains("desc") &&
      reply["error"]["desc"].is_string()) {
    return reply["error"]["desc"].get<std::string>();
  }
  return reply.dump();
}

}  // namespace movik
