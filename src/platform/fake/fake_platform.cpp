// The scriptable fake platform, for tests only: every answer the program gets
// from the platform comes from the test's script, and every behaviour of the
// machine happens when the test says so (see fake_control.h for the channel).
//
// Script members (all optional):
//   "entitlement": true | false | null (absent) | anything else (not a boolean)
//   "supported": bool
//   "rootDiskError", "dataDiskError", "validateError", "startError",
//   "stopError", "connectError": an error {"description","domain","code"}
//   "hold": ["validate", "start", "stop"]: the step waits for
//       {"do":"release","step":...}, whose "error" (if any) replaces the script's
//   "state": int or a sequence; "canStop": bool or a sequence (the last
//       element of a sequence stays)
//   "memoryPressure": false: the host offers no memory-pressure source
//   "guestPorts": [5000, ...]: guest ports with a service behind them
// Commands {"do":...}: "powerOff"; "fail" with "error"; "console" with "text"
// (or "hex"); "pressure" with "levels" (2 warn, 4 critical); "connect" with
// "port" (a guest connection to that host port).
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>

#include "platform/fake/fake_control.h"
#include "platform/platform.h"
#include "platform/fake/fake_socket_device.h"

namespace movik {
namespace {

using fake::errorFrom;
using fake::FakeControl;
using fake::FakeSocketDevice;
using fake::Json;
using fake::numberIn;
using fake::scriptedError;
using fake::textIn;

FakeControl& control() { return FakeControl::instance(); }

class FakeAttachment final : public DiskImageAttachment {
 public:
  FakeAttachment(std::string path, bool readOnly) : _path(std::move(path)), _readOnly(readOnly) {}
  const std::string& path() const override { return _path; }
  bool readOnly() const override { return _readOnly; }

 private:
  std::string _path;
  bool _readOnly;
};

class FakeVirtualMachine final : public VirtualMachine {
 public:
  FakeVirtualMachine(std::shared_ptr<const MachineConfiguration> configuration, WorkQueue& queue)
      : _configuration(std::move(configuration)), _queue(queue), _device(queue) {}

  void setDelegate(VirtualMachineDelegate* delegate) override { _delegate = delegate; }

  void start(MachineCompletion completion) override {
    _state = kMachineStateStarting;
    bool held = control().holds("start");
    control().tell(Json{{"event", "start"}, {"held", held}});
    auto complete = [this, completion](const Json& release) {
      std::optional<PlatformError> error = scriptedError("startError", release);
      _queue.post([this, completion, error] {
        _state = error ? kMachineStateStopped : kMachineStateRunning;
        completion(error);
      });
    };
    if (held) {
      control().whenReleased("start", complete);
    } else {
      complete(Json::object());
    }
  }

  void stop(MachineCompletion completion) override {
    bool held = control().holds("stop");
    control().tell(Json{{"event", "stop"}, {"held", held}});
    int before = _state;
    _state = kMachineStateStopping;
    auto complete = [this, completion, before](const Json& release) {
      std::optional<PlatformError> error = scriptedError("stopError", release);
      _queue.post([this, completion, error, before] {
        _state = error ? before : kMachineStateStopped;
        completion(error);
      });
    };
    if (held) {
      control().whenReleased("stop", complete);
    } else {
      complete(Json::object());
    }
  }

  int state() const override {
    std::optional<Json> answer = control().nextAnswer("state");
    return answer && answer->is_number_integer() ? answer->get<int>() : _state;
  }

  bool canStop() const override {
    std::optional<Json> answer = control().nextAnswer("canStop");
    bool can = answer && answer->is_boolean() ? answer->get<bool>() : _state == kMachineStateRunning;
    control().tell(Json{{"event", "canStop"}, {"answer", can}});
    return can;
  }

  std::vector<SocketDevice*> socketDevices() override { return {&_device}; }

  // The test's commands, from the control thread.
  void command(const Json& line) {
    std::string what = textIn(line, "do");
    if (what == "powerOff") {
      _queue.post([this] {
        _state = kMachineStateStopped;
        if (_delegate) _delegate->guestDidStopVirtualMachine(*this);
      });
    } else if (what == "fail") {
      PlatformError error = errorFrom(line.contains("error") ? line["error"] : Json());
      _queue.post([this, error] {
        _state = kMachineStateError;
        if (_delegate) _delegate->didStopWithError(*this, error);
      });
    } else if (what == "console") {
      writeConsole(line);
    } else if (what == "connect") {
      uint32_t port = static_cast<uint32_t>(numberIn(line, "port"));
      _queue.post([this, port] { _device.guestConnects(port); });
    } else {
      control().tell(Json{{"event", "refused"}, {"do", what}, {"why", "unknown command"}});
    }
  }

 private:
  void writeConsole(const Json& line) {
    std::string bytes = textIn(line, "text");
    if (line.contains("hex")) bytes = fromHex(textIn(line, "hex"));
    int fd = -1;
    if (!_configuration->serialPorts.empty() && _configuration->serialPorts[0].writeHandle) {
      fd = _configuration->serialPorts[0].writeHandle->get();
    }
    size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    control().tell(Json{{"event", "console"}, {"written", done}});
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  }

  static std::string fromHex(const std::string& hex) {
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<char>(hexDigit(hex[i]) * 16 + hexDigit(hex[i + 1])));
    }
    return bytes;
  }

  std::shared_ptr<const MachineConfiguration> _configuration;
  WorkQueue& _queue;
  FakeSocketDevice _device;
  VirtualMachineDelegate* _delegate = nullptr;
  int _state = kMachineStateStopped;  // machine queue only
};

// Deliveries come from the test; the source only remembers where they go.
class FakePressureSource final : public EventSource {
 public:
  struct Target {
    Target(WorkQueue& q, unsigned m, std::function<void(unsigned)> h) : queue(q), mask(m), handler(std::move(h)) {}
    WorkQueue& queue;
    unsigned mask;
    std::function<void(unsigned)> handler;
    std::atomic<bool> live{false};
  };

  explicit FakePressureSource(std::shared_ptr<Target> target) : _target(std::move(target)) {}
  ~FakePressureSource() override { cancel(); }
  void resume() override {
    _target->live = true;
    control().tell(Json{{"event", "memoryWatch"}, {"mask", _target->mask}});
  }
  void cancel() override { _target->live = false; }

 private:
  std::shared_ptr<Target> _target;
};

class FakePlatform final : public Platform {
 public:
  bool isSupported() override {
    Json supported = control().script("supported");
    return !supported.is_boolean() || supported.get<bool>();
  }

  std::optional<EntitlementValue> entitlement(std::string_view) override {
    // Not in the script: held with the value true.
    if (!control().has("entitlement")) return EntitlementValue{true, true};
    Json value = control().script("entitlement");
    if (value.is_null()) return std::nullopt;
    if (!value.is_boolean()) return EntitlementValue{false, false};
    return EntitlementValue{true, value.get<bool>()};
  }

  std::shared_ptr<DiskImageAttachment> makeDiskImageAttachment(const std::string& path, bool readOnly, int, int,
                                                               PlatformError& error) override {
    if (std::optional<PlatformError> scripted = scriptedError(readOnly ? "rootDiskError" : "dataDiskError", Json())) {
      error = *scripted;
      return nullptr;
    }
    return std::make_shared<FakeAttachment>(path, readOnly);
  }

  std::optional<PlatformError> validate(const MachineConfiguration& configuration) override {
    bool held = control().holds("validate");
    control().tell(Json{{"event", "validate"}, {"held", held}, {"configuration", describe(configuration)}});
    Json release = Json::object();
    if (held) release = waitForRelease("validate");
    return scriptedError("validateError", release);
  }

  std::unique_ptr<VirtualMachine> makeMachine(std::shared_ptr<const MachineConfiguration> configuration,
                                              WorkQueue& queue) override {
    auto machine = std::make_unique<FakeVirtualMachine>(std::move(configuration), queue);
    FakeVirtualMachine* raw = machine.get();
    // The machine lives as long as the process.
    control().setCommandHandler([this, raw](const Json& line) {
      if (fake::textIn(line, "do") == "pressure") {
        return deliverPressure(static_cast<unsigned>(fake::numberIn(line, "levels")));
      }
      raw->command(line);
    });
    control().tell(Json{{"event", "machine"}});
    return machine;
  }

  std::unique_ptr<EventSource> makeMemoryPressureSource(WorkQueue& queue, unsigned mask,
                                                        std::function<void(unsigned)> handler) override {
    Json offered = control().script("memoryPressure");
    if (offered.is_boolean() && !offered.get<bool>()) return nullptr;
    auto target = std::make_shared<FakePressureSource::Target>(queue, mask, std::move(handler));
    std::lock_guard<std::mutex> held(_lock);
    _pressureTargets.push_back(target);
    return std::make_unique<FakePressureSource>(target);
  }

 private:
  static Json describe(const MachineConfiguration& configuration) {
    Json disks = Json::array();
    for (const VirtioBlockDevice& device : configuration.storageDevices) {
      disks.push_back(Json{{"path", device.attachment->path()}, {"readOnly", device.attachment->readOnly()}});
    }
    Json bootLoader;
    if (configuration.bootLoader) {
      bootLoader = Json{{"kernel", configuration.bootLoader->kernelPath},
                        {"commandLine", configuration.bootLoader->commandLine}};
      if (configuration.bootLoader->initialRamdiskPath) {
        bootLoader["initrd"] = *configuration.bootLoader->initialRamdiskPath;
      }
    }
    return Json{{"bootLoader", bootLoader},
                {"cpus", configuration.cpuCount},
                {"memory", configuration.memorySize},
                {"disks", disks},
                {"sockets", configuration.socketDevices.size()},
                {"entropy", configuration.entropyDevices.size()},
                {"consoles", configuration.serialPorts.size()}};
  }

  static Json waitForRelease(const std::string& step) {
    std::mutex lock;
    std::condition_variable releasedChanged;
    std::optional<Json> released;
    control().whenReleased(step, [&](const Json& line) {
      std::lock_guard<std::mutex> held(lock);
      released = line;
      releasedChanged.notify_one();
    });
    std::unique_lock<std::mutex> held(lock);
    releasedChanged.wait(held, [&] { return released.has_value(); });
    return *released;
  }

  void deliverPressure(unsigned levels) {
    std::vector<std::shared_ptr<FakePressureSource::Target>> targets;
    {
      std::lock_guard<std::mutex> held(_lock);
      targets = _pressureTargets;
    }
    for (const auto& target : targets) {
      if (!target->live) continue;
      unsigned delivered = levels & target->mask;
      target->queue.post([target, delivered] {
        if (target->live) target->handler(delivered);
      });
    }
  }

  std::mutex _lock;
  std::vector<std::shared_ptr<FakePressureSource::Target>> _pressureTargets;
};

}  // namespace

Platform& platform() {
  static FakePlatform* instance = new FakePlatform();
  return *instance;
}

}  // namespace movik
