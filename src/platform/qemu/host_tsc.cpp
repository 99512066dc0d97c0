#include "platform/qemu/host_tsc.h"

#include <time.h>

#include <chrono>
#include <thread>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace movik {
namespace {

#if defined(__x86_64__)

uint64_t monotonicNanoseconds() {
  timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

struct Reading {
  uint64_t ns = 0;
  uint64_t ticks = 0;
};

// One counter reading with the clock's time at that moment: of a few tries,
// the one whose two clock readings lie closest together, so that a
// preemption between them does not count.
Reading reading() {
  Reading best;
  uint64_t narrowest = UINT64_MAX;
  for (int i = 0; i < 8; ++i) {
    uint64_t before = monotonicNanoseconds();
    uint64_t ticks = __rdtsc();
    uint64_t after = monotonicNanoseconds();
    if (after - before < narrowest) {
      narrowest = after - before;
      best = Reading{before + (after - before) / 2, ticks};
    }
  }
  return best;
}

#endif

}  // namespace

std::optional<uint64_t> measureHostTscKhz() {
#if defined(__x86_64__)
  // 20 ms against readings good to well under a microsecond: a few parts in
  // 100,000, far closer than the guest's own calibration gets.
  constexpr auto kSpan = std::chrono::milliseconds(20);
  Reading first = reading();
  std::this_thread::sleep_for(kSpan);
  Reading second = reading();
  if (second.ns <= first.ns || second.ticks <= first.ticks) return std::nullopt;
  uint64_t khz = (second.ticks - first.ticks) * 1000000u / (second.ns - first.ns);
  // Anything outside 100 MHz to 20 GHz is no counter worth telling a guest.
  if (khz < 100000 || khz > 20000000) return std::nullopt;
  return khz;
#else
  return std::nullopt;
#endif
}

}  // namespace movik
