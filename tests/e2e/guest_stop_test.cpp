// The shipped helper on the real test guest under the host's emulator: every
// way a run ends, and what it leaves behind (nothing).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <set>

#include "machine/console.h"
#include "platform/qemu/qemu_machine.h"
#include "support/guest_run.h"

namespace movik::test {
namespace {

using json = nlohmann::json;

class GuestStops : public GuestTest {};

json stoppedWith(bool clean) { return json{{"event", "stopped"}, {"clean", clean}}; }

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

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

// What of the helper's is also open in the emulator, other than what it was
// given (its messages' pipe and the console's pipe) and devices.
std::vector<std::string> sharedDescriptors(pid_t helper, pid_t emulator) {
  std::map<int, std::string> theirs = descriptorTargets(emulator);
  std::set<std::string> given = {theirs[kChildStderrFd], theirs[kChildConsoleFd]};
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
  EXPECT_EQ(sharedDescriptors(run.pid(), emulator), std::vector<std::string>());
  // Its own process group: a terminal's Ctrl-C is the helper's alone.
  EXPECT_EQ(getpgid(emulator), emulator);
  // The data disk's lock lasts as long as the emulator, which holds the disk.
  std::map<int, std::string> theirs = descriptorTargets(emulator);
  EXPECT_EQ(theirs[kChildFirstDiskFd + 1], run.dataPath());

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

TEST_F(GuestStops, AGuestRestartIsSeenOnTheConsoleAndStopsTheRun) {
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
  // The stamps start over after the panic: the new boot's lines are stamped
  // under one second again.
  size_t panic = console.find("Kernel panic");
  EXPECT_NE(console.find("[    0.", panic), std::string::npos) << console;
}

TEST_F(GuestStops, AnEmulatorKilledFromOutsideIsAFailure) {
  GuestRun run;
  run.writeActions({"hang"});
  run.launch();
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
