// The rate of this host's time-stamp counter. Under software emulation the
// guest reads the host's counter as its own, so this is also the guest's
// rate, and microvm gives the guest nothing to refine it against: whatever
// rate it is told, its clock keeps for life.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace movik {

// One counter reading with the clock's time at that moment; the time is
// good to half the window between the two clock readings around it.
struct TscReading {
  uint64_t ns = 0;
  uint64_t ticks = 0;
  uint64_t windowNs = 0;
};

// A rate the helper trusts, or what stands against it.
struct TscRate {
  std::optional<uint64_t> khz;
  std::string problem;  // when there is no rate
};

// What the host says of its counter (/proc/cpuinfo's text): none when every
// processor runs it at one rate (constant_tsc) and through idle states
// (nonstop_tsc), else what is missing.
std::optional<std::string> tscFlagsProblem(std::string_view cpuinfo);

#if defined(__x86_64__)
// One reading now: of a few tries, the one whose two clock readings lie
// closest together.
TscReading tscReading();
#endif

// The rate from readings taken one after another (at least three), with
// the check that the first and second halves agree and that the readings
// were sharp enough.
TscRate tscRateFrom(std::span<const TscReading> readings);

// The host's rate, measured against a clock that NTP does not slew, or what
// stands against it (a host without such a counter, or one that could not
// be measured sharply enough).
TscRate hostTscRate();

// hostTscRate, with one line on standard error when there is no rate.
std::optional<uint64_t> hostTscKhz();

// A measurement of the host's rate whose first reading is taken when it is
// made and whose later ones are taken on time by a thread of its own, so
// that whatever a start prepares in the meantime counts toward its
// interval, however busy the start keeps its own thread, and khz() waits
// out only what is still missing. Copies share the one measurement.
class TscMeasurement {
 public:
  TscMeasurement();

  // Completes the measurement (once per copy), saying on standard error why
  // there is no rate when there is none.
  std::optional<uint64_t> khz();

 private:
  std::shared_future<TscRate> _rate;
  std::optional<std::optional<uint64_t>> _khz;
};

}  // namespace movik
