// The seam between the program and the host's virtualization: everything
// the program asks of the platform beyond the machine itself. The backend an
// executable links defines platform().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/platform_error.h"
#include "platform/queues.h"
#include "platform/virtual_machine.h"

namespace movik {

// The value of one entitlement of this process, when it has one.
struct EntitlementValue {
  bool isBoolean = false;
  bool boolean = false;
};

inline constexpr unsigned kMemoryPressureWarn = 2;
inline constexpr unsigned kMemoryPressureCritical = 4;

class Platform {
 public:
  virtual ~Platform() = default;

  // False when this host cannot run virtual machines at all.
  virtual bool isSupported() = 0;

  // Whether the machine tells its delegate of a guest restart itself; when
  // not, the program watches the console's kernel time stamps for one.
  virtual bool reportsGuestRestarts() { return false; }

  // The named entitlement of this process, or none when it is absent.
  virtual std::optional<EntitlementValue> entitlement(std::string_view name) = 0;

  // A disk image attachment on the file, or none with the error.
  virtual std::shared_ptr<DiskImageAttachment> makeDiskImageAttachment(
      const std::string& path, bool readOnly, int cachingMode, int synchronizationMode, PlatformError& error) = 0;

  // None when the configuration can run, else why not.
  virtual std::optional<PlatformError> validate(const MachineConfiguration& configuration) = 0;

  // The machine, which calls back on the queue.
  virtual std::unique_ptr<VirtualMachine> makeMachine(std::shared_ptr<const MachineConfiguration> configuration,
                                                      WorkQueue& queue) = 0;

  // Delivers the host's memory pressure levels (kMemoryPressure* bits, only
  // those in mask) on the queue; none when the host offers no such source.
  virtual std::unique_ptr<EventSource> makeMemoryPressureSource(WorkQueue& queue, unsigned mask,
                                                                std::function<void(unsigned levels)> handler) = 0;
};

Platform& platform();

}  // namespace movik
