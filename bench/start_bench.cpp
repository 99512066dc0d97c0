// The start benchmark: how long `movik-vm run` takes to "booted" and to the
// test guest's "movik-init: ready", next to QEMU started by hand with the
// helper's own arguments (without the socket device, which only the helper
// serves) and driven over its monitor the same way: greeting, capabilities,
// "cont", "running". Rounds alternate the two, for 1 and 2 processors; each
// figure is the median of its rounds. With one idle guest it also reports
// the helper's own resident memory and threads.
//
// The guest's files come from MOVIK_TEST_KERNEL and MOVIK_TEST_ROOTFS
// (scripts/bench-start sets them from guest/build).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "machine/configuration.h"
#include "platform/host_checks.h"
#include "platform/qemu/host_tsc.h"
#include "platform/qemu/qemu_arguments.h"
#include "platform/unique_fd.h"
#include "support/agent_streams.h"
#include "support/guest_run.h"
#include "support/temp_dir.h"

extern char** environ;

namespace movik::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Starts on a shared machine come in two kinds, the usual and about a
// quarter slower, whoever makes them: eleven rounds keep the median from
// landing on the slower kind by chance more than seven did.
constexpr int kRounds = 11;
constexpr auto kPoll = 1ms;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string readWhole(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Polls the console file for the agent's first line; the time, or none.
std::optional<double> waitReady(const std::string& console, Clock::time_point start) {
  while (Clock::now() - start < 120s) {
    if (readWhole(console).find("movik-init: ready") != std::string::npos) return millisecondsSince(start);
    std::this_thread::sleep_for(kPoll);
  }
  return std::nullopt;
}

// A "Key:   value" line of /proc/<pid>/status, as a number.
long statusField(pid_t pid, const std::string& key) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

struct Start {
  double booted = 0;
  double ready = 0;
  long rssKiB = -1;
  long threads = -1;
};

// The helper: run -> "booted" on its standard output, then the console.
std::optional<Start> helperStart(const GuestFiles& files, const char* cpus) {
  GuestRun run;
  run.writeActions({"sleep 1000", "poweroff"});
  GuestLaunch options;
  options.cpus = cpus;
  Clock::time_point start = Clock::now();
  run.launch(options);
  Start figures;
  // waitEvent wakes as the line arrives.
  if (run.waitEvent("booted", 120s).is_null()) return std::nullopt;
  figures.booted = millisecondsSince(start);
  std::optional<double> ready = waitReady(run.consolePath(), start);
  if (!ready) return std::nullopt;
  figures.ready = *ready;
  figures.rssKiB = statusField(run.pid(), "VmRSS");
  figures.threads = statusField(run.pid(), "Threads");
  if (run.wait(120s) != 0) return std::nullopt;
  return figures;
}

bool monitor(int qmp, const std::string& command, const std::string& wanted) {
  if (!command.empty() && !sendLine(qmp, command)) return false;
  for (;;) {
    std::string line = readLine(qmp, 60s);
    if (line.empty() || line.find("\"error\"") != std::string::npos) return false;
    if (line.find(wanted) != std::string::npos) return true;
  }
}

// QEMU by hand, with the helper's arguments but for the socket device.
std::optional<Start> qemuStart(const GuestFiles& files, const char* cpus, const std::string& emulator,
                               std::optional<uint64_t> tscKhz) {
  TempDir dir;
  std::string data = dir / "data.img";
  {
    GuestRun scratch;  // only to write the script block the same way
    scratch.writeActions({"sleep 1000", "poweroff"}, data);
  }
  std::string console = dir / "console.log";
  std::vector<UniqueFd> inherited;
  auto keep = [&](int fd) {
    inherited.emplace_back(fd);
    return fd;
  };
  Clock::time_point start = Clock::now();
  int kernel = keep(open(files.kernel.c_str(), O_RDONLY));
  int rootfs = keep(open(files.rootfs.c_str(), O_RDONLY));
  int disk = keep(open(data.c_str(), O_RDWR));
  int diskRead = keep(open(data.c_str(), O_RDONLY));
  int consoleFd = keep(open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return std::nullopt;
  UniqueFd qmp(pair[0]);
  fcntl(pair[0], F_SETFD, FD_CLOEXEC);
  int qmpChild = keep(pair[1]);

  QemuMachineLayout layout;
  layout.emulator = emulator;
  layout.accelerator = hostHasKvm() && mayUseKvm() ? Accelerator::kvm : Accelerator::tcg;
  layout.cpuCount = static_cast<uint64_t>(std::atoi(cpus));
  layout.memoryMiB = 256;
  layout.kernelFd = kernel;
  layout.commandLine = kCommandLine;
  layout.tscKhz = tscKhz;
  layout.disks = {QemuDisk{rootfs, std::nullopt}, QemuDisk{diskRead, disk}};
  layout.qmpFd = qmpChild;
  layout.consoleFd = consoleFd;
  layout.entropy = true;
  std::vector<std::string> args = qemuArguments(layout);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  inherited.clear();
  if (spawned != 0) return std::nullopt;

  Start figures;
  bool up = monitor(qmp.get(), "", "\"QMP\"") && monitor(qmp.get(), R"({"execute":"qmp_capabilities"})", "\"return\"") &&
            monitor(qmp.get(), R"({"execute":"query-status"})", "prelaunch") &&
            monitor(qmp.get(), R"({"execute":"cont"})", "\"return\"") &&
            monitor(qmp.get(), R"({"execute":"query-status"})", "\"running\"");
  if (up) figures.booted = millisecondsSince(start);
  std::optional<double> ready = up ? waitReady(console, start) : std::nullopt;
  int status = 0;
  for (int i = 0; i < 1200 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  if (!ready) return std::nullopt;
  figures.ready = *ready;
  return figures;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace
}  // namespace movik::test

int main() {
  using namespace movik;
  using namespace movik::test;
  std::string reason;
  std::optional<GuestFiles> files = guestFiles(reason);
  if (!files) {
    std::fprintf(stderr, "start bench: %s\n", reason.c_str());
    return 1;
  }
  std::optional<std::string> emulator = findQemuSystem();
  if (!emulator) {
    std::fprintf(stderr, "start bench: no QEMU system emulator found\n");
    return 1;
  }
  std::optional<uint64_t> tscKhz = hostTscKhz();
  bool failed = false;
  std::printf("start of the test guest, medians of %d alternating rounds (ms)\n", kRounds);
  for (const char* cpus : {"1", "2"}) {
    std::vector<double> helperBooted, helperReady, qemuBooted, qemuReady, bootedRatio, readyRatio, rss, threads;
    for (int round = 0; round < kRounds; ++round) {
      std::optional<Start> helper = helperStart(*files, cpus);
      std::optional<Start> qemu = qemuStart(*files, cpus, *emulator, tscKhz);
      if (!helper || !qemu) {
        std::fprintf(stderr, "start bench: round %d with --cpus %s failed (%s)\n", round, cpus,
                     helper ? "QEMU by hand" : "the helper");
        failed = true;
        continue;
      }
      helperBooted.push_back(helper->booted);
      helperReady.push_back(helper->ready);
      qemuBooted.push_back(qemu->booted);
      qemuReady.push_back(qemu->ready);
      bootedRatio.push_back(helper->booted / qemu->booted);
      readyRatio.push_back(helper->ready / qemu->ready);
      rss.push_back(static_cast<double>(helper->rssKiB));
      threads.push_back(static_cast<double>(helper->threads));
    }
    if (helperBooted.empty()) continue;
    std::printf("--cpus %s\n", cpus);
    std::printf("  run -> \"booted\"             helper %8.1f   QEMU by hand %8.1f   ratio %.2f (target 1.25)\n",
                median(helperBooted), median(qemuBooted), median(bootedRatio));
    std::printf("  run -> \"movik-init: ready\"  helper %8.1f   QEMU by hand %8.1f   ratio %.2f\n",
                median(helperReady), median(qemuReady), median(readyRatio));
    std::printf("  the helper with one idle guest: %.0f KiB resident, %.0f threads\n", median(rss), median(threads));
  }
  return failed ? 1 : 0;
}
