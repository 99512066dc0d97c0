// The machine's power button: a host that asks the guest to stop (QEMU's
// system_powerdown) presses it, and the agent powers the guest off, as a
// full system's init would. The kernel reports the press as an ACPI event
// on generic netlink, so no input device is needed.
#pragma once

#include <atomic>

namespace movik::agent {

class Console;

class PowerButton {
 public:
  // Listens on a thread of its own; a guest without the ACPI event family
  // gets a console line and no button.
  void watch(Console& console);
  // A hung guest: presses from now on are left unanswered.
  void ignore() { _ignored = true; }

 private:
  std::atomic<bool> _ignored = false;
};

}  // namespace movik::agent
