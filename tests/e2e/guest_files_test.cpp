// The test guest's files through the shipped helper: the data disk keeps what
// the guest wrote and belongs to one helper at a time, and a kernel file
// that is not a kernel never reaches the emulator.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "machine/data_disk.h"
#include "support/agent_streams.h"
#include "support/guest_run.h"

namespace movik::test {
namespace {

using json = nlohmann::json;

// Drives the helper through whole guest runs and checks its exit code, its output lines and the
// files on the host. A test writes the guest's actions, launches, and reads the results once the
// run has ended or an event has arrived. A second run shares the first one's disk by taking its
// path through GuestLaunch.
class GuestFilesTest : public GuestTest {};

// A failed open or read gives an empty string and a short read a shorter one, so padding zeros are
// never mistaken for data.
std::string bytesAt(const std::string& path, off_t offset, size_t length) {
  std::string bytes(length, '\0');
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t n = fd < 0 ? -1 : pread(fd, bytes.data(), length, offset);
  if (fd >= 0) close(fd);
  bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return bytes;
}

TEST_F(GuestFilesTest, DataTheGuestWroteInOneRunIsReadInTheNext) {
  const std::string text = "kept across runs";
  GuestRun first;
  first.writeActions({"disk-write 1048576 " + text, "poweroff"});
  first.launch();
  EXPECT_EQ(first.wait(), 0) << first.err();
  ASSERT_TRUE(first.waitConsole("movik-init: disk-write: ok", std::chrono::milliseconds(0))) << first.console();
  // The guest's offset 1048576 is 1 << 20 in the host's file too, so this finds the text without a
  // guest.
  EXPECT_EQ(bytesAt(first.dataPath(), 1 << 20, text.size()), text);

  GuestRun second;
  // The length is 16 here, the size of the text.
  second.writeActions({"disk-read 1048576 " + std::to_string(text.size()), "poweroff"}, first.dataPath());
  GuestLaunch options;
  options.data = first.dataPath();
  second.launch(options);
  EXPECT_EQ(second.wait(), 0) << second.err();
  EXPECT_TRUE(second.waitConsole("movik-init: disk-read: data " + hex(text), std::chrono::milliseconds(0)))
      << second.console();
}

TEST_F(GuestFilesTest, ASecondHelperOnADataFileInUseIsRefusedAndTheFirstRunsOn) {
  GuestRun first;
  first.writeActions({"hang"});
  first.launch();
  // Only a booted first guest is sure to hold the disk before the second helper tries it.
  ASSERT_FALSE(first.waitEvent("booted").is_null()) << first.err();
  pid_t emulator = first.emulator();
  EXPECT_TRUE(dataDiskLockedByOther(first.dataPath()));

  GuestRun second;
  GuestLaunch options;
  options.data = first.dataPath();
  second.launch(options);
  EXPECT_EQ(second.wait(), 64) << second.err();
  // Comparing the whole list also proves that no "booted" came before the refusal.
  EXPECT_EQ(second.lines(), (std::vector<json>{{{"event", "error"}, {"message", dataInUse(first.dataPath())}}}));

  // Signal 0 delivers nothing and only tests that the process exists.
  EXPECT_EQ(kill(emulator, 0), 0) << "the first guest's emulator is gone";
  EXPECT_TRUE(dataDiskLockedByOther(first.dataPath()));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.err();
  EXPECT_EQ(first.lines().back(), (json{{"event", "stopped"}, {"clean", false}}));
  // Reaped before "stopped": the file is free for the next run at once.
  EXPECT_FALSE(dataDiskLockedByOther(first.dataPath()));
}

std::string randomBytes(size_t n) {
  // The fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 random(11);
  std::string bytes(n, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

TEST_F(GuestFilesTest, AKernelFileThatIsNoKernelFailsWithOneErrorAndLeavesNothing) {
  std::ifstream program("/bin/true", std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string elf((std::istreambuf_iterator<char>(program)), std::istreambuf_iterator<char>());
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"text", "this is not a kernel\n"},
      {"1 MiB of zeros", std::string(1 << 20, '\0')},
      {"1 MiB of random bytes", randomBytes(1 << 20)},
      {"an ELF program", elf},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    GuestRun run;
    GuestLaunch options;
    options.kernel = run.dir().write("kernel", bytes);
    run.launch(options);
    EXPECT_EQ(run.wait(), 1) << run.err();
    std::vector<json> lines = run.lines();
    // Must stop the test here, since lines[0] below needs an element.
    ASSERT_EQ(lines.size(), 1u) << run.out();
    std::string message = lines[0].value("message", "");
    EXPECT_EQ(lines[0]["event"], "error");
    // rfind from position 0 matches only a prefix, leaving the reason after "is not" free to
    // differ between cases.
    EXPECT_EQ(message.rfind("invalid configuration: the kernel " + options.kernel + " is not", 0), 0u) << message;
    EXPECT_NE(access((run.runDir() + "/control.sock").c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace movik::test
