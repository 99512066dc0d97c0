// The Linux backend: the guest runs in a QEMU child process, on KVM where the
// host has hardware virtualization and under software emulation elsewhere.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <mutex>

#include "base/reporting.h"
#include "platform/host_checks.h"
#include "platform/qemu/child_process.h"
#include "platform/qemu/emulator_containment.h"
#include "platform/qemu/host_tsc.h"
#include "platform/qemu/image_file.h"
#include "platform/qemu/kernel_image.h"
#include "platform/qemu/qemu_machine.h"
#include "platform/platform.h"
#include "platform/pressure_stall.h"

namespace movik {
namespace {

// microvm's virtio-mmio transports: every virtio device takes one.
constexpr size_t kVirtioTransports = 8;
constexpr uint64_t kMostProcessors = 255;
constexpr uint64_t kMiB = 1 << 20;

PlatformError hostError(std::string description) {
  return PlatformError{std::move(description), kPlatformErrorDomain, 1};
}

class DiskFile final : public DiskImageAttachment {
 public:
  DiskFile(std::string path, bool readOnly) : _path(std::move(path)), _readOnly(readOnly) {}
  const std::string& path() const override { return _path; }
  bool readOnly() const override { return _readOnly; }

 private:
  std::string _path;
  bool _readOnly;
};

// The emulator, looked for once.
const std::optional<std::string>& emulatorPath() {
  static std::once_flag looked;
  static std::optional<std::string>* found = new std::optional<std::string>();
  std::call_once(looked, [] { *found = findQemuSystem(); });
  return *found;
}

// What the emulator lacks of what the backend's machine needs, asked of it
// (three runs of it): none when it has everything. Only the probe asks: a
// run learns the same from the emulator's own refusal to start.
std::optional<std::string> emulatorShortcoming(const std::string& emulator) {
  QemuHelp help = askQemu(emulator);
  if (!help.machines || !help.devices) return emulator + " does not answer what it offers";
  if (!qemuSupportsMachine(help.machines, help.devices)) {
    return emulator + " lacks the machine type " + kQemuMachineType + " or one of its devices";
  }
  if (!help.sandbox) return emulator + " cannot run in a sandbox (it is built without seccomp)";
  return std::nullopt;
}

// Whether the emulator can be started contained here: it is, once, asked
// its version inside the containment a run gives it. None when it can; a
// containment the host refuses to a user is a diagnostic line only, since
// a guest still runs.
std::optional<std::string> containmentProblem(const std::string& emulator) {
  UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return "cannot open /dev/null: " + errnoText();
  ChildPlan plan;
  plan.argv = {emulator, "-version"};
  plan.descriptors = {null.get(), null.get(), null.get()};
  Accelerator accelerator = hostHasKvm() ? Accelerator::kvm : Accelerator::tcg;
  plan.containment = emulatorContainment(emulator, accelerator, 1);
  StartedChild child;
  PlatformError error;
  if (!startChild(plan, child, error)) return "cannot contain the emulator: " + error.description;
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the emulator does not run in its containment (" + emulator + " -version failed there)";
  }
  for (const std::string& missing : child.missingLayers) diagnose("probe: " + missing);
  return std::nullopt;
}

std::optional<PlatformError> hostProblem() {
  if (!emulatorPath()) {
    return hostError(std::string("this host cannot run guests: QEMU (") + kQemuSystemName +
                     ") is not installed, neither on PATH nor where " + kQemuVariable + " names it");
  }
  if (hostHasKvm() && !mayUseKvm()) {
    return hostError(std::string("this user may not use hardware virtualization (") + kKvmPath +
                     "): add the user to the kvm group (usermod -aG kvm USER) and log in again");
  }
  return std::nullopt;
}

std::optional<PlatformError> kernelProblem(const std::string& path) {
  std::string problem;
  UniqueFd kernel = openImageFile(path, O_RDONLY, problem);
  if (!kernel) return hostError("cannot open the kernel " + path + ": " + problem);
  if (std::optional<std::string> imageProblem = bootImageProblem(kernel.get())) {
    return hostError("the kernel " + path + " " + *imageProblem);
  }
  return std::nullopt;
}

std::optional<PlatformError> initialRamdiskProblem(const std::string& path) {
  std::string problem;
  UniqueFd initrd = openImageFile(path, O_RDONLY, problem);
  if (!initrd) return hostError("cannot open the initial ramdisk " + path + ": " + problem);
  return std::nullopt;
}

std::optional<PlatformError> diskProblem(const DiskImageAttachment& disk) {
  std::string problem;
  UniqueFd file = openImageFile(disk.path(), disk.readOnly() ? O_RDONLY : O_RDWR, problem);
  if (!file) return hostError("cannot open the disk image " + disk.path() + ": " + problem);
  return std::nullopt;
}

std::optional<PlatformError> limitsProblem(const MachineConfiguration& configuration) {
  if (configuration.cpuCount < 1 || configuration.cpuCount > kMostProcessors) {
    return hostError("the emulator takes 1 to " + std::to_string(kMostProcessors) + " processors, not " +
                     std::to_string(configuration.cpuCount));
  }
  uint64_t hostMemory = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (configuration.memorySize == 0 || configuration.memorySize % kMiB != 0 || configuration.memorySize > hostMemory) {
    return hostError("the memory size must be a whole number of MiB, at most the host's " +
                     std::to_string(hostMemory >> 20) + " MiB, not " + std::to_string(configuration.memorySize) +
                     " bytes");
  }
  size_t virtioDevices = configuration.storageDevices.size() + configuration.entropyDevices.size() +
                         configuration.serialPorts.size() + configuration.socketDevices.size();
  if (configuration.serialPorts.size() > 1 || configuration.entropyDevices.size() > 1 ||
      configuration.socketDevices.size() > 1 || virtioDevices > kVirtioTransports) {
    return hostError("the emulator's machine takes at most one console port, one entropy device, one socket device "
                     "and " + std::to_string(kVirtioTransports) + " virtio devices in all");
  }
  return std::nullopt;
}

class LinuxPlatform final : public Platform {
 public:
  // The platform is made when a run is put together: from there on, the
  // whole start counts toward the counter's measurement.
  LinuxPlatform() = default;

  bool isSupported() override {
    if (!emulatorPath()) {
      diagnose(std::string("probe: no ") + kQemuSystemName + " on PATH, in /usr/bin or /usr/local/bin, or where " +
               kQemuVariable + " names it");
      return false;
    }
    if (std::optional<std::string> shortcoming = emulatorShortcoming(*emulatorPath())) {
      diagnose("probe: " + *shortcoming);
      return false;
    }
    if (std::optional<std::string> problem = containmentProblem(*emulatorPath())) {
      diagnose("probe: " + *problem);
      return false;
    }
    return true;
  }

  bool reportsGuestRestarts() override { return true; }

  // The one entitlement that matters on Linux: may this process use the
  // hypervisor? A host with KVM whose device this user cannot open lacks it
  // (the user is not in the kvm group); everywhere else it is held, and the
  // host's support is the question of isSupported.
  std::optional<EntitlementValue> entitlement(std::string_view) override {
    if (hostHasKvm() && !mayUseKvm()) return std::nullopt;
    return EntitlementValue{true, true};
  }

  std::shared_ptr<DiskImageAttachment> makeDiskImageAttachment(const std::string& path, bool readOnly, int, int,
                                                               PlatformError&) override {
    return std::make_shared<DiskFile>(path, readOnly);
  }

  std::optional<PlatformError> validate(const MachineConfiguration& configuration) override {
    if (std::optional<PlatformError> problem = hostProblem()) return problem;
    if (!configuration.bootLoader) {
      return PlatformError{"the configuration has no bootLoader", kPlatformErrorDomain,
                           kErrorInvalidVirtualMachineConfiguration};
    }
    if (std::optional<PlatformError> problem = kernelProblem(configuration.bootLoader->kernelPath)) return problem;
    if (const std::optional<std::string>& initrd = configuration.bootLoader->initialRamdiskPath) {
      if (std::optional<PlatformError> problem = initialRamdiskProblem(*initrd)) return problem;
    }
    for (const VirtioBlockDevice& device : configuration.storageDevices) {
      if (std::optional<PlatformError> problem = diskProblem(*device.attachment)) return problem;
    }
    return limitsProblem(configuration);
  }

  std::unique_ptr<VirtualMachine> makeMachine(std::shared_ptr<const MachineConfiguration> configuration,
                                              WorkQueue& queue) override {
    Accelerator accelerator = hostHasKvm() ? Accelerator::kvm : Accelerator::tcg;
    QemuHost host{emulatorPath().value_or(""), accelerator,
                  accelerator == Accelerator::tcg ? std::make_shared<TscMeasurement>(_tscSinceMade) : nullptr};
    return std::make_unique<QemuMachine>(std::move(configuration), queue, std::move(host));
  }

  std::unique_ptr<EventSource> makeMemoryPressureSource(WorkQueue& queue, unsigned mask,
                                                        std::function<void(unsigned)> handler) override {
    return makePressureStallSource(queue, mask, std::move(handler));
  }

 private:
  TscMeasurement _tscSinceMade;
};

}  // namespace

Platform& platform() {
  static LinuxPlatform* instance = new LinuxPlatform();
  return *instance;
}

}  // namespace movik
