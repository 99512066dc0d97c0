// The Linux backend. The guest will run in a QEMU child process on KVM; until
// that host is built this backend can run no guest and says so: the probe
// finds the host "not supported", and a run fails at validation with a clear
// error instead of pretending.
#include <chrono>

#include "platform/host_checks.h"
#include "platform/platform.h"
#include "platform/pressure_stall.h"

namespace movik {
namespace {

// Whether this build holds a backend that can run a guest.
constexpr bool kGuestBackendBuilt = false;

PlatformError noGuestBackend() {
  return PlatformError{"this build of movik-vm has no backend that can run a guest on Linux yet",
                       kPlatformErrorDomain, 1};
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

class LinuxPlatform final : public Platform {
 public:
  bool isSupported() override {
    if (!kGuestBackendBuilt || !hostHasKvm()) return false;
    std::optional<std::string> qemu = findQemuSystem();
    if (!qemu) return false;
    std::optional<std::string> help =
        childOutput({*qemu, "-nodefaults", "-machine", "none", "-device", "help"}, std::chrono::milliseconds(2000));
    return help && offersRequiredDevices(*help);
  }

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
    if (!configuration.bootLoader) {
      return PlatformError{"the configuration has no bootLoader", kPlatformErrorDomain,
                           kErrorInvalidVirtualMachineConfiguration};
    }
    return noGuestBackend();
  }

  std::unique_ptr<VirtualMachine> makeMachine(std::shared_ptr<const MachineConfiguration>, WorkQueue&) override {
    return nullptr;
  }

  std::unique_ptr<EventSource> makeMemoryPressureSource(WorkQueue& queue, unsigned mask,
                                                        std::function<void(unsigned)> handler) override {
    return makePressureStallSource(queue, mask, std::move(handler));
  }
};

}  // namespace

Platform& platform() {
  static LinuxPlatform* instance = new LinuxPlatform();
  return *instance;
}

}  // namespace movik
