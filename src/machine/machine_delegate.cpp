#include "machine/machine_delegate.h"

#include "base/reporting.h"
#include "machine/stopping.h"

namespace movik {

void MachineDelegate::guestDidStopVirtualMachine(VirtualMachine&) { _stopping.finish(true, 0); }

void MachineDelegate::didStopWithError(VirtualMachine&, const PlatformError& error) {
  if (_stopping.state().reported) return;
  printError("the virtual machine stopped: " + error.description);
  _stopping.finish(false, 1);
}

void MachineDelegate::guestDidRestart(VirtualMachine&) { _stopping.restartSeen(); }

}  // namespace movik
