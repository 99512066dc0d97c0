// The scriptable fake platform, for tests only. Its script comes later; for
// now it plays a host that cannot run guests.
#include "platform/platform.h"

namespace movik {
namespace {

class FakePlatform final : public Platform {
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
  static FakePlatform instance;
  return instance;
}

}  // namespace movik
