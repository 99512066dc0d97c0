// The machine's life against a stand-in emulator: a script that speaks the
// monitor's protocol on the descriptor the real one gets, so that each end
// of a run can be played out in milliseconds.
#include "platform/qemu/qemu_machine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/guest_run.h"
#include "support/temp_dir.h"

namespace movik {
namespace {

constexpr std::chrono::seconds kWait{30};

// Answers the monitor as QEMU does: the greeting, then each command by its
// id; "cont" makes the status "running". What follows the start is the
// script's own.
std::string emulatorScript(const std::string& afterStart) {
  return "#!/bin/bash\n"
         "echo '{\"QMP\": {\"version\": {}, \"capabilities\": [\"oob\"]}}' >&3\n"
         "status=prelaunch\n"
         "while read -r line <&3; do\n"
         "  id=$(sed -n 's/.*\"id\":\\([0-9]*\\).*/\\1/p' <<<\"$line\")\n"
         "  case \"$line\" in\n"
         "    *query-status*) echo \"{\\\"return\\\": {\\\"status\\\": \\\"$status\\\", \\\"running\\\": false}, "
         "\\\"id\\\": $id}\" >&3\n"
         "      [ \"$status\" = running ] && break ;;\n"
         "    *cont*) status=running; echo \"{\\\"return\\\": {}, \\\"id\\\": $id}\" >&3 ;;\n"
         "    *) echo \"{\\\"return\\\": {}, \\\"id\\\": $id}\" >&3 ;;\n"
         "  esac\n"
         "done\n" +
         afterStart + "\n";
}

std::string bootImage() {
  std::string image(0x1000, '\0');
  image[0x1fe] = 0x55;
  image[0x1ff] = static_cast<char>(0xaa);
  image.replace(0x202, 4, "HdrS");
  image[0x206] = 0x0f;
  image[0x207] = 0x02;
  image[0x236] = 1;
  return image;
}

struct Disk final : DiskImageAttachment {
  Disk(std::string p, bool r) : _path(std::move(p)), _readOnly(r) {}
  const std::string& path() const override { return _path; }
  bool readOnly() const override { return _readOnly; }
  std::string _path;
  bool _readOnly;
};

struct Delegate final : VirtualMachineDelegate {
  std::promise<std::string> ended;  // "poweroff" or the error's description
  void guestDidStopVirtualMachine(VirtualMachine&) override { ended.set_value("poweroff"); }
  void didStopWithError(VirtualMachine&, const PlatformError& error) override { ended.set_value(error.description); }
  void guestDidRestart(VirtualMachine&) override { ended.set_value("restart"); }
};

bool lockedByAnother(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  return flock(fd.get(), LOCK_SH | LOCK_NB) != 0;
}

class QemuMachineTest : public ::testing::Test {
 protected:
  QemuMachineTest() : queue("machine-test") { queue.serveOnOwnThread(); }

  ~QemuMachineTest() override {
    queue.runAndWait([&] { machine.reset(); });
  }

  // The machine on the stand-in; the start's outcome comes back (none: it
  // runs), with whether the data disk was still locked at that moment.
  std::optional<PlatformError> start(const std::string& script) {
    std::promise<std::optional<PlatformError>> started;
    begin(script, started);
    std::future<std::optional<PlatformError>> outcome = started.get_future();
    EXPECT_EQ(outcome.wait_for(kWait), std::future_status::ready);
    return outcome.get();
  }

  // The machine on the stand-in, not started.
  void make(const std::string& script) {
    std::string emulator = dir.write("emulator", script);
    chmod(emulator.c_str(), 0700);
    auto configuration = std::make_shared<MachineConfiguration>();
    configuration->bootLoader = LinuxBootLoader{dir.write("kernel", bootImage()), "console=hvc0", initrd};
    configuration->cpuCount = 1;
    configuration->memorySize = 256 << 20;
    configuration->storageDevices = {{std::make_shared<Disk>(dir.write("root.img", "root"), true)},
                                     {std::make_shared<Disk>(dataPath(), false)}};
    queue.runAndWait([&] {
      // The stand-ins write to this test's files: they run uncontained
      // (the containment has end-to-end tests of its own).
      QemuHost host{emulator, Accelerator::tcg};
      host.contained = false;
      machine = std::make_unique<QemuMachine>(configuration, queue, std::move(host));
    });
  }

  // The start alone: its outcome comes through the promise.
  void begin(const std::string& script, std::promise<std::optional<PlatformError>>& started) {
    make(script);
    queue.runAndWait([&] {
      machine->setDelegate(&delegate);
      if (adoptedLock >= 0) machine->adoptDiskLock(std::exchange(adoptedLock, -1));
      machine->start([&](std::optional<PlatformError> error) {
        dataLockedAtStart = lockedByAnother(dataPath());
        startCompleted = true;
        started.set_value(error);
      });
    });
  }

  int state() {
    int value = -1;
    queue.runAndWait([&] { value = machine->state(); });
    return value;
  }

  std::string dataPath() const { return dir / "data.img"; }

  test::TempDir dir;
  WorkQueue queue;
  std::unique_ptr<QemuMachine> machine;
  Delegate delegate;
  bool dataLockedAtStart = false;
  bool startCompleted = false;  // machine queue only
  int adoptedLock = -1;  // the locked data disk the machine takes over
  std::optional<std::string> initrd;  // the run's initial ramdisk
};

// This process's children, from every thread's list.
size_t childCount() {
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    pid_t pid;
    while (list >> pid) ++count;
  }
  return count;
}

// The emulator's process is made with the machine, ahead of its start; a
// machine that is never started takes it along.
TEST_F(QemuMachineTest, AMachineNeverStartedLeavesNoProcess) {
  const size_t before = childCount();
  dir.write("data.img", "");
  make("#!/bin/bash\nexit 0\n");
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (childCount() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(childCount(), before + 1) << "the emulator's process waits for its start";
  queue.runAndWait([&] { machine.reset(); });
  EXPECT_EQ(childCount(), before) << "called off with the machine";
}

TEST_F(QemuMachineTest, AStartTheEmulatorRefusesFailsWithItsOwnMessageAndFreesTheDisk) {
  dir.write("data.img", "");
  std::optional<PlatformError> error =
      start("#!/bin/bash\necho 'qemu-system-x86_64: -drive id=disk1: Could not open the image' >&2\nexit 1\n");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->description, "qemu-system-x86_64: -drive id=disk1: Could not open the image");
  EXPECT_FALSE(dataLockedAtStart) << "the emulator's disk lock outlived the failed start";
  EXPECT_EQ(state(), kMachineStateError);
}

// The stand-in tells what it was given to load as its initial ramdisk.
TEST_F(QemuMachineTest, TheInitialRamdiskReachesTheEmulatorAsTheOpenFile) {
  const std::string script =
      "#!/bin/bash\n"
      "while [ $# -gt 0 ]; do\n"
      "  if [ \"$1\" = -initrd ]; then echo \"initrd $2 $(cat \"$2\")\" >&2; exit 1; fi\n"
      "  shift\n"
      "done\n"
      "echo 'no initrd' >&2\nexit 1\n";
  dir.write("data.img", "");
  std::optional<PlatformError> error = start(script);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->description, "no initrd");
  queue.runAndWait([&] { machine.reset(); });
  initrd = dir.write("initrd.img", "ramdisk bytes");
  error = start(script);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->description.starts_with("initrd /proc/self/fd/")) << error->description;
  EXPECT_TRUE(error->description.ends_with(" ramdisk bytes")) << error->description;
  queue.runAndWait([&] { machine.reset(); });
  // A ramdisk gone since the options were checked fails the start.
  unlink(initrd->c_str());
  error = start(script);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->description, "cannot open the initial ramdisk " + *initrd + ": No such file or directory");
}

TEST_F(QemuMachineTest, TheEmulatorsMessagesReachNoTerminalAsControlCharacters) {
  dir.write("data.img", "");
  std::optional<PlatformError> error = start("#!/bin/bash\nprintf 'qemu: \\033[2Jcleared\\a\\tdone\\r\\n' >&2\nexit 1\n");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->description, "qemu: \\x1b[2Jcleared\\x07\\x09done");
}

TEST_F(QemuMachineTest, AFifoInPlaceOfADiskImageIsRefusedWithoutWaiting) {
  std::string fifo = dir / "data.img";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::optional<PlatformError> error = start("#!/bin/bash\nexit 0\n");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->description, "cannot open the disk image " + fifo + ": not a regular file");
}

TEST_F(QemuMachineTest, TheGuestRunsAfterContThenItsPowerOffReachesTheDelegate) {
  dir.write("data.img", "");
  std::optional<PlatformError> error = start(emulatorScript(
      "sleep 0.2\n"
      "echo '{\"event\": \"SHUTDOWN\", \"data\": {\"guest\": true, \"reason\": \"guest-shutdown\"}}' >&3\n"
      "exit 0"));
  ASSERT_FALSE(error.has_value()) << error->description;
  EXPECT_TRUE(dataLockedAtStart) << "the running emulator holds the data disk's lock";
  std::future<std::string> ended = delegate.ended.get_future();
  ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(ended.get(), "poweroff");
  EXPECT_EQ(state(), kMachineStateStopped);
  EXPECT_FALSE(lockedByAnother(dataPath()));
}

TEST_F(QemuMachineTest, AnEndThatIsNotTheGuestsPowerOffIsAFailure) {
  dir.write("data.img", "");
  std::optional<PlatformError> error = start(emulatorScript(
      "echo 'qemu-system-x86_64: terminating on signal 15' >&2\n"
      "echo '{\"event\": \"SHUTDOWN\", \"data\": {\"guest\": false, \"reason\": \"host-signal\"}}' >&3\n"
      "exit 0"));
  ASSERT_FALSE(error.has_value()) << error->description;
  std::future<std::string> ended = delegate.ended.get_future();
  ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(ended.get(), "the emulator shut down (host-signal): qemu-system-x86_64: terminating on signal 15");
  EXPECT_EQ(state(), kMachineStateError);
}

// What the machine makes of the emulator's last words on its monitor: the
// guest's restart, and messages of the wrong shape, which change nothing.
TEST_F(QemuMachineTest, ShutdownReasonsAndMalformedMessagesOnTheMonitor) {
  dir.write("data.img", "");
  const std::string powerOff = "{\"event\": \"SHUTDOWN\", \"data\": {\"guest\": true, \"reason\": \"guest-shutdown\"}}";
  struct Case {
    std::string lines;
    std::string outcome;
  };
  const Case cases[] = {
      {"{\"event\": \"SHUTDOWN\", \"data\": {\"guest\": true, \"reason\": \"guest-reset\"}}", "restart"},
      {"{\"event\": \"GUEST_PANICKED\", \"data\": {\"action\": \"pause\"}}\n"
       "{\"event\": \"SHUTDOWN\", \"data\": {\"guest\": true, \"reason\": \"guest-panic\"}}",
       "restart"},
      {"{\"event\": 5}\n"
       "{\"event\": \"SHUTDOWN\", \"data\": {\"guest\": \"yes\", \"reason\": 1}}\n"
       "{\"event\": \"SHUTDOWN\", \"data\": 7}\n"
       "{\"event\": \"SHUTDOWN\"}\n"
       "{\"id\": \"seven\", \"return\": {}}\n"
       "{\"id\": 99, \"return\": {}}\n"
       "[1, 2]\nnot json at all\n" + powerOff,
       "poweroff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    delegate.ended = std::promise<std::string>();
    std::optional<PlatformError> error = start(emulatorScript("cat >&3 <<'EOF'\n" + c.lines + "\nEOF\nexit 0"));
    ASSERT_FALSE(error.has_value()) << error->description;
    std::future<std::string> ended = delegate.ended.get_future();
    ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(ended.get(), c.outcome);
    EXPECT_EQ(state(), kMachineStateStopped);
    queue.runAndWait([&] { machine.reset(); });
  }
}

// Reaped elsewhere (the system does, when SIGCHLD is ignored), the emulator's
// end cannot be known clean, even after a power-off event.
TEST_F(QemuMachineTest, AnEndWithoutItsExitStatusIsAFailure) {
  dir.write("data.img", "");
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &previous);
  std::optional<PlatformError> error = start(emulatorScript(
      "echo '{\"event\": \"SHUTDOWN\", \"data\": {\"guest\": true, \"reason\": \"guest-shutdown\"}}' >&3\n"
      "exit 0"));
  ASSERT_FALSE(error.has_value()) << error->description;
  std::future<std::string> ended = delegate.ended.get_future();
  ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready);
  std::string outcome = ended.get();
  sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(outcome.rfind("the emulator ended with an exit status that cannot be known", 0), 0u) << outcome;
  EXPECT_EQ(state(), kMachineStateError);
}

bool gone(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST_F(QemuMachineTest, WhatTheEmulatorStartedGoesWithItsStop) {
  dir.write("data.img", "");
  std::string forked = dir / "forked";
  std::optional<PlatformError> error = start(emulatorScript("sleep 600 &\necho $! > " + forked + "\nexec sleep 600"));
  ASSERT_FALSE(error.has_value()) << error->description;
  std::string pidText;
  for (int i = 0; i < 300 && pidText.empty(); ++i) {
    std::ifstream file(forked);
    std::getline(file, pidText);
    if (pidText.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(pidText.empty());
  std::promise<void> stopped;
  queue.runAndWait([&] { machine->stop([&](std::optional<PlatformError>) { stopped.set_value(); }); });
  ASSERT_EQ(stopped.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(gone(std::stoi(pidText))) << "the emulator's own child outlived the stop";
}

// The emulator's data disk is the very file the program locked (a lock on
// it from that open file succeeds again), and the lock outlives the guest.
TEST_F(QemuMachineTest, TheLockedDiskIsTheEmulatorsDataDisk) {
  dir.write("data.img", "");
  int locked = open(dataPath().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(flock(locked, LOCK_EX | LOCK_NB), 0);
  adoptedLock = locked;
  std::string answer = dir / "answer";
  std::optional<PlatformError> error = start(emulatorScript(
      "if flock -xn 8 true; then echo same > " + answer + "; else echo other > " + answer + "; fi\n"
      "echo '{\"event\": \"SHUTDOWN\", \"data\": {\"guest\": true, \"reason\": \"guest-shutdown\"}}' >&3\n"
      "exit 0"));
  ASSERT_FALSE(error.has_value()) << error->description;
  std::future<std::string> ended = delegate.ended.get_future();
  ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(ended.get(), "poweroff");
  EXPECT_EQ(test::readFile(answer), "same\n");
  EXPECT_TRUE(lockedByAnother(dataPath())) << "the lock is kept as long as the helper lives";
}

TEST_F(QemuMachineTest, AFailedStartLetsGoOfTheLockedDisk) {
  dir.write("data.img", "");
  int locked = open(dataPath().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(flock(locked, LOCK_EX | LOCK_NB), 0);
  adoptedLock = locked;
  std::optional<PlatformError> error = start("#!/bin/bash\necho 'qemu: no' >&2\nexit 1\n");
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(dataLockedAtStart) << "a failed start must not look like a disk in use";
}

TEST_F(QemuMachineTest, AForcedStopCompletesOnlyOnceTheEmulatorIsGone) {
  dir.write("data.img", "");
  std::optional<PlatformError> error = start(emulatorScript("exec sleep 600"));
  ASSERT_FALSE(error.has_value()) << error->description;
  std::promise<std::optional<PlatformError>> stopped;
  bool canStop = false;
  queue.runAndWait([&] {
    canStop = machine->canStop();
    machine->stop([&](std::optional<PlatformError> stopError) {
      dataLockedAtStart = lockedByAnother(dataPath());
      stopped.set_value(stopError);
    });
    EXPECT_EQ(machine->state(), kMachineStateStopping);
    EXPECT_FALSE(machine->canStop());
  });
  EXPECT_TRUE(canStop);
  std::future<std::optional<PlatformError>> outcome = stopped.get_future();
  ASSERT_EQ(outcome.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(outcome.get().has_value());
  EXPECT_FALSE(dataLockedAtStart) << "the stop completed before the emulator let go of the disk";
  EXPECT_EQ(state(), kMachineStateStopped);
  // The delegate hears nothing of an end the stop asked for.
  EXPECT_EQ(delegate.ended.get_future().wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
}

// An emulator that never greets its monitor holds no stop: it is killed at
// once, the stop completes, and then the start, with its error.
TEST_F(QemuMachineTest, AStopDuringAStartThatNeverCompletesKillsTheEmulator) {
  dir.write("data.img", "");
  int locked = open(dataPath().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(flock(locked, LOCK_EX | LOCK_NB), 0);
  adoptedLock = locked;
  std::string pidFile = dir / "emulator.pid";
  std::promise<std::optional<PlatformError>> started;
  begin("#!/bin/bash\necho $$ > " + pidFile + ".new && mv " + pidFile + ".new " + pidFile + "\nexec sleep 600\n",
        started);
  pid_t emulator = 0;
  for (int i = 0; i < 300 && emulator <= 0; ++i) {
    std::ifstream file(pidFile);
    if (!(file >> emulator)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GT(emulator, 0);
  bool canStop = false;
  bool startCompletedFirst = true;
  std::promise<std::optional<PlatformError>> stopped;
  queue.runAndWait([&] {
    canStop = machine->canStop();
    machine->stop([&](std::optional<PlatformError> error) {
      startCompletedFirst = startCompleted;
      stopped.set_value(error);
    });
  });
  EXPECT_TRUE(canStop);
  std::future<std::optional<PlatformError>> stopOutcome = stopped.get_future();
  ASSERT_EQ(stopOutcome.wait_for(kWait), std::future_status::ready);
  std::optional<PlatformError> stopError = stopOutcome.get();
  EXPECT_FALSE(stopError.has_value()) << stopError->description;
  EXPECT_FALSE(startCompletedFirst) << "the stop that was asked is told first";
  std::future<std::optional<PlatformError>> startOutcome = started.get_future();
  ASSERT_EQ(startOutcome.wait_for(kWait), std::future_status::ready);
  std::optional<PlatformError> startError = startOutcome.get();
  ASSERT_TRUE(startError.has_value());
  EXPECT_EQ(startError->description, "the virtual machine was stopped before its guest ran");
  EXPECT_FALSE(dataLockedAtStart) << "no guest ran: the disk is free";
  EXPECT_EQ(state(), kMachineStateStopped);
  EXPECT_TRUE(gone(emulator));
}

// The helper itself, its emulator a stand-in that never greets: a SIGTERM
// during the start ends the run as a forced stop does, with status 0.
TEST(QemuHelper, ASignalDuringAStartThatNeverCompletesEndsAsTheStopAsked) {
  test::GuestRun run;
  std::string emulator = run.dir().write("emulator", "#!/bin/sh\nexec sleep 600\n");
  // The helper runs its emulator contained, as another user.
  chmod(emulator.c_str(), 0755);
  test::GuestLaunch options;
  options.kernel = run.dir().write("kernel", bootImage());
  options.rootfs = run.dir().write("root.img", "root");
  options.environment["MOVIK_QEMU"] = emulator;
  run.launch(options);
  pid_t child = run.emulator(kWait);
  ASSERT_GT(child, 0) << run.err();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(run.lines(), (std::vector<nlohmann::json>{{{"event", "stopped"}, {"clean", false}}})) << run.out();
  EXPECT_NE(run.err().find("movik-vm: SIGTERM: forced stop\n"), std::string::npos) << run.err();
  EXPECT_EQ(run.err().find("cannot be stopped"), std::string::npos) << run.err();
  EXPECT_TRUE(gone(child));
}

}  // namespace
}  // namespace movik
