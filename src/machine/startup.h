// The second half of a run: the start-up sequence and the main loop.
#pragma once

#include <cstdint>
#include <memory>

#include "base/run_paths.h"
#include "platform/queues.h"
#include "platform/virtual_machine.h"

namespace movik {

// The machine queue "movik-vm": everything that touches the machine, the stop
// state and the ports runs on it.
extern WorkQueue* gQueue;

// The machine queue as a thread that started before it existed sees it (the
// console reader starts with the configuration, before the queue is made):
// none until the queue serves.
WorkQueue* machineQueueFromAnyThread();

// The one machine, made on the machine queue and used only there.
extern std::unique_ptr<VirtualMachine> gMachine;

// The machine's first virtio socket device.
SocketDevice* socketDevice();

// Runs the start-up sequence; the status of a failed step. Once the main
// loop is entered it never returns.
int startUp(const RunOptions& options, int64_t memoryMiB, int64_t cpus);

}  // namespace movik
