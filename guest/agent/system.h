// What the guest's first process does to the system as a whole.
#pragma once

namespace movik::agent {

class Console;

// Mounts /proc, /sys, /dev, /tmp and /run; a failure is a console line, not
// the end of the boot.
void mountFileSystems(Console& console);

// Syncs the disks and powers the machine off. Does not return.
[[noreturn]] void powerOff();

// Syncs the disks and ends the first process, which the kernel answers with a
// panic (and, with panic=-1, a restart). Does not return.
[[noreturn]] void endInit();

// Blocks every signal in the calling thread and the threads it starts after,
// so that only the reaper takes SIGCHLD.
void blockSignals();

// Reaps every child that ends, for as long as the guest runs: the first
// process inherits every orphan. Does not return.
[[noreturn]] void reapChildrenForever();

}  // namespace movik::agent
