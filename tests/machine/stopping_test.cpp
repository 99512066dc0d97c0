// How a started helper ends, one scenario per way out, from outside: through
// the helper on the fake platform, with signals and the fake machine.
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_machine.h"

namespace movik::test {
namespace {

using nlohmann::json;

// Forced stops and failures end with clean false, even where the exit status is 0; only a
// power-off of the guest's own ends with kStoppedClean.
const json kStopped = {{"event", "stopped"}, {"clean", false}};
const json kStoppedClean = {{"event", "stopped"}, {"clean", true}};

json errorLine(const std::string& message) { return json{{"event", "error"}, {"message", message}}; }

// A stop is given up about ten seconds after the first forced stop began:
// never before, and not long after (the slack is for loaded machines).
constexpr std::chrono::seconds kGiveUpAfter{10};

// forcedBefore must be read before the signal or command is sent, so the measured span can only be
// longer than the helper's own wait. The accepted range is 9.75 to 20 seconds: the quarter second
// below absorbs clock rounding, the double above a slow machine.
void expectGivenUpOnTime(std::chrono::steady_clock::time_point forcedBefore) {
  auto took = std::chrono::steady_clock::now() - forcedBefore;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_GE(took, kGiveUpAfter - std::chrono::milliseconds(250)) << "given up after " << ms << " ms";
  EXPECT_LE(took, kGiveUpAfter * 2) << "given up after " << ms << " ms";
}

// Boots the helper and waits for "booted".
void boot(FakeMachine& fake) {
  // boot() has to return void, because ASSERT_FALSE returns from the function it stands in.
  fake.launchRun();
  ASSERT_FALSE(fake.waitLine("booted").is_null()) << fake.err();
}

TEST(Stopping, TheGuestPoweringOffIsACleanStop) {
  FakeMachine fake;
  boot(fake);
  fake.powerOff();
  EXPECT_EQ(fake.wait(), 0);
  // Comparing the whole list, not just its last entry, also proves that no error line or second
  // "stopped" was printed.
  EXPECT_EQ(fake.lines(), (std::vector<json>{{{"event", "booted"}, {"egress", 2}}, kStoppedClean}));
  EXPECT_EQ(fake.err(), "");
  EXPECT_EQ(fake.countFake("stop"), 0) << "the helper never stops a machine that stopped";
  EXPECT_NE(access((fake.runDir() + "/control.sock").c_str(), F_OK), 0) << "control.sock left behind";
}

TEST(Stopping, TheMachineFailingIsReportedThenStopped) {
  FakeMachine fake;
  boot(fake);
  fake.fail(fakeError("the hypervisor gave up", 9));
  EXPECT_EQ(fake.wait(), 1);
  std::vector<json> lines = fake.lines();
  // Checked with ASSERT because the indexes below would otherwise read past the end of a shorter
  // list.
  ASSERT_EQ(lines.size(), 3u) << fake.out();
  EXPECT_EQ(lines[1], errorLine("the virtual machine stopped: the hypervisor gave up"));
  EXPECT_EQ(lines[2], kStopped);
}

TEST(Stopping, ASignalDuringTheStartWaitsForItThenForcesTheStop) {
  FakeMachine fake;
  fake.script["hold"] = {"start"};
  fake.launchRun();
  // The signal must fall inside the pending start, so wait until the machine has been asked to
  // start before sending it.
  ASSERT_TRUE(fake.waitFake("start"));
  fake.signal(SIGTERM);
  ASSERT_TRUE(fake.waitErr("movik-vm: SIGTERM: forced stop\n"));
  // Nothing is stopped while the start is pending and cannot be called off.
  ASSERT_TRUE(fake.waitFake("canStop"));
  // The canStop call seen above shows that the helper is already trying to stop, so a count of
  // zero here means it held back, not that it had yet to get there.
  EXPECT_EQ(fake.countFake("stop"), 0);
  fake.release("start");
  EXPECT_EQ(fake.wait(), 0);
  // The released start still completes, so "booted" is printed before the forced stop ends the
  // run.
  EXPECT_EQ(fake.lines(), (std::vector<json>{{{"event", "booted"}, {"egress", 2}}, kStopped}));
  EXPECT_EQ(fake.countFake("stop"), 1);
  EXPECT_EQ(fake.err(), "movik-vm: SIGTERM: forced stop\n");
}

TEST(Stopping, AStartThatNeverCompletesIsGivenUpLikeAMachineThatCannotStop) {
  FakeMachine fake;
  fake.script["hold"] = {"start"};
  fake.launchRun();
  ASSERT_TRUE(fake.waitFake("start"));
  auto forcedBefore = std::chrono::steady_clock::now();
  fake.signal(SIGTERM);
  // Forty seconds is twice the latest accepted time, so a helper that gives up late still ends
  // within the wait and fails in expectGivenUpOnTime with its measured time.
  EXPECT_EQ(fake.wait(std::chrono::seconds(40)), 1);
  expectGivenUpOnTime(forcedBefore);
  // No "booted" line comes first, since the start is held to the end.
  EXPECT_EQ(fake.lines(), (std::vector<json>{errorLine("the virtual machine cannot be stopped"), kStopped}));
  EXPECT_EQ(fake.err(), "movik-vm: SIGTERM: forced stop\n");
}

// A machine that can call its start off (an emulator killed before its
// guest runs) is stopped at once, and the run ends as the stop asked.
TEST(Stopping, AStartTheMachineCanCallOffIsStoppedAtOnce) {
  FakeMachine fake;
  fake.script["hold"] = {"start"};
  // The start stays held for the whole run; canStop being true is all that differs from the test
  // above, and it turns giving up with status 1 into a stop with status 0.
  fake.script["canStop"] = true;
  fake.launchRun();
  ASSERT_TRUE(fake.waitFake("start"));
  fake.signal(SIGTERM);
  EXPECT_EQ(fake.wait(), 0);
  EXPECT_EQ(fake.lines(), (std::vector<json>{kStopped}));
  EXPECT_EQ(fake.countFake("stop"), 1);
  EXPECT_EQ(fake.err(), "movik-vm: SIGTERM: forced stop\n");
}

TEST(Stopping, AFailedStopIsReportedWithStatusOne) {
  FakeMachine fake;
  // The script is filled in before boot() launches the helper, as in the other tests.
  fake.script["stopError"] = fakeError("the machine refused", 4);
  boot(fake);
  fake.signal(SIGINT);
  EXPECT_EQ(fake.wait(), 1);
  std::vector<json> lines = fake.lines();
  ASSERT_EQ(lines.size(), 3u) << fake.out();
  EXPECT_EQ(lines[1], errorLine("stop: the machine refused"));
  EXPECT_EQ(lines[2], kStopped);
  EXPECT_EQ(fake.err(), "movik-vm: SIGINT: forced stop\n");
}

TEST(Stopping, AMachineAlreadyStoppedOrInErrorNeedsNoStop) {
  for (int state : {0, 3}) {
    FakeMachine fake;
    fake.script["state"] = state;
    boot(fake);
    fake.signal(SIGTERM);
    EXPECT_EQ(fake.wait(), 0) << state;
    // The machine is already down, yet clean is false: the run ended by a signal, with no
    // power-off reported by the guest.
    EXPECT_EQ(fake.lines().back(), kStopped);
    EXPECT_EQ(fake.countFake("stop"), 0);
    // Not even canStop is asked, so the machine's state has to be looked at before the first
    // check.
    EXPECT_EQ(fake.countFake("canStop"), 0);
  }
}

TEST(Stopping, AMachineThatNeverBecomesStoppableIsGivenUpAfterOneHundredWaits) {
  FakeMachine fake;
  fake.script["canStop"] = false;
  boot(fake);
  fake.signal(SIGTERM);
  EXPECT_EQ(fake.wait(), 1);
  std::vector<json> lines = fake.lines();
  ASSERT_EQ(lines.size(), 3u) << fake.out();
  EXPECT_EQ(lines[1], errorLine("the virtual machine cannot be stopped"));
  EXPECT_EQ(lines[2], kStopped);
  // One check comes at once and one after each of the hundred waits, which makes 101.
  EXPECT_EQ(fake.countFake("canStop"), 101) << "forceStop(0) to forceStop(100)";
  EXPECT_EQ(fake.countFake("stop"), 0);
}

// A stop the machine never completes (an emulator that cannot die) is given
// up about ten seconds after the forced stop began, whichever way it began.
TEST(Stopping, AStopThatNeverCompletesIsGivenUpWithStatusOne) {
  for (std::string way : {"SIGTERM", "stop command"}) {
    SCOPED_TRACE(way);
    FakeMachine fake;
    // The stop is asked for and recorded, but its completion is held back and never released.
    fake.script["hold"] = {"stop"};
    boot(fake);
    auto forcedBefore = std::chrono::steady_clock::now();
    if (way == "SIGTERM") {
      fake.signal(SIGTERM);
    } else {
      // A grace of zero makes the command force the stop straight away, so both ways are measured
      // against the same limit.
      fake.writeInput("{\"op\":\"stop\",\"graceMs\":0}\n");
    }
    ASSERT_TRUE(fake.waitFake("stop"));
    EXPECT_EQ(fake.wait(), 1);
    expectGivenUpOnTime(forcedBefore);
    std::vector<json> lines = fake.lines();
    ASSERT_EQ(lines.size(), 3u) << fake.out();
    EXPECT_EQ(lines[1], errorLine("the virtual machine cannot be stopped"));
    EXPECT_EQ(lines[2], kStopped);
    // Still one after the whole wait: a stop that hangs is not asked for again.
    EXPECT_EQ(fake.countFake("stop"), 1);
  }
}

TEST(Stopping, AMachineStoppableAtTheLastCheckIsStoppedNormally) {
  FakeMachine fake;
  // The parentheses matter: they build an array of 100 false values, where braces would build the
  // two-element array [100, false]. With the true added below, checks 1 to 100 are refused and
  // check 101, the last one made, succeeds.
  json answers(100, false);
  answers.push_back(true);
  fake.script["canStop"] = answers;
  boot(fake);
  fake.signal(SIGTERM);
  EXPECT_EQ(fake.wait(), 0);
  EXPECT_EQ(fake.lines().back(), kStopped);
  EXPECT_EQ(fake.lines().size(), 2u) << fake.out();
  EXPECT_EQ(fake.countFake("canStop"), 101);
  EXPECT_EQ(fake.countFake("stop"), 1);
}

TEST(Stopping, APowerOffAndAStopCompletionTogetherPrintOneStopped) {
  FakeMachine fake;
  fake.script["hold"] = {"stop"};
  boot(fake);
  fake.signal(SIGTERM);
  ASSERT_TRUE(fake.waitFake("stop"));
  // The power-off is sent while the stop is still pending, then the stop completes as well. The
  // power-off decides the outcome, so the one "stopped" line is clean although a forced stop had
  // begun.
  fake.powerOff();
  fake.release("stop");
  EXPECT_EQ(fake.wait(), 0);
  EXPECT_EQ(fake.lines(), (std::vector<json>{{{"event", "booted"}, {"egress", 2}}, kStoppedClean}));
}

TEST(Stopping, ASecondSignalStartsNoSecondStop) {
  FakeMachine fake;
  fake.script["hold"] = {"stop"};
  boot(fake);
  fake.signal(SIGTERM);
  ASSERT_TRUE(fake.waitFake("stop"));
  fake.signal(SIGINT);
  // The second signal must have been handled before the stop is released; otherwise the run could
  // end first and the count of one would prove nothing.
  ASSERT_TRUE(fake.waitErr("SIGINT: forced stop"));
  fake.release("stop");
  EXPECT_EQ(fake.wait(), 0);
  EXPECT_EQ(fake.lines().back(), kStopped);
  EXPECT_EQ(fake.lines().size(), 2u) << fake.out();
  EXPECT_EQ(fake.countFake("stop"), 1) << "the machine was asked to stop again";
}

TEST(Stopping, AParentThatStoppedReadingDoesNotEndTheHelperBySIGPIPE) {
  FakeMachine fake;
  LaunchOptions options = withArgs(fake.runArgs());
  options.outputUnread = true;
  fake.launch(options);
  // With nobody reading the output there is no line to wait for, so a call to the fake machine
  // shows how far the helper has come.
  ASSERT_TRUE(fake.waitFake("memoryWatch"));  // "booted" went nowhere
  fake.powerOff();
  // A helper killed by SIGPIPE would not end with status 0.
  EXPECT_EQ(fake.wait(), 0);
}

TEST(Stopping, AGuestRestartOnTheConsoleStopsTheHelper) {
  FakeMachine fake;
  boot(fake);
  // The kernel's first line appears again after the guest's init was up, with the clock back from
  // 4 seconds to 0.
  std::string console = "[    4.000000] movik-init: up\n[    0.000000] Linux version 6.1\n";
  fake.console(console);
  // The restart is reported as an error line, but the status is 0, unlike the 1 of a machine that
  // fails.
  EXPECT_EQ(fake.wait(), 0);
  std::vector<json> lines = fake.lines();
  ASSERT_EQ(lines.size(), 3u) << fake.out();
  EXPECT_EQ(lines[1], errorLine("the guest restarted (a kernel panic or a reboot); see console.log"));
  EXPECT_EQ(lines[2], kStopped);
  // The log must hold the line that gave the restart away too, since the error sends the reader
  // there.
  EXPECT_EQ(readFile(fake.runDir() + "/console.log"), console);
}

}  // namespace
}  // namespace movik::test
