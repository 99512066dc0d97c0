#include "app/run_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/reporting.h"
#include "base/file_paths.h"
#include "base/socket_address.h"
#include "app/helper.h"
#include "platform/platform.h"
#include "platform/queues.h"

namespace movik {

namespace {

constexpr std::array<const char*, 6> kOptions = {"--kernel", "--rootfs", "--data", "--memory-mib", "--cpus",
                                                 "--run-dir"};
// Options a run may go without, each at most once.
constexpr std::array<const char*, 1> kOptionalOptions = {kInitrdOption};

bool isOption(const std::string& name) {
  for (const char* option : kOptions) {
    if (name == option) return true;
  }
  for (const char* option : kOptionalOptions) {
    if (name == option) return true;
  }
  return false;
}

// Reads the (name, value) pairs; 0, or the status of a refusal.
int readPairs(int argc, char** argv, RunOptions& options) {
  for (int i = 2; i < argc; i += 2) {
    std::string name = argv[i];
    if (!isUtf8(name) || !isOption(name)) return refuse("unknown argument " + name);
    if (options.count(name) != 0) return refuse(name + " is given twice");
    if (i + 1 >= argc) return refuse(name + " has no value");
    std::string value = argv[i + 1];
    if (value.empty() || !isUtf8(value)) return refuse(name + " is empty");
    options[name] = value;
  }
  return 0;
}

bool isFolder(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool dataPathAcceptable(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0) return S_ISREG(info.st_mode);
  return errno == ENOENT;
}

// The checks after the last pair, in their order; 0 when all passed.
int checkOptions(const RunOptions& options, int64_t& memoryMiB, int64_t& cpus, RunPaths& paths) {
  for (const char* option : kOptions) {
    if (options.count(option) == 0) return refuse(std::string(option) + " is missing");
  }
  if (!parseNumber(options.at("--memory-mib"), 256, 4096, memoryMiB)) {
    return refuse("--memory-mib must be an integer from 256 to 4096");
  }
  if (!parseNumber(options.at("--cpus"), 1, 8, cpus)) return refuse("--cpus must be an integer from 1 to 8");
  const std::string& kernel = options.at("--kernel");
  if (!isRegularFile(kernel)) return refuse("--kernel " + kernel + " is not a file");
  if (options.count(kInitrdOption) != 0) {
    const std::string& initrd = options.at(kInitrdOption);
    if (!isRegularFile(initrd)) return refuse(std::string(kInitrdOption) + " " + initrd + " is not a file");
  }
  const std::string& rootfs = options.at("--rootfs");
  if (!isRegularFile(rootfs)) return refuse("--rootfs " + rootfs + " is not a file");
  const std::string& data = options.at("--data");
  if (!dataPathAcceptable(data)) return refuse("--data " + data + " is not a file");
  if (!isFolder(folderOf(data))) return refuse("the folder of --data " + data + " does not exist");

  const std::string& runDir = options.at("--run-dir");
  const std::string controlPath = joinPath(runDir, kControlSocketName);
  sockaddr_un address{};
  if (!fillAddress(address, controlPath)) {
    return refuse("--run-dir is too long: control.sock does not fit a unix socket path");
  }
  struct stat info {};
  if (stat(runDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid()) {
    return refuse("--run-dir " + runDir + " is not a folder of this user");
  }
  if ((info.st_mode & 077) != 0) return refuse("--run-dir " + runDir + " is open to group or others");
  paths = RunPaths{runDir, controlPath, joinPath(runDir, kConsoleLogName)};
  return 0;
}

}  // namespace

std::string folderOf(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return trimmed.substr(0, slash);
}

bool parseNumber(const std::optional<std::string>& text, int64_t min, int64_t max, int64_t& out) {
  if (!text || text->empty() || text->size() > 9) return false;
  int64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < min || value > max) return false;
  out = value;
  return true;
}

int run(int argc, char** argv) {
  RunOptions options;
  if (int status = readPairs(argc, argv, options)) return status;
  int64_t memoryMiB = 0;
  int64_t cpus = 0;
  RunPaths paths;
  if (int status = checkOptions(options, memoryMiB, cpus, paths)) return status;
  // Kept for the life of the process: its queues and sources serve until the
  // process ends through an exit.
  static ProcessEnd end;
  static Helper* helper = new Helper(platform(), end);
  if (std::optional<int> status = helper->startUp(options, memoryMiB, cpus, std::move(paths))) return *status;
  mainQueue().serveForever();
}

}  // namespace movik
