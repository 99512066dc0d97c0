#include "platform/fake/fake_control.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/exit.h"
#include "base/socket_address.h"

namespace movik::fake {

FakeControl& FakeControl::instance() {
  // Never destroyed: its thread serves until the process ends.
  static FakeControl* control = new FakeControl();
  return *control;
}

FakeControl::FakeControl() {
  const char* path = std::getenv("MOVIK_FAKE_CONTROL");
  if (path != nullptr && *path != '\0') connect(path);
}

void FakeControl::connect(const char* path) {
  sockaddr_un address{};
  _fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (_fd < 0 || !fillAddress(address, path) ||
      ::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "movik-vm-fake: cannot reach the test at %s: %s\n", path, std::strerror(errno));
    exitProcess(70);
  }
  tell(Json{{"hello", getpid()}});
  Json line;
  while (readLine(line)) {
    if (line.contains("script") && line["script"].is_object()) {
      _script = line["script"];
      break;
    }
  }
  std::thread([this] { serve(); }).detach();
}

bool FakeControl::readLine(Json& line) {
  for (;;) {
    size_t end = _pending.find('\n');
    if (end != std::string::npos) {
      line = Json::parse(_pending.substr(0, end), nullptr, false);
      _pending.erase(0, end + 1);
      if (line.is_object()) return true;
      continue;
    }
    char buffer[65536];
    ssize_t n = read(_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    _pending.append(buffer, static_cast<size_t>(n));
  }
}

void FakeControl::serve() {
  Json line;
  while (readLine(line)) handle(line);
  // The test has gone: let every held step go on with the script as it is.
  std::map<std::string, std::vector<std::function<void(const Json&)>>> waiting;
  {
    std::lock_guard<std::mutex> held(_lock);
    waiting.swap(_waiting);
    _script["hold"] = Json::array();
  }
  for (auto& [step, thens] : waiting) {
    for (auto& then : thens) then(Json::object());
  }
}

void FakeControl::handle(const Json& line) {
  if (line.contains("set") && line["set"].is_object()) {
    std::lock_guard<std::mutex> held(_lock);
    _script.update(line["set"]);
    return;
  }
  if (!line.contains("do")) return;
  if (line["do"] == "release") {
    std::string step = textIn(line, "step");
    std::function<void(const Json&)> then;
    {
      std::lock_guard<std::mutex> held(_lock);
      auto& waiting = _waiting[step];
      if (waiting.empty()) {
        _released[step].push_back(line);
        return;
      }
      then = std::move(waiting.front());
      waiting.erase(waiting.begin());
    }
    then(line);
    return;
  }
  std::function<void(const Json&)> commands;
  {
    std::lock_guard<std::mutex> held(_lock);
    commands = _commands;
  }
  if (commands) {
    commands(line);
  } else {
    tell(Json{{"event", "refused"}, {"do", line["do"]}, {"why", "no machine yet"}});
  }
}

Json FakeControl::script(const std::string& key) {
  std::lock_guard<std::mutex> held(_lock);
  return _script.contains(key) ? _script[key] : Json();
}

bool FakeControl::has(const std::string& key) {
  std::lock_guard<std::mutex> held(_lock);
  return _script.contains(key);
}

std::optional<Json> FakeControl::nextAnswer(const std::string& key) {
  std::lock_guard<std::mutex> held(_lock);
  if (!_script.contains(key) || _script[key].is_null()) return std::nullopt;
  Json& value = _script[key];
  if (!value.is_array()) return value;
  if (value.empty()) return std::nullopt;
  Json answer = value.front();
  if (value.size() > 1) value.erase(value.begin());
  return answer;
}

bool FakeControl::holds(const std::string& step) {
  std::lock_guard<std::mutex> held(_lock);
  if (!_script.contains("hold") || !_script["hold"].is_array()) return false;
  for (const Json& name : _script["hold"]) {
    if (name == step) return true;
  }
  return false;
}

void FakeControl::whenReleased(const std::string& step, std::function<void(const Json&)> then) {
  Json early;
  {
    std::lock_guard<std::mutex> held(_lock);
    auto& released = _released[step];
    if (released.empty()) {
      _waiting[step].push_back(std::move(then));
      return;
    }
    early = released.front();
    released.erase(released.begin());
  }
  then(early);
}

void FakeControl::setCommandHandler(std::function<void(const Json&)> handler) {
  std::lock_guard<std::mutex> held(_lock);
  _commands = std::move(handler);
}

void FakeControl::tell(Json event, int fd) {
  if (fd >= 0) event["fd"] = true;
  std::string bytes = event.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::lock_guard<std::mutex> held(_sendLock);
  if (_fd >= 0) {
    iovec part{bytes.data(), bytes.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    ssize_t sent = sendmsg(_fd, &message, MSG_NOSIGNAL);
    // The rest of a long line goes without the descriptor, which rode on the
    // first part.
    size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
    while (sent >= 0 && done < bytes.size()) {
      sent = send(_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent > 0) done += static_cast<size_t>(sent);
      if (sent < 0 && errno == EINTR) sent = 0;
    }
  }
  if (fd >= 0) close(fd);
}

Tell tellTheTest() {
  return [](Json event, UniqueFd fd) { FakeControl::instance().tell(std::move(event), fd.release()); };
}

std::optional<PlatformError> scriptedError(const std::string& key, const Json& release) {
  if (release.is_object() && release.contains("error") && !release["error"].is_null()) {
    return errorFrom(release["error"]);
  }
  Json error = FakeControl::instance().script(key);
  if (error.is_null()) return std::nullopt;
  return errorFrom(error);
}

std::string textIn(const Json& line, const char* key, const std::string& fallback) {
  if (!line.is_object() || !line.contains(key) || !line[key].is_string()) return fallback;
  return line[key].get<std::string>();
}

uint64_t numberIn(const Json& line, const char* key, uint64_t fallback) {
  if (!line.is_object() || !line.contains(key) || !line[key].is_number_unsigned()) return fallback;
  return line[key].get<uint64_t>();
}

PlatformError errorFrom(const Json& error) {
  PlatformError result{"unknown error", kPlatformErrorDomain, 1};
  if (error.is_string()) result.description = error.get<std::string>();
  if (!error.is_object()) return result;
  if (error.contains("description") && error["description"].is_string()) {
    result.description = error["description"].get<std::string>();
  }
  if (error.contains("domain") && error["domain"].is_string()) result.domain = error["domain"].get<std::string>();
  if (error.contains("code") && error["code"].is_number_integer()) result.code = error["code"].get<long>();
  return result;
}

}  // namespace movik::fake
