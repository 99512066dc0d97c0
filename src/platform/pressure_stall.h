// The host's memory pressure from the kernel's pressure stall information:
// one trigger per level on /proc/pressure/memory, each raising POLLPRI when
// tasks stalled on memory for long enough within a window.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/queues.h"

namespace movik {

inline constexpr const char* kMemoryPressurePath = "/proc/pressure/memory";
// Warning: some task waited for memory 200 ms of a 2 s window (10 %).
inline constexpr const char* kPressureWarnTrigger = "some 200000 2000000";
// Critical: every non-idle task waited for memory at once 200 ms of a 2 s
// window (10 %): the host is thrashing. (Windows are whole multiples of 2 s,
// which is what the kernel lets a process without CAP_SYS_RESOURCE ask.)
inline constexpr const char* kPressureCriticalTrigger = "full 200000 2000000";

// Delivers the levels of mask (kMemoryPressure* bits) on the queue; none when
// the host offers no trigger for any of them.
std::unique_ptr<EventSource> makePressureStallSource(WorkQueue& queue, unsigned mask,
                                                     std::function<void(unsigned levels)> handler,
                                                     const std::string& path = kMemoryPressurePath);

}  // namespace movik
