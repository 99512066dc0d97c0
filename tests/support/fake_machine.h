// The test side of the fake platform: launches movik-vm-fake, scripts its
// answers, plays the guest and the machine, and reads what the helper printed.
//
//   FakeMachine fake;
//   fake.script["hold"] = {"start"};              // answers, before launch
//   fake.launchRun();                             // run with files in fake.dir()
//   fake.waitFake("start");                       // the helper asked to start
//   fake.signal(SIGTERM);
//   fake.release("start");                        // the start completes
//   EXPECT_EQ(fake.wait(), 0);
//   EXPECT_EQ(fake.lines().back()["event"], "stopped");
//
// The channel: the fake connects to a unix socket this driver listens on
// (named to it by MOVIK_FAKE_CONTROL), says {"hello":pid} and gets
// {"script":...} at once. Script members the fake reads:
//   "entitlement": true | false | null (absent) | anything else (not boolean)
//   "supported": bool                         (default true)
//   "rootDiskError", "dataDiskError", "validateError", "startError",
//   "stopError", "connectError": an error (fakeError(...)); none: success
//   "hold": ["validate", "start", "stop"]    the step waits for release(step)
//   "state": int or [ints]; "canStop": bool or [bools]: the answers in turn,
//       the last one of a list staying (absent: the machine's own state)
//   "memoryPressure": false                   the host offers no source
//   "guestPorts": [5000]                      guest ports with a service
// Events the fake tells (waitFake): "validate" {"configuration","held"},
// "machine", "start" {"held"}, "stop" {"held"}, "canStop" {"answer"},
// "memoryWatch", "listener" {"port","set"}, "guestConnection" {"port",
// "served"} with the guest end when served, "connection" {"port","listener",
// "accepted"} with the guest end, "console" {"written"}, "refused" {"do",
// "why"} for a command it could not carry out (no machine yet).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/unique_fd.h"
#include "support/temp_dir.h"

namespace movik::test {

inline constexpr const char* kFakeErrorDomain = "MovikPlatformErrorDomain";
inline constexpr std::chrono::milliseconds kFakeWait{30000};

// An error as the fake's script takes it.
nlohmann::json fakeError(const std::string& description, long code = 1, const std::string& domain = kFakeErrorDomain);

// One line the fake told, with the descriptor that came with it, if any.
struct FakeEvent {
  nlohmann::json line;  // null when none came in time
  UniqueFd fd;
  explicit operator bool() const { return !line.is_null(); }
};

enum class Input {
  Pipe,     // a pipe the test writes with writeInput and ends with closeInput
  DevNull,  // /dev/null
  File,     // a regular file holding LaunchOptions::inputBytes
};

struct LaunchOptions {
  std::vector<std::string> args;            // without the program's own name
  Input input = Input::Pipe;
  std::string inputBytes;                   // Pipe: written at launch; File: the file's bytes
  bool endInput = false;                    // Pipe: close it after inputBytes
  std::map<std::string, std::string> env;   // added to the environment
  bool outputUnread = false;                // standard output a pipe whose reader has gone
  bool shareInput = false;                  // Pipe: this process keeps the helper's reading end too
};

// Options with only the arguments, input a pipe left open.
inline LaunchOptions withArgs(std::vector<std::string> args) {
  LaunchOptions options;
  options.args = std::move(args);
  return options;
}

class FakeMachine {
 public:
  FakeMachine();
  ~FakeMachine();  // kills a helper still running
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  // Sent to the fake when it connects; change it before launch (or use set).
  nlohmann::json script = nlohmann::json::object();

  // A private folder with kernel and root disk files, the run folder "run"
  // (mode 0700) and the data file's path "data.img" (made by the helper).
  const TempDir& dir() const { return _dir; }
  std::string runDir() const { return _dir / "run"; }
  std::string dataPath() const { return _dir / "data.img"; }
  std::string kernelPath() const { return _dir / "kernel"; }
  std::string rootfsPath() const { return _dir / "rootfs.img"; }
  std::vector<std::string> runArgs(const std::string& memoryMiB = "512", const std::string& cpus = "2") const;

  void launch(const LaunchOptions& options);
  void launchRun() { launch(withArgs(runArgs())); }
  pid_t pid() const { return _pid; }

  // Talking to the fake. Commands before the fake made its machine are
  // refused (a "refused" event); wait for "machine" or "start" first.
  void send(const nlohmann::json& line);
  void set(const nlohmann::json& members);                            // merged into the script
  void release(const std::string& step, const nlohmann::json& error = nullptr);
  void powerOff();
  void fail(const nlohmann::json& error);                             // the machine stops with it
  void console(const std::string& bytes);                             // waits until written
  void pressure(unsigned levels);                                     // 2 warn, 4 critical
  FakeEvent connectGuest(uint32_t port);                              // waits for "connection"

  // The next event of that name not taken yet, in the order told.
  FakeEvent waitFake(const std::string& event, std::chrono::milliseconds timeout = kFakeWait);
  // How many events of that name came so far, taken or not.
  int countFake(const std::string& event);

  // The helper's side. waitLine returns the next event line of that name
  // after the one the previous waitLine returned (null on time-out).
  nlohmann::json waitLine(const std::string& event, std::chrono::milliseconds timeout = kFakeWait);
  bool waitErr(const std::string& text, std::chrono::milliseconds timeout = kFakeWait);
  void writeInput(const std::string& bytes);
  void closeInput();
  // The status flags of the helper's standard input, as this process sees
  // them through the reading end it shares (LaunchOptions::shareInput).
  int sharedInputFlags() const;
  void signal(int number);

  // The exit status: -1 when a signal ended it, -2 when it did not end in
  // time (it is then killed). Everything printed is read by then.
  int wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));
  std::vector<nlohmann::json> lines();   // standard output as JSON (null for a line that is not)
  std::string out();
  std::string err();

 private:
  void serve();
  void readControl();
  void acceptControl();

  TempDir _dir;
  std::string _controlPath;
  UniqueFd _listener;
  UniqueFd _control;
  UniqueFd _input;
  UniqueFd _sharedInput;  // the pipe's reading end, the helper's standard input
  UniqueFd _stdout;
  UniqueFd _stderr;
  UniqueFd _wake[2];
  pid_t _pid = -1;
  int _status = -3;
  std::thread _thread;

  std::mutex _lock;
  std::condition_variable _changed;
  std::string _out;
  std::string _err;
  std::string _controlPending;
  std::deque<int> _receivedFds;
  std::deque<FakeEvent> _events;
  std::map<std::string, int> _eventCounts;
  size_t _lineCursor = 0;  // bytes of _out past the last waitLine match
  bool _outEnded = false;
  bool _errEnded = false;
  bool _stopping = false;
};

}  // namespace movik::test
