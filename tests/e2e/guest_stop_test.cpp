// The shipped helper on the real test guest under the host's emulator: every
// way a run ends, and what it leaves behind (nothing).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <set>

#include "machine/console.h"
#include "platform/host_checks.h"
#include "platform/qemu/qemu_machine.h"
#include "support/guest_run.h"

namespace movik::test {
namespace {

using json = nlohmann::json;

class GuestStops : public GuestTest {};

json stoppedWith(bool clean) { return json{{"event", "stopped"}, {"clean", clean}}; }

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string statusOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

bool hasStampedLine(const std::string& console) {
  std::istringstream lines(console);
  std::string line;
  while (std::getline(lines, line)) {
    if (kernelTimestamp(line.data(), line.size()) >= 0) return true;
  }
  return false;
}

TEST_F(GuestStops, APowerOffFromTheGuestIsACleanStop) {
  GuestRun run;
  run.writeActions({"console hello from the guest", "poweroff"});
  run.launch();
  ASSERT_EQ(run.waitEvent("booted"), (json{{"event", "booted"}, {"egress", 2}})) << run.err();
  pid_t emulator = run.emulator();
  ASSERT_GT(emulator, 0);
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(run.lines(), (std::vector<json>{{{"event", "booted"}, {"egress", 2}}, stoppedWith(true)}));
  // The kernel's stamped lines, then the init's.
  std::string console = run.console();
  EXPECT_TRUE(hasStampedLine(console)) << console;
  EXPECT_NE(console.find("movik-init: ready"), std::string::npos) << console;
  EXPECT_NE(console.find("movik-init: hello from the guest"), std::string::npos) << console;
  EXPECT_FALSE(exists(run.runDir() + "/control.sock"));
  EXPECT_TRUE(processGone(emulator, std::chrono::milliseconds(0))) << "the emulator was not reaped";
}

// Whether the emulator's descriptor is open for appending: its console,
// which it opens so from the descriptor set it was given.
bool appending(pid_t pid, int fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  std::string field;
  std::string flags;
  while (info >> field) {
    if (field == "flags:") info >> flags;
  }
  return !flags.empty() && (std::stoul(flags, nullptr, 8) & O_APPEND) != 0;
}

// What of the helper's is also open in the emulator, other than what it was
// given (its messages' pipe, the console's pipe, and the data disk, whose
// locked file both hold on purpose) and devices. The emulator moves what
// it is given in descriptor sets to numbers of its own.
std::vector<std::string> sharedDescriptors(pid_t helper, pid_t emulator, const std::string& data) {
  std::map<int, std::string> theirs = descriptorTargets(emulator);
  std::set<std::string> given = {theirs[kChildStderrFd], data};
  for (const auto& [fd, target] : theirs) {
    if (target.rfind("pipe:", 0) == 0 && appending(emulator, fd)) given.insert(target);
  }
  std::set<std::string> ours;
  for (const auto& [fd, target] : descriptorTargets(helper)) ours.insert(target);
  std::vector<std::string> shared;
  for (const auto& [fd, target] : theirs) {
    // Anonymous inodes share one name; the emulator's own are many.
    if (target.rfind("anon_inode:", 0) == 0 || target.rfind("/dev/", 0) == 0 || given.count(target)) continue;
    if (ours.count(target)) shared.push_back(std::to_string(fd) + " -> " + target);
  }
  return shared;
}

TEST_F(GuestStops, SigtermForcesTheStopOfAnEmulatorThatHoldsNothingOfTheHelper) {
  GuestRun run;
  run.writeActions({"hang"});
  run.launch();
  ASSERT_FALSE(run.waitEvent("booted").is_null()) << run.err();
  ASSERT_TRUE(run.waitConsole("movik-init: ready"));
  pid_t emulator = run.emulator();
  ASSERT_GT(emulator, 0);
  EXPECT_EQ(sharedDescriptors(run.pid(), emulator, run.dataPath()), std::vector<std::string>());
  // Its own process group: a terminal's Ctrl-C is the helper's alone.
  EXPECT_EQ(getpgid(emulator), emulator);
  // The data disk's lock lasts as long as the emulator, which holds the disk.
  std::map<int, std::string> theirs = descriptorTargets(emulator);
  EXPECT_TRUE(std::any_of(theirs.begin(), theirs.end(), [&](const auto& fd) { return fd.second == run.dataPath(); }));
  // The emulator runs under its system call filter, unable to gain
  // privileges.
  std::string status = statusOf(emulator);
  EXPECT_NE(status.find("\nSeccomp:\t2\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;

  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(run.lines().back(), stoppedWith(false));
  EXPECT_NE(run.err().find("movik-vm: SIGTERM: forced stop"), std::string::npos) << run.err();
  EXPECT_TRUE(processGone(emulator, std::chrono::milliseconds(0)));
}

TEST_F(GuestStops, AStopCommandSeesAPowerOffWithinItsGraceTime) {
  GuestRun run;
  run.writeActions({"sleep 1000", "poweroff"});
  run.launch();
  ASSERT_FALSE(run.waitEvent("booted").is_null()) << run.err();
  run.writeInput("{\"op\":\"stop\",\"graceMs\":60000}\n");
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(run.lines().back(), stoppedWith(true));
  EXPECT_EQ(run.err().find("forced stop"), std::string::npos) << run.err();
}

TEST_F(GuestStops, AStopCommandForcesTheStopWhenTheGraceTimeEnds) {
  GuestRun run;
  run.writeActions({"hang"});
  run.launch();
  ASSERT_FALSE(run.waitEvent("booted").is_null()) << run.err();
  ASSERT_TRUE(run.waitConsole("movik-init: ready"));
  pid_t emulator = run.emulator();
  run.writeInput("{\"op\":\"stop\",\"graceMs\":200}\n");
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(run.lines().back(), stoppedWith(false));
  EXPECT_NE(run.err().find("the guest did not power off in time: forced stop"), std::string::npos) << run.err();
  EXPECT_TRUE(processGone(emulator, std::chrono::milliseconds(0)));
}

TEST_F(GuestStops, AGuestPanicIsReportedAsARestartBeforeTheGuestBootsAgain) {
  GuestRun run;
  run.writeActions({"panic"});
  run.launch();
  ASSERT_FALSE(run.waitEvent("booted").is_null()) << run.err();
  json error = run.waitEvent("error");
  EXPECT_EQ(error["message"], "the guest restarted (a kernel panic or a reboot); see console.log") << run.err();
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(run.lines().back(), stoppedWith(false));
  std::string console = run.console();
  EXPECT_NE(console.find("Kernel panic"), std::string::npos) << console;
  // The emulator told the panic: the guest never started over, so no line
  // after the panic is stamped under one second again.
  size_t panic = console.find("Kernel panic");
  EXPECT_EQ(console.find("[    0.", panic), std::string::npos) << console;
  EXPECT_EQ(occurrences(console, "movik-init: ready"), 1u) << console;
}

// A kernel image cut short passes the header check, then resets the machine
// again and again: the first reset ends the run.
TEST_F(GuestStops, AGuestThatResetsIsReportedAsARestart) {
  GuestRun run;
  std::ifstream whole(guest.kernel, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
  GuestLaunch options;
  options.kernel = run.dir().write("cut-kernel", image.substr(0, image.size() / 2));
  run.launch(options);
  EXPECT_EQ(run.wait(), 0) << run.err();
  std::string out = run.out();
  EXPECT_NE(out.find("the guest restarted (a kernel panic or a reboot)"), std::string::npos) << out << run.err();
}

// Also when the parent left SIGCHLD ignored, which would lose the emulator's
// exit status.
TEST_F(GuestStops, AnEmulatorKilledFromOutsideIsAFailure) {
  GuestRun run;
  run.writeActions({"hang"});
  GuestLaunch options;
  options.ignoreChildSignal = true;
  run.launch(options);
  ASSERT_FALSE(run.waitEvent("booted").is_null()) << run.err();
  pid_t emulator = run.emulator();
  ASSERT_GT(emulator, 0);
  kill(emulator, SIGKILL);
  json error = run.waitEvent("error");
  std::string message = error.value("message", "");
  EXPECT_EQ(message.rfind("the virtual machine stopped: the emulator was killed by signal 9 (SIGKILL)", 0), 0u) << message;
  EXPECT_EQ(run.wait(), 1) << run.err();
  EXPECT_EQ(run.lines().back(), stoppedWith(false));
}

// Dead, whether or not its parent has reaped it yet.
bool dead(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The processes other than this one in its process namespace.
std::vector<pid_t> processesBeside(pid_t pid) {
  auto nsOf = [](const std::string& process) {
    char target[128] = {};
    ssize_t n = readlink(("/proc/" + process + "/ns/pid").c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  };
  std::string own = nsOf(std::to_string(pid));
  std::vector<pid_t> found;
  DIR* folder = opendir("/proc");
  while (folder && own != "") {
    dirent* entry = readdir(folder);
    if (!entry) break;
    pid_t other = std::atoi(entry->d_name);
    if (other > 0 && other != pid && nsOf(entry->d_name) == own) found.push_back(other);
  }
  if (folder) closedir(folder);
  return found;
}

// An emulator whose kill stays pending (as for a process stuck in the
// kernel; here this process holds it at its exit through ptrace) is given up
// after about ten seconds. What it started (behind a wrapper named by
// MOVIK_QEMU) is gone all the same, and its data disk stays locked for as long
// as it lives.
TEST_F(GuestStops, AnEmulatorThatCannotEndIsGivenUp) {
  GuestRun run;
  std::optional<std::string> qemu = findQemuSystem(nullptr, "/usr/bin:/usr/local/bin");
  ASSERT_TRUE(qemu.has_value());
  std::string wrapper = run.dir().write("qemu-wrapper", "#!/bin/sh\nsleep 600 &\nexec " + *qemu + " \"$@\"\n");
  chmod(wrapper.c_str(), 0755);
  run.writeActions({"hang"});
  GuestLaunch options;
  options.environment["MOVIK_QEMU"] = wrapper;
  run.launch(options);
  ASSERT_FALSE(run.waitEvent("booted").is_null()) << run.err();
  ASSERT_TRUE(run.waitConsole("movik-init: ready"));
  pid_t emulator = run.emulator();
  ASSERT_GT(emulator, 0);
  // What the wrapper started: the other process of the emulator's own
  // process namespace.
  pid_t sleeper = 0;
  for (pid_t other : processesBeside(emulator)) sleeper = other;
  ASSERT_GT(sleeper, 0);
  ASSERT_EQ(ptrace(PTRACE_SEIZE, emulator, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT)), 0)
      << std::strerror(errno);

  auto forcedBefore = std::chrono::steady_clock::now();
  run.writeInput("{\"op\":\"stop\",\"graceMs\":0}\n");
  json error = run.waitEvent("error", std::chrono::seconds(60));
  auto took = std::chrono::steady_clock::now() - forcedBefore;
  EXPECT_EQ(error.value("message", ""), "the virtual machine cannot be stopped") << run.err();
  // At its promised time: about ten seconds after the forced stop began,
  // never before, and not long after (the slack is for loaded machines).
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_GE(took, std::chrono::milliseconds(9750)) << "given up after " << ms << " ms";
  EXPECT_LE(took, std::chrono::seconds(20)) << "given up after " << ms << " ms";
  EXPECT_EQ(run.wait(), 1) << run.err();
  EXPECT_EQ(run.lines().back(), stoppedWith(false));

  EXPECT_TRUE(dead(sleeper, std::chrono::seconds(10))) << "what the emulator started outlived the stop";

  // The emulator may still write to the disk: a second helper is refused it.
  GuestRun next;
  GuestLaunch again;
  again.data = run.dataPath();
  next.launch(again);
  EXPECT_EQ(next.wait(), 64) << next.err();
  EXPECT_NE(next.out().find("is in use by another helper or virtual machine"), std::string::npos) << next.out();

  // Let it end: it waits at its exit for this process.
  int status = 0;
  EXPECT_EQ(waitpid(emulator, &status, __WALL), emulator);
  EXPECT_EQ(status >> 8, SIGTRAP | (PTRACE_EVENT_EXIT << 8)) << "held at its exit";
  ptrace(PTRACE_DETACH, emulator, nullptr, nullptr);
  EXPECT_TRUE(reapAdopted(emulator));
  while (waitpid(sleeper, nullptr, WNOHANG) > 0) {
  }
}

TEST_F(GuestStops, AHelperKilledOutrightTakesItsEmulatorAndItsLockWithIt) {
  GuestRun run;
  run.writeActions({"hang"});
  run.launch();
  ASSERT_FALSE(run.waitEvent("booted").is_null()) << run.err();
  pid_t emulator = run.emulator();
  ASSERT_GT(emulator, 0);
  run.signal(SIGKILL);
  EXPECT_EQ(run.wait(), -1);
  EXPECT_EQ(run.signalled(), SIGKILL);
  // Orphaned, it comes to this process (the subreaper) and ends.
  EXPECT_TRUE(reapAdopted(emulator)) << "the emulator outlived its helper";

  GuestRun next;
  next.writeActions({"poweroff"}, run.dataPath());
  GuestLaunch options;
  options.data = run.dataPath();
  next.launch(options);
  EXPECT_EQ(next.wait(), 0) << next.err();
  EXPECT_EQ(next.lines().back(), stoppedWith(true));
}

}  // namespace
}  // namespace movik::test
