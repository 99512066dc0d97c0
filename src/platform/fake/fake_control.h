// The fake platform's control channel: a unix socket, named by the
// environment variable MOVIK_FAKE_CONTROL, on which a test listens. The fake
// connects on first use, says {"hello":pid}, and waits for {"script":{...}}.
// From then on the test may send {"set":{...}} (merged into the script) and
// {"do":"..."} commands at any time; the fake tells what the program asks of
// it as {"event":"..."} lines, guest socket ends attached by SCM_RIGHTS to
// lines that carry "fd":true. Without the variable the fake plays a healthy
// host with default answers and no channel.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/platform_error.h"
#include "platform/unique_fd.h"

namespace movik::fake {

using Json = nlohmann::json;

class FakeControl {
 public:
  // Connects on the first call.
  static FakeControl& instance();

  // A copy of the script's member, null when absent.
  Json script(const std::string& key);

  // Whether the script has the member at all (even null).
  bool has(const std::string& key);

  // The next answer of a sequence: an array gives its first element, which is
  // taken off while more follow (the last one stays); any other value is
  // itself; none when absent.
  std::optional<Json> nextAnswer(const std::string& key);

  // Whether the script's "hold" list names the step.
  bool holds(const std::string& step);

  // Runs then (on the control thread, or at once) when the test sends
  // {"do":"release","step":step,...}; then gets that line.
  void whenReleased(const std::string& step, std::function<void(const Json&)> then);

  // Tells the test; fd (closed here afterwards) travels with the line.
  void tell(Json event, int fd = -1);

  // Receives every "do" line but "release".
  void setCommandHandler(std::function<void(const Json&)> handler);

 private:
  FakeControl();
  void connect(const char* path);
  bool readLine(Json& line);
  void serve();
  void handle(const Json& line);

  std::mutex _lock;
  Json _script = Json::object();
  std::map<std::string, std::vector<std::function<void(const Json&)>>> _waiting;
  std::map<std::string, std::vector<Json>> _released;
  std::function<void(const Json&)> _commands;
  std::mutex _sendLock;
  int _fd = -1;
  std::string _pending;
};

// Where the fake's devices tell what happens, with the guest program's end
// of a stream when there is one: the test on the control channel, or an
// in-process test's own ear. Called from any thread.
using Tell = std::function<void(Json event, UniqueFd fd)>;
Tell tellTheTest();

// The test's error for the step: the release line's, else the script's.
std::optional<PlatformError> scriptedError(const std::string& key, const Json& release);

// The member as text or as a number, or the fallback when it is absent or of
// another type: a test's mistake must not throw inside the helper.
std::string textIn(const Json& line, const char* key, const std::string& fallback = "");
uint64_t numberIn(const Json& line, const char* key, uint64_t fallback = 0);

// A platform error from its JSON form {"description","domain","code"}; the
// domain defaults to the seam's, the code to 1.
PlatformError errorFrom(const Json& error);

}  // namespace movik::fake
