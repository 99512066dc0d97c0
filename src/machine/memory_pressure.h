// Memory pressure events: the host's warning and critical levels, each told
// to the parent at most once per 10 seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace movik {

inline constexpr uint64_t kMemoryEventSpacingNs = 10'000'000'000ULL;

// When each level was last told.
struct MemoryPressureState {
  bool warned = false;
  uint64_t lastWarnNs = 0;
  bool criticalTold = false;
  uint64_t lastCriticalNs = 0;
};

// The level to tell for one delivery of level bits at nowNs ("critical",
// "warn"), or nullptr when nothing is to be told.
const char* memoryLevelToTell(MemoryPressureState& state, unsigned levels, uint64_t nowNs);

// The handler of the source: prints the "memory" event memoryLevelToTell
// gives, reading the clock given.
std::function<void(unsigned levels)> memoryPressureHandler(std::function<uint64_t()> clock);

class EventSource;
class Platform;
class WorkQueue;

// Starts the watch on the machine queue and gives its source, to be kept as
// long as the watch is to last; without a source from the host it says so
// once and goes on.
std::unique_ptr<EventSource> watchMemoryPressure(Platform& platform, WorkQueue& queue);

}  // namespace movik
