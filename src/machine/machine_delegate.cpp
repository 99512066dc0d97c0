#include "machine/machine_delegate.h"

#include "base/reporting.h"
#include "machine/stopping.h"

namespace movik {

void MachineDelegate::guestDidStopVirtualMachine(VirtualMachine&) { finish(true, 0); }

void MachineDelegate::didStopWithError(VirtualMachine&, const PlatformError& error) {
  if (gReported) return;
  printError("the virtual machine stopped: " + error.description);
  finish(false, 1);
}

void MachineDelegate::guestDidRestart(VirtualMachine&) { restartSeen(); }

}  // namespace movik
