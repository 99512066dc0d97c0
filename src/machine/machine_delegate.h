// The machine's delegate: the guest powering off, or the machine failing.
#pragma once

#include "platform/virtual_machine.h"

namespace movik {

class Stopping;

class MachineDelegate final : public VirtualMachineDelegate {
 public:
  explicit MachineDelegate(Stopping& stopping) : _stopping(stopping) {}

  void guestDidStopVirtualMachine(VirtualMachine& machine) override;
  void didStopWithError(VirtualMachine& machine, const PlatformError& error) override;
  void guestDidRestart(VirtualMachine& machine) override;

 private:
  Stopping& _stopping;
};

}  // namespace movik
