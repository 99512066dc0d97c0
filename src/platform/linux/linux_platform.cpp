// The Linux backend. Until the QEMU host is in place this backend can run no
// guest, and says so: the host is "not supported".
#include "platform/platform.h"

namespace movik {
namespace {

class LinuxPlatform final : public Platform {
 public:
  bool isSupported() override { return false; }

  std::optional<EntitlementValue> entitlement(std::string_view) override { return EntitlementValue{true, true}; }

  std::shared_ptr<DiskImageAttachment> makeDiskImageAttachment(const std::string&, bool, int, int,
                                                               PlatformError& error) override {
    error = unsupported();
    return nullptr;
  }

  std::optional<PlatformError> validate(const MachineConfiguration&) override { return unsupported(); }

  std::unique_ptr<VirtualMachine> makeMachine(std::shared_ptr<const MachineConfiguration>, WorkQueue&) override {
    return nullptr;
  }

  std::unique_ptr<EventSource> makeMemoryPressureSource(WorkQueue&, unsigned,
                                                        std::function<void(unsigned)>) override {
    return nullptr;
  }

 private:
  static PlatformError unsupported() {
    return PlatformError{"this host cannot run virtual machines yet", kPlatformErrorDomain, 1};
  }
};

}  // namespace

Platform& platform() {
  static LinuxPlatform instance;
  return instance;
}

}  // namespace movik
