// What a port uses of the running helper, handed to it rather than reached
// for: the machine queue it runs on, the guest's socket device, and whether
// a stop has begun (from which no new connection is let in).
#pragma once

#include <functional>

#include "platform/queues.h"
#include "platform/virtual_machine.h"

namespace movik {

struct PortWiring {
  WorkQueue* queue = nullptr;
  SocketDevice* device = nullptr;
  // Machine queue only.
  std::function<bool()> stopping;
};

}  // namespace movik
