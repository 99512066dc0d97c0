#include "platform/host_checks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/unique_fd.h"
#include "platform/child_spawn.h"

extern char** environ;

namespace movik {

bool hostHasKvm(const std::string& kvmPath, const std::string& modulesPath) {
  struct stat info {};
  if (stat(kvmPath.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return false;
  return access((modulesPath + "/kvm_intel").c_str(), F_OK) == 0 ||
         access((modulesPath + "/kvm_amd").c_str(), F_OK) == 0;
}

bool mayUseKvm(const std::string& kvmPath) {
  UniqueFd kvm(open(kvmPath.c_str(), O_RDWR | O_CLOEXEC));
  return kvm.valid();
}

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> findQemuSystem(const char* named, const char* path) {
  if (named != nullptr && *named != '\0') {
    if (isExecutableFile(named)) return std::string(named);
    return std::nullopt;
  }
  std::string_view folders = path != nullptr ? path : "";
  while (!folders.empty()) {
    size_t end = folders.find(':');
    std::string_view folder = folders.substr(0, end);
    folders = end == std::string_view::npos ? std::string_view() : folders.substr(end + 1);
    // An empty or relative entry would name the working folder: not a place
    // to take an emulator from.
    if (folder.empty() || folder[0] != '/') continue;
    std::string candidate = std::string(folder) + "/" + kQemuSystemName;
    if (isExecutableFile(candidate)) return candidate;
  }
  for (const char* folder : {"/usr/bin", "/usr/local/bin"}) {
    std::string candidate = std::string(folder) + "/" + kQemuSystemName;
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> findQemuSystem() { return findQemuSystem(getenv(kQemuVariable), getenv("PATH")); }

bool offersRequiredDevices(const std::string& deviceHelp) {
  for (const std::string& device : requiredQemuDevices()) {
    if (deviceHelp.find("name \"" + device + "\"") == std::string::npos) return false;
  }
  return true;
}

bool offersMachineType(const std::string& machineHelp) {
  // One machine a line: its name, then spaces and its description.
  std::string wanted = kQemuMachineType;
  size_t start = 0;
  while (start < machineHelp.size()) {
    size_t end = machineHelp.find('\n', start);
    if (end == std::string::npos) end = machineHelp.size();
    std::string_view line(machineHelp.data() + start, end - start);
    if (line.substr(0, wanted.size()) == wanted && line.size() > wanted.size() && line[wanted.size()] == ' ') {
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool qemuSupportsMachine(const std::optional<std::string>& machineHelp, const std::optional<std::string>& deviceHelp) {
  return machineHelp && deviceHelp && offersMachineType(*machineHelp) && offersRequiredDevices(*deviceHelp);
}

QemuHelp askQemu(const std::string& emulator) {
  constexpr std::chrono::milliseconds limit(5000);
  QemuHelp help;
  help.machines = childOutput({emulator, "-machine", "help"}, limit);
  help.devices = childOutput({emulator, "-nodefaults", "-machine", "none", "-device", "help"}, limit);
  // The options are read in order: the sandbox's is checked, then -version
  // ends the program before any machine is made.
  help.sandbox = childOutput({emulator, "-sandbox", kQemuSandbox, "-version"}, limit).has_value();
  return help;
}

namespace {

bool readUntilEnd(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watch{fd, POLLIN, 0};
    int ready = poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[16384];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<std::string> childOutput(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return std::nullopt;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The helper ignores SIGPIPE and watches SIGTERM and SIGINT; a child must
  // start with none of that.
  CleanSignalsSpawnAttributes attributes;

  std::vector<std::string> strings = argv;
  std::vector<char*> pointers = nullTerminatedPointers(strings);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, strings[0].c_str(), &actions, attributes.get(), pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  writeEnd.reset();
  if (spawned != 0) return std::nullopt;

  std::string out;
  bool ended = readUntilEnd(readEnd.get(), out, std::chrono::steady_clock::now() + limit);
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace movik
