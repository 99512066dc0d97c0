/*
 * Tests the rate limit on memory pressure events. memoryLevelToTell picks the level to tell for
 * one event and keeps in a MemoryPressureState what it needs to limit each level; the handler
 * joins it to a clock and prints what is told as a JSON line. Time comes in from the caller, so
 * ten seconds pass without waiting.
 */
#include "machine/memory_pressure.h"

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace movik {
namespace {

constexpr uint64_t kSecond = 1'000'000'000ULL;

TEST(MemoryPressure, EachLevelIsToldAtMostOncePerTenSeconds) {
  struct Step {
    uint64_t atNs;
    unsigned levels;
    const char* told;  // nullptr: nothing
  };
  const uint64_t t = 1000 * kSecond;
  // The ten seconds run from the last event told, not the last received: critical, told at t, is
  // told again at t + 10 s despite the silent ones in between. The combined event at 5 s leaves
  // the warn limit alone, so warn, told at 3 s, is due again at 13 s.
  const Step steps[] = {
      {t, kMemoryPressureCritical, "critical"},                        // the first of a level is told
      {t + 3 * kSecond, kMemoryPressureCritical, nullptr},             // 3 s later: not again
      {t + 3 * kSecond, kMemoryPressureWarn, "warn"},                  // the other level has its own limit
      {t + 5 * kSecond, kMemoryPressureWarn | kMemoryPressureCritical, nullptr},  // both bits: critical only
      {t + 10 * kSecond - 1, kMemoryPressureCritical, nullptr},        // just under 10 s
      {t + 10 * kSecond, kMemoryPressureCritical, "critical"},         // exactly 10 s
      {t + 11 * kSecond, kMemoryPressureWarn | kMemoryPressureCritical, nullptr},
      {t + 11 * kSecond, kMemoryPressureWarn, nullptr},                // 8 s after the warning
      {t + 13 * kSecond, kMemoryPressureWarn, "warn"},                 // 10 s after it
      {t + 13 * kSecond, 1, nullptr},                                  // the normal level: nothing
      {t + 13 * kSecond, 0, nullptr},
      {t + 20 * kSecond, kMemoryPressureWarn | kMemoryPressureCritical, "critical"},
  };
  MemoryPressureState state;
  for (const Step& step : steps) {
    const char* told = memoryLevelToTell(state, step.levels, step.atNs);
    EXPECT_STREQ(told, step.told) << "at t+" << (step.atNs - t) << " ns, levels " << step.levels;
  }
}

TEST(MemoryPressure, TheFirstEventOfEachLevelIsToldWhateverTheClock) {
  MemoryPressureState state;
  // A state that took 0 as the time of the last telling and merely subtracted would hold back this
  // first event at time 0.
  EXPECT_STREQ(memoryLevelToTell(state, kMemoryPressureWarn, 0), "warn");
  EXPECT_STREQ(memoryLevelToTell(state, kMemoryPressureCritical, 0), "critical");
}

TEST(MemoryPressure, TheHandlerReadsTheClockItIsGiven) {
  uint64_t now = 50 * kSecond;
  int reads = 0;
  auto handler = memoryPressureHandler([&] {
    ++reads;
    return now;
  });
  testing::internal::CaptureStdout();
  handler(kMemoryPressureWarn);
  now += 9 * kSecond;
  handler(kMemoryPressureWarn);
  now += 1 * kSecond;
  handler(kMemoryPressureWarn);
  std::string out = testing::internal::GetCapturedStdout();
  // The clock is read once per event, the suppressed one at 59 s included.
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(out, "{\"event\":\"memory\",\"level\":\"warn\"}\n{\"event\":\"memory\",\"level\":\"warn\"}\n");
}

}  // namespace
}  // namespace movik
