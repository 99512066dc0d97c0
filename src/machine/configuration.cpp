#include "machine/configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/reporting.h"
#include "base/socket_address.h"
#include "machine/console.h"
#include "platform/platform.h"

namespace movik {

std::optional<VirtioBlockDevice> disk(Platform& platform, const std::string& path, bool readOnly,
                                      PlatformError& error) {
  std::shared_ptr<DiskImageAttachment> attachment = platform.makeDiskImageAttachment(
      path, readOnly, kDiskImageCachingModeAutomatic, kDiskImageSynchronizationModeFull, error);
  if (!attachment) return std::nullopt;
  return VirtioBlockDevice{std::move(attachment)};
}

namespace {

// The console log and the pipe the guest's console writes into; false with
// the message when one of them cannot be made.
bool openConsole(const std::string& path, int& logFd, int pipeEnds[2], std::string& message) {
  // Emptied only once the configuration is valid: a refused run leaves the
  // last run's output for the user to read.
  logFd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CREAT | O_CLOEXEC, 0600);
  if (logFd < 0) {
    message = "console log " + path + ": " + errnoText();
    return false;
  }
  if (fchmod(logFd, 0600) != 0 || pipe(pipeEnds) != 0) {
    message = "console log " + path + ": " + errnoText();
    close(logFd);
    return false;
  }
  setCloseOnExec(pipeEnds[0]);
  setCloseOnExec(pipeEnds[1]);
  return true;
}

}  // namespace

std::shared_ptr<MachineConfiguration> makeConfiguration(const ConfigurationInputs& inputs, const RunOptions& options,
                                                        int64_t memoryMiB, int64_t cpus, std::string& message) {
  Platform& platform = inputs.platform;
  LinuxBootLoader bootLoader{options.at("--kernel"), kCommandLine, std::nullopt};
  if (auto initrd = options.find(kInitrdOption); initrd != options.end()) bootLoader.initialRamdiskPath = initrd->second;
  PlatformError error;
  std::optional<VirtioBlockDevice> root = disk(platform, options.at("--rootfs"), true, error);
  if (!root) {
    message = "root disk: " + describe(error);
    return nullptr;
  }
  std::optional<VirtioBlockDevice> data = disk(platform, options.at("--data"), false, error);
  if (!data) {
    message = "data disk: " + describe(error);
    return nullptr;
  }
  int logFd = -1;
  int pipeEnds[2] = {-1, -1};
  if (!openConsole(inputs.consolePath, logFd, pipeEnds, message)) return nullptr;
  VirtioConsolePort console{std::make_shared<UniqueFd>(pipeEnds[1])};
  // Time stamps are a guess (a processor coming up prints with a clock not
  // yet in step, and a guest program may print stamped lines): a platform
  // that sees the restart itself is believed instead.
  readConsole(pipeEnds[0], logFd, platform.reportsGuestRestarts() ? nullptr : inputs.guestRestarted);

  auto configuration = std::make_shared<MachineConfiguration>();
  configuration->bootLoader = bootLoader;
  configuration->cpuCount = static_cast<uint64_t>(cpus);
  configuration->memorySize = static_cast<uint64_t>(memoryMiB) << 20;
  configuration->storageDevices = {*root, *data};
  configuration->socketDevices = {VirtioSocketDeviceConfiguration{}};
  configuration->entropyDevices = {VirtioEntropyDeviceConfiguration{}};
  configuration->serialPorts = {console};
  if (std::optional<PlatformError> invalid = platform.validate(*configuration)) {
    message = "invalid configuration: " + describe(*invalid);
    return nullptr;
  }
  // Nothing is written to the log before the machine runs.
  if (ftruncate(logFd, 0) != 0) {
    message = "console log " + inputs.consolePath + ": " + errnoText();
    return nullptr;
  }
  return configuration;
}

}  // namespace movik
