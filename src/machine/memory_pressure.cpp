#include "machine/memory_pressure.h"

#include <memory>

#include "base/reporting.h"
#include "platform/platform.h"

namespace movik {

const char* memoryLevelToTell(MemoryPressureState& state, unsigned levels, uint64_t nowNs) {
  if (levels & kMemoryPressureCritical) {
    if (state.criticalTold && nowNs - state.lastCriticalNs < kMemoryEventSpacingNs) return nullptr;
    state.criticalTold = true;
    state.lastCriticalNs = nowNs;
    return "critical";
  }
  if (levels & kMemoryPressureWarn) {
    if (state.warned && nowNs - state.lastWarnNs < kMemoryEventSpacingNs) return nullptr;
    state.warned = true;
    state.lastWarnNs = nowNs;
    return "warn";
  }
  return nullptr;
}

std::function<void(unsigned)> memoryPressureHandler(std::function<uint64_t()> clock) {
  auto state = std::make_shared<MemoryPressureState>();
  return [state, clock = std::move(clock)](unsigned levels) {
    if (const char* level = memoryLevelToTell(*state, levels, clock())) printEvent("memory", Json{{"level", level}});
  };
}

std::unique_ptr<EventSource> watchMemoryPressure(Platform& platform, WorkQueue& queue) {
  std::unique_ptr<EventSource> source = platform.makeMemoryPressureSource(
      queue, kMemoryPressureWarn | kMemoryPressureCritical, memoryPressureHandler(monotonicNs));
  if (!source) {
    diagnose("cannot watch the memory pressure of the host");
    return nullptr;
  }
  source->resume();
  return source;
}

}  // namespace movik
