// The helper's start-up and its ways out, in this process: a platform of the
// test's own, and an end that records the exit instead of leaving. What
// needs a process of its own (signals, standard input, exit statuses seen by
// a parent) is tried through the program in tests/machine.
#include "app/helper.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "input/command_lines.h"
#include "support/temp_dir.h"

namespace movik {
namespace {

using test::TempDir;

bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// Everything the run asked of its surroundings, in order, from any thread.
class StepLog {
 public:
  void add(std::string step) {
    std::lock_guard<std::mutex> held(_lock);
    _steps.push_back(std::move(step));
  }
  std::vector<std::string> steps() {
    std::lock_guard<std::mutex> held(_lock);
    return _steps;
  }

 private:
  std::mutex _lock;
  std::vector<std::string> _steps;
};

class NoSocketListeners final : public SocketDevice {
 public:
  void connectToPort(uint32_t, ConnectCompletion completion) override {
    completion(nullptr, PlatformError{"no service", "test", 1});
  }
  void serveClient(uint32_t, UniqueFd client, ServeCompletion completion, std::function<void()>) override {
    client.reset();
    completion(PlatformError{"no service", "test", 1});
  }
  void setSocketListener(std::shared_ptr<SocketListener>, uint32_t) override {}
  void removeSocketListener(uint32_t) override {}
  void cutOffStream(uint64_t) override {}
};

// A machine whose start completes when the test says so, on its queue.
// Touched on the machine queue only, but for its script, set before the run.
class ScriptedMachine final : public VirtualMachine {
 public:
  ScriptedMachine(WorkQueue& queue, StepLog& log) : _queue(queue), _log(log) {}

  void setDelegate(VirtualMachineDelegate* delegate) override { this->delegate = delegate; }
  void start(MachineCompletion completion) override {
    _log.add("start");
    startCompletion = std::move(completion);
  }
  void stop(MachineCompletion completion) override {
    _log.add("stop");
    _queue.post([this, completion = std::move(completion)] {
      if (stopError) {
        completion(stopError);
        return;
      }
      machineState = kMachineStateStopped;
      completion(std::nullopt);
    });
  }
  int state() const override { return machineState; }
  bool canStop() const override { return stoppable; }
  std::vector<SocketDevice*> socketDevices() override { return {&device}; }
  void adoptDiskLock(int fd) override { diskLock.reset(fd); }

  VirtualMachineDelegate* delegate = nullptr;
  MachineCompletion startCompletion;
  std::optional<PlatformError> stopError;
  int machineState = kMachineStateRunning;
  bool stoppable = true;
  UniqueFd diskLock;
  NoSocketListeners device;

 private:
  WorkQueue& _queue;
  StepLog& _log;
};

class NoEvents final : public EventSource {
 public:
  void resume() override {}
  void cancel() override {}
};

class ScriptedPlatform final : public Platform {
 public:
  explicit ScriptedPlatform(StepLog& log) : _log(log) {}

  bool isSupported() override { return true; }
  std::optional<EntitlementValue> entitlement(std::string_view) override { return std::nullopt; }
  std::shared_ptr<DiskImageAttachment> makeDiskImageAttachment(const std::string& path, bool readOnly, int, int,
                                                               PlatformError& error) override {
    _log.add(readOnly ? "root disk" : "data disk");
    const std::optional<PlatformError>& refusal = readOnly ? rootDiskError : dataDiskError;
    if (refusal) {
      error = *refusal;
      return nullptr;
    }
    return std::make_shared<Attachment>(path, readOnly);
  }
  std::optional<PlatformError> validate(const MachineConfiguration&) override {
    _log.add("validate");
    return validateError;
  }
  std::unique_ptr<VirtualMachine> makeMachine(std::shared_ptr<const MachineConfiguration>, WorkQueue& queue) override {
    _log.add("machine");
    if (!makesMachines) return nullptr;
    auto machine = std::make_unique<ScriptedMachine>(queue, _log);
    machine->stopError = stopError;
    machine->stoppable = stoppable;
    made = machine.get();
    return machine;
  }
  std::unique_ptr<EventSource> makeMemoryPressureSource(WorkQueue&, unsigned,
                                                        std::function<void(unsigned)>) override {
    _log.add("memory watch");
    return std::make_unique<NoEvents>();
  }

  std::optional<PlatformError> rootDiskError;
  std::optional<PlatformError> dataDiskError;
  std::optional<PlatformError> validateError;
  std::optional<PlatformError> stopError;
  bool makesMachines = true;
  bool stoppable = true;
  ScriptedMachine* made = nullptr;  // machine queue only, once made

 private:
  class Attachment final : public DiskImageAttachment {
   public:
    Attachment(std::string path, bool readOnly) : _path(std::move(path)), _readOnly(readOnly) {}
    const std::string& path() const override { return _path; }
    bool readOnly() const override { return _readOnly; }

   private:
    std::string _path;
    bool _readOnly;
  };
  StepLog& _log;
};

// Writes the last line like any other and records the status.
class RecordedEnd final : public ProcessEnd {
 public:
  void lastLine(const Json& line) override { printLine(line); }
  void exit(int status) override {
    std::lock_guard<std::mutex> held(_lock);
    _statuses.push_back(status);
  }
  std::vector<int> statuses() {
    std::lock_guard<std::mutex> held(_lock);
    return _statuses;
  }

 private:
  std::mutex _lock;
  std::vector<int> _statuses;
};

// The run as a process runs it, but for the process's own signals and
// input: their places in the order are logged, and the test may act there.
class LoggedHelper final : public Helper {
 public:
  LoggedHelper(Platform& platform, ProcessEnd& end, StepLog& log) : Helper(platform, end), _log(log) {}
  std::function<void()> atSignals;
  std::function<void()> atInput;

 protected:
  void watchSignals() override {
    _log.add("signals");
    if (atSignals) atSignals();
  }
  void watchInput() override {
    _log.add("input");
    if (atInput) atInput();
  }

 private:
  StepLog& _log;
};

const PlatformError kRefused{"refused", "Test", 7};

// One run in a folder of its own, its standard output and error captured
// from construction to lines().
class TestRun {
 public:
  TestRun() : helper(platform, end, log) {
    runDir = dir.folder("run");
    dataPath = dir / "data.img";
    options = {{"--kernel", dir.write("kernel", "")}, {"--rootfs", dir.write("rootfs", "")},
               {"--data", dataPath}, {"--memory-mib", "256"}, {"--cpus", "1"}, {"--run-dir", runDir}};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  ~TestRun() {
    if (!_collected) collect();
  }

  std::optional<int> startUp() {
    return helper.startUp(options, 256, 1, RunPaths{runDir, runDir + "/control.sock", runDir + "/console.log"});
  }

  // Waits, within a bound for failing tests only, until the condition holds
  // on the machine queue.
  bool eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      bool met = false;
      helper.machineQueue().runAndWait([&] { met = condition(); });
      if (met) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  bool ended() {
    return eventually([&] { return !end.statuses().empty(); });
  }

  // Completes the pending start, on the machine queue.
  void completeStart(std::optional<PlatformError> error = std::nullopt) {
    ASSERT_TRUE(eventually([&] { return platform.made != nullptr && platform.made->startCompletion; }));
    helper.machineQueue().post([this, error] {
      // A machine whose start failed holds the data file no longer.
      if (error) platform.made->diskLock.reset();
      MachineCompletion completion = std::move(platform.made->startCompletion);
      completion(error);
    });
  }

  void boot() {
    ASSERT_EQ(startUp(), std::nullopt);
    completeStart();
    ASSERT_TRUE(eventually([&] { return helper.stopState().startDone; }));
  }

  // Runs on the machine queue, as every machine callback does.
  void onQueue(std::function<void(ScriptedMachine&)> work) {
    helper.machineQueue().runAndWait([&] { work(*platform.made); });
  }

  // The event lines written so far; the capture ends here.
  std::vector<Json> lines() {
    if (!_collected) collect();
    std::vector<Json> found;
    std::istringstream stream(_out);
    for (std::string line; std::getline(stream, line);) {
      Json parsed = Json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed.contains("event")) found.push_back(parsed);
    }
    return found;
  }
  const std::string& err() {
    if (!_collected) collect();
    return _err;
  }

  TempDir dir;
  std::string runDir;
  std::string dataPath;
  RunOptions options;
  StepLog log;
  ScriptedPlatform platform{log};
  RecordedEnd end;
  LoggedHelper helper;

 private:
  void collect() {
    _collected = true;
    _out = testing::internal::GetCapturedStdout();
    _err = testing::internal::GetCapturedStderr();
  }
  bool _collected = false;
  std::string _out;
  std::string _err;
};

Json errorLine(const std::string& message) { return Json{{"event", "error"}, {"message", message}}; }
const Json kBooted = {{"event", "booted"}, {"egress", 2}};

using Steps = std::vector<std::string>;

TEST(HelperStartUp, TakesEachStepInItsOrderAndBootsOnce) {
  TestRun run;
  bool dataMadeBeforeSignals = true;
  bool readyAtInput = false;
  run.helper.atSignals = [&] { dataMadeBeforeSignals = exists(run.dataPath); };
  run.helper.atInput = [&] {
    // The disk locked, control.sock listening, the machine made, its start
    // not yet queued.
    int probe = open(run.dataPath.c_str(), O_RDONLY | O_CLOEXEC);
    bool locked = flock(probe, LOCK_SH | LOCK_NB) != 0;
    close(probe);
    readyAtInput = locked && exists(run.runDir + "/control.sock") && run.platform.made != nullptr;
  };
  ASSERT_EQ(run.startUp(), std::nullopt);
  EXPECT_FALSE(dataMadeBeforeSignals) << "the signals are watched before anything is made";
  EXPECT_TRUE(readyAtInput);
  run.completeStart();
  ASSERT_TRUE(run.eventually([&] { return run.helper.stopState().startDone; }));
  EXPECT_EQ(run.log.steps(), (Steps{"signals", "root disk", "data disk", "validate", "machine", "input", "start",
                                    "memory watch"}));
  // The lock went to the machine with the start.
  ASSERT_TRUE(run.eventually([&] { return run.platform.made->diskLock.valid(); }));

  run.onQueue([](ScriptedMachine& machine) { machine.delegate->guestDidStopVirtualMachine(machine); });
  EXPECT_EQ(run.end.statuses(), (std::vector<int>{0}));
  EXPECT_EQ(run.lines(), (std::vector<Json>{kBooted, {{"event", "stopped"}, {"clean", true}}}));
  EXPECT_EQ(run.err(), "");
  EXPECT_FALSE(exists(run.runDir + "/control.sock"));
}

// Refusals before the machine queue exists: the status is returned, the
// process is never ended from here, and nothing of the run's making stays.
TEST(HelperStartUp, AStepThatFailsBeforeTheQueueReturnsItsStatusAndLeavesNothing) {
  struct Case {
    const char* name;
    std::function<void(TestRun&)> arrange;
    int status;
    std::function<std::string(TestRun&)> message;
    Steps steps;
  };
  const Case cases[] = {
      {"the data disk cannot be made", [](TestRun& run) { run.dir.folder("data.img"); }, 1,
       [](TestRun& run) { return "cannot make the data disk " + run.dataPath + ": " + std::strerror(EEXIST); },
       {"signals"}},
      {"the data disk is a link", [](TestRun& run) { symlink((run.dir / "kernel").c_str(), run.dataPath.c_str()); }, 64,
       [](TestRun& run) { return "--data " + run.dataPath + " is not a file"; }, {"signals"}},
      {"something else is at control.sock", [](TestRun& run) { run.dir.folder("run/control.sock"); }, 64,
       [](TestRun& run) { return run.runDir + "/control.sock exists and is not a socket"; }, {"signals"}},
      {"the root disk is refused", [](TestRun& run) { run.platform.rootDiskError = kRefused; }, 1,
       [](TestRun&) { return "root disk: refused (Test 7)"; }, {"signals", "root disk"}},
      {"the configuration is invalid", [](TestRun& run) { run.platform.validateError = kRefused; }, 1,
       [](TestRun&) { return "invalid configuration: refused (Test 7)"; },
       {"signals", "root disk", "data disk", "validate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRun run;
    c.arrange(run);
    bool hadDataFile = exists(run.dataPath);
    EXPECT_EQ(run.startUp(), c.status);
    EXPECT_EQ(run.lines(), (std::vector<Json>{errorLine(c.message(run))}));
    EXPECT_EQ(run.log.steps(), c.steps);
    EXPECT_TRUE(run.end.statuses().empty());
    EXPECT_EQ(exists(run.dataPath), hadDataFile) << "a data file made by the run is removed";
    if (std::string(c.name) != "something else is at control.sock") {
      EXPECT_FALSE(exists(run.runDir + "/control.sock"));
    }
  }
}

// Failures on the machine queue end the process there, once, with no
// "stopped": the run never got going.
TEST(HelperStartUp, AStartThatFailsOnTheQueueEndsOnceWithoutStopped) {
  struct Case {
    const char* name;
    std::function<void(TestRun&)> arrange;  // before the start-up
    std::function<void(TestRun&)> act;      // after it
    int status;
    std::function<std::string(TestRun&)> message;
  };
  auto replaceDataFile = [](TestRun& run) {
    std::string fresh = run.dir.write("fresh.img", "");
    ASSERT_EQ(rename(fresh.c_str(), run.dataPath.c_str()), 0);
  };
  const Case cases[] = {
      {"the platform makes no machine", [](TestRun& run) { run.platform.makesMachines = false; }, [](TestRun&) {}, 1,
       [](TestRun&) { return "boot: this platform made no virtual machine"; }},
      {"the data file is replaced before the boot", [&](TestRun& run) { run.helper.atInput = [&run, &replaceDataFile] { replaceDataFile(run); }; },
       [](TestRun&) {}, 1, [](TestRun& run) { return "the data file " + run.dataPath + " changed before the boot"; }},
      {"the boot fails", [](TestRun&) {}, [](TestRun& run) { run.completeStart(kRefused); }, 1,
       [](TestRun&) { return "boot: refused (Test 7)"; }},
      {"the boot fails while another holds the data file",
       [](TestRun&) {},
       [](TestRun& run) {
         // Taken right after the failed start lets go of the file, before the
         // helper looks.
         ASSERT_TRUE(run.eventually([&] { return run.platform.made->diskLock.valid(); }));
         run.onQueue([](ScriptedMachine& machine) { machine.diskLock.reset(); });
         UniqueFd other(open(run.dataPath.c_str(), O_RDONLY | O_CLOEXEC));
         ASSERT_EQ(flock(other.get(), LOCK_EX | LOCK_NB), 0);
         run.completeStart(kRefused);
         ASSERT_TRUE(run.ended());
       },
       64,
       [](TestRun& run) { return "the data file " + run.dataPath + " is in use by another helper or virtual machine"; }},
      {"the data file is replaced during the boot", [](TestRun&) {},
       [&](TestRun& run) {
         ASSERT_TRUE(run.eventually([&] { return run.platform.made->startCompletion != nullptr; }));
         replaceDataFile(run);
         run.completeStart();
       },
       1, [](TestRun& run) { return "the data file " + run.dataPath + " changed during the boot"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRun run;
    c.arrange(run);
    ASSERT_EQ(run.startUp(), std::nullopt);
    c.act(run);
    ASSERT_TRUE(run.ended());
    EXPECT_EQ(run.end.statuses(), (std::vector<int>{c.status}));
    EXPECT_EQ(run.lines(), (std::vector<Json>{errorLine(c.message(run))}));
    EXPECT_FALSE(exists(run.runDir + "/control.sock"));
  }
}

// Every way out of a booted run: one "stopped", one end, the status and
// cleanness of its cause, and no control.sock left.
TEST(HelperStopping, EveryWayOutEndsOnceWithOneStopped) {
  struct Case {
    const char* name;
    std::function<void(TestRun&)> arrange;
    std::function<void(TestRun&)> act;
    bool clean;
    int status;
    std::vector<Json> before;  // the lines between "booted" and "stopped"
    std::string err;
  };
  const Case cases[] = {
      {"the guest powers off", [](TestRun&) {},
       [](TestRun& run) { run.onQueue([](ScriptedMachine& m) { m.delegate->guestDidStopVirtualMachine(m); }); }, true,
       0, {}, ""},
      {"the machine fails", [](TestRun&) {},
       [](TestRun& run) { run.onQueue([](ScriptedMachine& m) { m.delegate->didStopWithError(m, kRefused); }); }, false, 1,
       {errorLine("the virtual machine stopped: refused")}, ""},
      {"a signal", [](TestRun&) {}, [](TestRun& run) { run.helper.stopNow("SIGTERM"); }, false, 0, {},
       "movik-vm: SIGTERM: forced stop\n"},
      {"a stop the machine refuses", [](TestRun& run) { run.platform.stopError = kRefused; },
       [](TestRun& run) { run.helper.stopNow("SIGINT"); }, false, 1, {errorLine("stop: refused")},
       "movik-vm: SIGINT: forced stop\n"},
      {"a stop command's grace runs out",
       [](TestRun&) {}, [](TestRun& run) { run.onQueue([&](ScriptedMachine&) { run.helper.stopAfterGrace({}); }); }, false, 0,
       {}, "movik-vm: the guest did not power off in time: forced stop\n"},
      {"the machine tells of a restart", [](TestRun&) {},
       [](TestRun& run) { run.onQueue([](ScriptedMachine& m) { m.delegate->guestDidRestart(m); }); }, false, 0,
       {errorLine("the guest restarted (a kernel panic or a reboot); see console.log")}, ""},
      {"the console shows a restart", [](TestRun&) {}, [](TestRun& run) { run.helper.guestRestarted(); }, false, 0,
       {errorLine("the guest restarted (a kernel panic or a reboot); see console.log")}, ""},
      {"a signal after the machine stopped on its own", [](TestRun&) {},
       [](TestRun& run) {
         run.onQueue([](ScriptedMachine& m) { m.machineState = kMachineStateStopped; });
         run.helper.stopNow("SIGTERM");
       },
       false, 0, {}, "movik-vm: SIGTERM: forced stop\n"},
      {"the guest powers off while a stop is asked, and both complete",
       [](TestRun&) {},
       [](TestRun& run) {
         run.onQueue([&](ScriptedMachine& m) {
           run.helper.stopper().forceStop(0);  // the machine's stop completes after this item
           m.delegate->guestDidStopVirtualMachine(m);
         });
         run.onQueue([](ScriptedMachine& m) { m.delegate->didStopWithError(m, kRefused); });
       },
       true, 0, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRun run;
    c.arrange(run);
    run.boot();
    c.act(run);
    ASSERT_TRUE(run.ended());
    // Whatever the queue still holds finds the end reported.
    run.helper.machineQueue().runAndWait([] {});
    EXPECT_EQ(run.end.statuses(), (std::vector<int>{c.status}));
    std::vector<Json> expected{kBooted};
    expected.insert(expected.end(), c.before.begin(), c.before.end());
    expected.push_back(Json{{"event", "stopped"}, {"clean", c.clean}});
    EXPECT_EQ(run.lines(), expected);
    EXPECT_EQ(run.err(), c.err);
    EXPECT_FALSE(exists(run.runDir + "/control.sock"));
  }
}

// A stop asked while a start that cannot be called off is pending waits for
// the start, then stops the machine it started.
TEST(HelperStopping, AStopDuringAStartThatCannotBeCalledOffWaitsForIt) {
  TestRun run;
  run.platform.stoppable = false;
  ASSERT_EQ(run.startUp(), std::nullopt);
  ASSERT_TRUE(run.eventually([&] { return run.platform.made != nullptr && run.platform.made->startCompletion; }));
  run.helper.stopNow("SIGTERM");
  ASSERT_TRUE(run.eventually([&] { return run.helper.stopState().stopping; }));
  // A few of its waits go by.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_TRUE(run.end.statuses().empty());
  Steps steps = run.log.steps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "stop"), 0) << "nothing is stopped while the start is pending";
  run.completeStart();
  // Stoppable only once started, so that the stop cannot come first.
  ASSERT_TRUE(run.eventually([&] { return run.helper.stopState().startDone; }));
  run.onQueue([](ScriptedMachine& m) { m.stoppable = true; });
  ASSERT_TRUE(run.ended());
  EXPECT_EQ(run.end.statuses(), (std::vector<int>{0}));
  EXPECT_EQ(run.lines(), (std::vector<Json>{kBooted, {{"event", "stopped"}, {"clean", false}}}));
}

// The ports a parent opens belong to its run: a second run in the same process
// finds none of the first one's open.
TEST(HelperPorts, EachRunHasItsOwnEgressPorts) {
  const Json open6000 = Json::parse(R"({"op":"egress.open","port":6000,"socket":"service.sock"})");
  const Json ready = {{"event", "egress.ready"}, {"port", 6000}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    TestRun run;
    run.boot();
    run.helper.machineQueue().runAndWait([&] {
      dispatchCommand(run.helper, open6000);
      dispatchCommand(run.helper, open6000);
    });
    run.onQueue([](ScriptedMachine& m) { m.delegate->guestDidStopVirtualMachine(m); });
    ASSERT_TRUE(run.ended());
    EXPECT_EQ(run.lines(), (std::vector<Json>{kBooted, ready, errorLine("egress.open: port 6000 is already open"),
                                              {{"event", "stopped"}, {"clean", true}}}));
  }
}

}  // namespace
}  // namespace movik
