// The complete description of the guest machine, built from the checked run
// options and validated by the platform.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/run_paths.h"
#include "platform/virtual_machine.h"

namespace movik {

// Two consoles: ttyS0 is there before any module loads in a kernel that
// builds its virtio console as a module (a distribution's, whose ramdisk
// needs a /dev/console from the start); hvc0, named last, is the preferred
// one, /dev/console as soon as it exists. A kernel without the serial driver
// ignores the first.
inline constexpr const char* kCommandLine = "console=ttyS0 console=hvc0 root=/dev/vda ro init=/sbin/movik-init panic=-1";

class Platform;

// What the configuration is made of besides the run options.
struct ConfigurationInputs {
  Platform& platform;
  std::string consolePath;
  // Told on the console reader's thread when the console shows the guest
  // start over, on a platform that does not see that itself.
  std::function<void()> guestRestarted;
};

// The validated configuration, or none with the message for the error event.
// Starts the console reader on the pipe it makes.
std::shared_ptr<MachineConfiguration> makeConfiguration(const ConfigurationInputs& inputs, const RunOptions& options,
                                                        int64_t memoryMiB, int64_t cpus, std::string& message);

// One virtio block device on the disk image file, or none with the platform's
// error.
std::optional<VirtioBlockDevice> disk(Platform& platform, const std::string& path, bool readOnly,
                                      PlatformError& error);

}  // namespace movik
