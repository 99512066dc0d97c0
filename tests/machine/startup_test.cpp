// The start-up sequence and the machine configuration, from outside: through
// the helper on the fake platform.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/unique_fd.h"
#include "support/fake_machine.h"
#include "support/program.h"

namespace movik::test {
namespace {

using nlohmann::json;

json errorLine(const std::string& message) { return json{{"event", "error"}, {"message", message}}; }

bool exists(const std::string& path) {
  struct stat info {};
  // lstat looks at the name itself, so a link that leads nowhere counts as existing too.
  return lstat(path.c_str(), &info) == 0;
}

// Puts a new file (a new inode) in place of the data file.
void replaceDataFile(FakeMachine& fake) {
  // The new file is written in the same folder, so rename can swap it in as one step. A helper
  // that has the old file open keeps its descriptor on the old inode; only a look at the path
  // shows the change.
  std::string fresh = fake.dir().write("fresh.img", "same size? no matter");
  ASSERT_EQ(rename(fresh.c_str(), fake.dataPath().c_str()), 0);
}

TEST(Configuration, DescribesTheMachineOfTheRunOptions) {
  FakeMachine fake;
  std::string log = fake.runDir() + "/console.log";
  fake.dir().write("run/console.log", "the last run's output");
  // The mode starts wider than 0600, so the check below proves that the run narrows it on a file
  // already there.
  chmod(log.c_str(), 0644);
  fake.launch(withArgs(fake.runArgs("256", "3")));
  FakeEvent validate = fake.waitFake("validate");
  ASSERT_TRUE(validate);
  const json& configuration = validate.line["configuration"];
  EXPECT_EQ(configuration["bootLoader"],
            (json{{"kernel", fake.kernelPath()},
                  {"commandLine", "console=ttyS0 console=hvc0 root=/dev/vda ro init=/sbin/movik-init panic=-1"}}));
  EXPECT_EQ(configuration["cpus"], 3);
  EXPECT_EQ(configuration["memory"], 268435456);
  // The order matters: the root image comes first and so becomes /dev/vda, which the command line
  // names as root and mounts read-only.
  EXPECT_EQ(configuration["disks"], (json{{{"path", fake.rootfsPath()}, {"readOnly", true}},
                                          {{"path", fake.dataPath()}, {"readOnly", false}}}));
  EXPECT_EQ(configuration["sockets"], 1);
  EXPECT_EQ(configuration["entropy"], 1);
  EXPECT_EQ(configuration["consoles"], 1);
  // The files are looked at only after booted, since the log keeps its old content until the
  // configuration has been accepted.
  ASSERT_FALSE(fake.waitLine("booted").is_null());
  // console.log is emptied at every run and only its owner may read it.
  struct stat info {};
  ASSERT_EQ(stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_size, 0);
  // The data file is made sparse at 8 GiB.
  ASSERT_EQ(stat(fake.dataPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 8589934592);
  fake.powerOff();
  EXPECT_EQ(fake.wait(), 0);
}

TEST(Configuration, AnInitialRamdiskIsPartOfTheBootLoader) {
  FakeMachine fake;
  std::string initrd = fake.dir().write("initrd.img", "ramdisk");
  std::vector<std::string> args = fake.runArgs();
  args.insert(args.end(), {"--initrd", initrd});
  fake.launch(withArgs(args));
  FakeEvent validate = fake.waitFake("validate");
  ASSERT_TRUE(validate);
  EXPECT_EQ(validate.line["configuration"]["bootLoader"]["initrd"], initrd);
  EXPECT_EQ(validate.line["configuration"]["bootLoader"]["kernel"], fake.kernelPath());
  // No booted line is awaited, so the signal may arrive before the machine runs and must still end
  // the helper with 0.
  fake.signal(SIGTERM);
  EXPECT_EQ(fake.wait(), 0);
}

TEST(Configuration, FourGiBIsTheLargestMemory) {
  FakeMachine fake;
  fake.launch(withArgs(fake.runArgs("4096", "8")));
  FakeEvent validate = fake.waitFake("validate");
  ASSERT_TRUE(validate);
  // 4096 * 1048576 = 4294967296 is 2^32, one more than 32 bits hold; a 32-bit size would wrap to
  // 0.
  EXPECT_EQ(validate.line["configuration"]["memory"], 4294967296);
  EXPECT_EQ(validate.line["configuration"]["cpus"], 8);
  fake.signal(SIGTERM);
  EXPECT_EQ(fake.wait(), 0);
}

TEST(Configuration, FailuresEndTheRunWithoutAStoppedEvent) {
  struct Case {
    const char* name;
    json script;
    std::string message;
    // The console log is opened after the disks and before validation, so only the validation case
    // leaves one.
    bool consoleMade;
  };
  // A message names the step, then gives the error's text with domain and code in brackets. Where
  // the case gives neither, fakeError fills in MovikPlatformErrorDomain and 1.
  const Case cases[] = {
      {"root disk", {{"rootDiskError", fakeError("cannot open the image", 5)}},
       "root disk: cannot open the image (MovikPlatformErrorDomain 5)", false},
      {"data disk", {{"dataDiskError", fakeError("locked", 6, "Disk")}}, "data disk: locked (Disk 6)", false},
      {"both disks: the root disk is told", {{"rootDiskError", fakeError("r")}, {"dataDiskError", fakeError("d")}},
       "root disk: r (MovikPlatformErrorDomain 1)", false},
      {"validation", {{"validateError", fakeError("too many processors", 2)}},
       "invalid configuration: too many processors (MovikPlatformErrorDomain 2)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine fake;
    fake.script = c.script;
    fake.launchRun();
    EXPECT_EQ(fake.wait(), 1);
    // Comparing the whole output also rules out a booted or stopped line beside the error.
    EXPECT_EQ(fake.lines(), (std::vector<json>{errorLine(c.message)}));
    EXPECT_EQ(exists(fake.runDir() + "/console.log"), c.consoleMade);
    EXPECT_FALSE(exists(fake.runDir() + "/control.sock"));
    EXPECT_EQ(fake.countFake("machine"), 0);
  }
}

// A refused run changes nothing on disk: the last run's console output stays
// to be read, and no data file of its making is left.
TEST(Configuration, ARefusedConfigurationKeepsTheLastConsoleLogAndLeavesNoDataFile) {
  FakeMachine fake;
  fake.script["validateError"] = fakeError("too many processors", 2);
  fake.dir().write("run/console.log", "the last run's output");
  // The folder must start without a data file, so that one found afterwards could only come from
  // the run.
  ASSERT_FALSE(exists(fake.dataPath()));
  fake.launchRun();
  EXPECT_EQ(fake.wait(), 1);
  EXPECT_EQ(readFile(fake.runDir() + "/console.log"), "the last run's output");
  EXPECT_FALSE(exists(fake.dataPath()));
}

// A data file that was there before the run is the user's: a run refused
// after it was opened and locked leaves it exactly as it was.
TEST(Configuration, ARefusedRunLeavesAnExistingDataFileUntouched) {
  struct Case {
    const char* name;
    json script;
    const char* inTheWay;  // made in the run folder before the launch
    int status;
  };
  const Case cases[] = {
      {"the configuration is refused", {{"validateError", fakeError("too many processors", 2)}}, nullptr, 1},
      {"the control socket cannot be set up", json::object(), "control.sock", 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine fake;
    fake.script = c.script;
    // A folder sitting at the socket's name makes the set-up of the socket fail; that ends the run
    // with 64, where a refused configuration gives 1.
    if (c.inTheWay != nullptr) fake.dir().folder(std::string("run/") + c.inTheWay);
    const std::string contents = "the user's own disk";
    fake.dir().write("data.img", contents);
    // The times are set far back, so a write during the run would move them however coarse the
    // file system's clock is.
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, fake.dataPath().c_str(), past, 0), 0);
    struct stat before {};
    ASSERT_EQ(stat(fake.dataPath().c_str(), &before), 0);

    fake.launchRun();
    EXPECT_EQ(fake.wait(), c.status) << fake.out() << fake.err();
    struct stat after {};
    // ADD_FAILURE with continue lets the next case still run, where an ASSERT would leave the
    // whole test.
    if (stat(fake.dataPath().c_str(), &after) != 0) {
      ADD_FAILURE() << "the data file is gone";
      continue;
    }
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(readFile(fake.dataPath()), contents);
    EXPECT_EQ(fake.countFake("start"), 0);
  }
}

// The lock on the data file keeps a second helper off it while the first
// one's machine is made; the first goes on unharmed.
TEST(StartUp, ASecondHelperOnTheSameDataFileIsRefusedAsInUse) {
  FakeMachine first;
  // The hold keeps the first helper at a point where it already has the lock but has not started
  // its machine.
  first.script["hold"] = {"validate"};
  first.launchRun();
  ASSERT_TRUE(first.waitFake("validate"));

  FakeMachine second;
  std::vector<std::string> args = second.runArgs();
  // Only the value after --data is exchanged, so the data file is the one path the two helpers
  // share and the refusal can't come from a common run folder.
  auto data = std::find(args.begin(), args.end(), "--data");
  ASSERT_NE(data, args.end());
  *std::next(data) = first.dataPath();
  second.launch(withArgs(args));
  // A refusal ends at once; a helper that took the file would run on.
  EXPECT_EQ(second.wait(std::chrono::seconds(20)), 64) << second.out() << second.err();
  EXPECT_EQ(second.lines(), (std::vector<json>{errorLine(
                                "the data file " + first.dataPath() + " is in use by another helper or virtual machine")}));
  EXPECT_EQ(second.countFake("validate"), 0);
  EXPECT_FALSE(exists(second.runDir() + "/control.sock"));

  first.release("validate");
  ASSERT_FALSE(first.waitLine("booted").is_null()) << first.err();
  first.powerOff();
  EXPECT_EQ(first.wait(), 0);
}

TEST(Configuration, ALinkAtTheConsoleLogIsNotFollowed) {
  FakeMachine fake;
  std::string target = fake.dir().write("elsewhere", "keep me");
  std::string log = fake.runDir() + "/console.log";
  ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
  fake.launchRun();
  EXPECT_EQ(fake.wait(), 1);
  // Opening a link without following it fails with ELOOP. Were it followed, emptying the log would
  // wipe the content of the target.
  EXPECT_EQ(fake.lines(), (std::vector<json>{errorLine("console log " + log + ": " + std::strerror(ELOOP))}));
  EXPECT_EQ(readFile(target), "keep me");
}

TEST(StartUp, ABootFailureIsReportedWithTheErrorsText) {
  FakeMachine fake;
  fake.script["startError"] = fakeError("no kernel there", 12);
  fake.launchRun();
  EXPECT_EQ(fake.wait(), 1);
  EXPECT_EQ(fake.lines(), (std::vector<json>{errorLine("boot: no kernel there (MovikPlatformErrorDomain 12)")}));
  EXPECT_FALSE(exists(fake.runDir() + "/control.sock"));
}

// After a failed start the helper looks whether someone else has locked the data file. If so, the
// text of the start error is dropped, the in-use message is told instead, and the status is 64
// rather than the 1 of an ordinary boot failure.
TEST(StartUp, ABootFailureWhileAnotherProcessLocksTheDataFileIsTheFileInUse) {
  FakeMachine fake;
  fake.script["hold"] = {"start"};
  fake.launchRun();
  ASSERT_TRUE(fake.waitFake("start"));
  // The helper has let go of its lock right before the start: another user
  // takes the file now.
  UniqueFd other(open(fake.dataPath().c_str(), O_RDONLY | O_CLOEXEC));
  // LOCK_NB makes this fail at once if the helper still had its lock, so it also proves the
  // release.
  ASSERT_EQ(flock(other.get(), LOCK_EX | LOCK_NB), 0);
  fake.release("start", fakeError("the disk is busy"));
  EXPECT_EQ(fake.wait(), 64);
  EXPECT_EQ(fake.lines(), (std::vector<json>{errorLine(
                              "the data file " + fake.dataPath() + " is in use by another helper or virtual machine")}));
}

// Before starting the machine the helper compares the path once more with the file it locked. The
// hold in validate leaves time to swap the file after the lock was taken, and no start call may
// follow.
TEST(StartUp, ADataFileReplacedBeforeTheBootEndsTheRun) {
  FakeMachine fake;
  fake.script["hold"] = {"validate"};
  fake.launchRun();
  ASSERT_TRUE(fake.waitFake("validate"));
  replaceDataFile(fake);
  fake.release("validate");
  EXPECT_EQ(fake.wait(), 1);
  EXPECT_EQ(fake.lines(), (std::vector<json>{errorLine("the data file " + fake.dataPath() + " changed before the boot")}));
  EXPECT_EQ(fake.countFake("start"), 0);
  EXPECT_FALSE(exists(fake.runDir() + "/control.sock"));
}

// The comparison is made again after a successful start, because the lock is let go before it and
// the file can change meanwhile. The start itself reports no error here; the replaced file alone
// ends the run with 1.
TEST(StartUp, ADataFileReplacedDuringTheBootEndsTheRun) {
  FakeMachine fake;
  fake.script["hold"] = {"start"};
  fake.launchRun();
  ASSERT_TRUE(fake.waitFake("start"));
  replaceDataFile(fake);
  fake.release("start");
  EXPECT_EQ(fake.wait(), 1);
  EXPECT_EQ(fake.lines(), (std::vector<json>{errorLine("the data file " + fake.dataPath() + " changed during the boot")}));
  EXPECT_FALSE(exists(fake.runDir() + "/control.sock"));
}

TEST(StartUp, MemoryPressureIsToldAfterBooted) {
  FakeMachine fake;
  fake.launchRun();
  ASSERT_FALSE(fake.waitLine("booted").is_null());
  ASSERT_TRUE(fake.waitFake("memoryWatch"));
  fake.pressure(2 | 4);  // both: critical only
  ASSERT_FALSE(fake.waitLine("memory").is_null());
  // Warn follows critical at once and is still told, as each level has its own ten-second limit.
  fake.pressure(2);
  ASSERT_FALSE(fake.waitLine("memory").is_null());
  fake.powerOff();
  EXPECT_EQ(fake.wait(), 0);
  std::vector<json> lines = fake.lines();
  ASSERT_EQ(lines.size(), 4u) << fake.out();
  EXPECT_EQ(lines[1], (json{{"event", "memory"}, {"level", "critical"}}));
  EXPECT_EQ(lines[2], (json{{"event", "memory"}, {"level", "warn"}}));
}

TEST(StartUp, AHostWithoutMemoryPressureIsSaidOnceAndTheRunGoesOn) {
  FakeMachine fake;
  fake.script["memoryPressure"] = false;
  fake.launchRun();
  ASSERT_FALSE(fake.waitLine("booted").is_null());
  ASSERT_TRUE(fake.waitErr("movik-vm: cannot watch the memory pressure of the host\n"));
  fake.powerOff();
  EXPECT_EQ(fake.wait(), 0);
  // Comparing all of the error output shows that the message came once and nothing else with it.
  EXPECT_EQ(fake.err(), "movik-vm: cannot watch the memory pressure of the host\n");
}

// Descriptors of the process without close-on-exec, other than the standard
// three: each with the file it names.
std::map<int, std::string> inheritable(pid_t pid) {
  std::map<int, std::string> found;
  std::string folder = "/proc/" + std::to_string(pid) + "/fdinfo";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    int fd = std::stoi(entry.path().filename().string());
    std::string info = readFile(entry.path().string());
    size_t at = info.find("flags:\t");
    if (fd <= 2 || at == std::string::npos) continue;
    // The flags in fdinfo are octal, hence base 8, and 7 is the length of "flags:" with its tab.
    // On x86, for example, 02000002 has the O_CLOEXEC bit 02000000 set, so that descriptor is left
    // out.
    unsigned long flags = std::stoul(info.substr(at + 7), nullptr, 8);
    if ((flags & O_CLOEXEC) != 0) continue;
    // readlink writes no terminating zero; the zeroed array and the one byte held back supply it.
    char target[4096] = {};
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    (void)!readlink(link.c_str(), target, sizeof target - 1);
    found[fd] = target;
  }
  return found;
}

TEST(StartUp, EveryDescriptorTheHelperKeepsIsCloseOnExec) {
  // What the test process itself passes on is not the helper's doing.
  std::map<int, std::string> passedOn = inheritable(getpid());
  FakeMachine fake;
  fake.script["hold"] = {"validate"};
  fake.launchRun();
  ASSERT_TRUE(fake.waitFake("validate"));  // the data file locked, the console reader running
  // Comparing with the test's own set, targets included, leaves out what came through the launch
  // and shows an added descriptor as well as one that now names another file.
  EXPECT_EQ(inheritable(fake.pid()), passedOn);
  fake.release("validate");
  ASSERT_FALSE(fake.waitLine("booted").is_null());  // the queues, timers, signals and sources made
  EXPECT_EQ(inheritable(fake.pid()), passedOn);
  fake.powerOff();
  EXPECT_EQ(fake.wait(), 0);
}

TEST(StartUp, TheShippedHelperRefusesAKernelFileThatIsNoKernel) {
  // files is not launched, but has to outlive the run: the paths in the arguments belong to it.
  FakeMachine files;  // only for its files
  ProgramOptions options;
  options.args = files.runArgs();
  ProgramResult result = runProgram(helperPath(), options);
  EXPECT_EQ(result.status, 1);
  ASSERT_EQ(result.lines().size(), 1u) << result.out;
  EXPECT_EQ(result.lines()[0]["event"], "error");
  std::string message = result.lines()[0]["message"];
  // rfind with position 0 can only match at the very start, so this tests the prefix. The rest is
  // searched for separately, as the text between the two parts is left open.
  EXPECT_EQ(message.rfind("invalid configuration: the kernel ", 0), 0u) << message;
  EXPECT_NE(message.find("is not an x86 Linux boot image"), std::string::npos) << message;
  EXPECT_FALSE(exists(files.runDir() + "/control.sock"));
}

}  // namespace
}  // namespace movik::test
