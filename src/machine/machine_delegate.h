// The machine's delegate: the guest powering off, or the machine failing.
#pragma once

#include "platform/virtual_machine.h"

namespace movik {

class MachineDelegate final : public VirtualMachineDelegate {
 public:
  void guestDidStopVirtualMachine(VirtualMachine& machine) override;
  void didStopWithError(VirtualMachine& machine, const PlatformError& error) override;
  void guestDidRestart(VirtualMachine& machine) override;
};

}  // namespace movik
