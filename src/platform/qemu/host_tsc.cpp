#include "platform/qemu/host_tsc.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/reporting.h"

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace movik {
namespace {

// A rate this far off makes the guest's clock drift by as much for life:
// 20 ppm is under two seconds a day.
constexpr double kMostUncertaintyPpm = 20;
// The two halves of one measurement may differ by their own uncertainty and
// this much more before the counter's rate is taken not to be steady.
constexpr double kMostDisagreementPpm = 20;
// Anything outside 100 MHz to 20 GHz is no counter worth telling a guest.
constexpr uint64_t kLeastKhz = 100000;
constexpr uint64_t kMostKhz = 20000000;

bool hasFlag(std::string_view flags, std::string_view flag) {
  size_t at = 0;
  while ((at = flags.find(flag, at)) != std::string_view::npos) {
    bool startsWord = at == 0 || flags[at - 1] == ' ' || flags[at - 1] == '\t';
    size_t end = at + flag.size();
    bool endsWord = end == flags.size() || flags[end] == ' ' || flags[end] == '\t';
    if (startsWord && endsWord) return true;
    at = end;
  }
  return false;
}

// The value of a "flags\t\t: ..." line, or none for any other line.
std::optional<std::string_view> flagsValue(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view key = line.substr(0, colon);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
  if (key != "flags") return std::nullopt;
  return line.substr(colon + 1);
}

// The bound of the rate's error between two readings, in parts per million.
double uncertaintyPpm(const TscReading& first, const TscReading& last) {
  return (static_cast<double>(first.windowNs) + static_cast<double>(last.windowNs)) / 2 /
         static_cast<double>(last.ns - first.ns) * 1e6;
}

// The least-squares slope through every reading: with three evenly spaced
// readings, the slope from the first to the last.
double fittedTicksPerNs(std::span<const TscReading> readings) {
  const TscReading& origin = readings.front();
  double meanNs = 0;
  double meanTicks = 0;
  for (const TscReading& r : readings) {
    meanNs += static_cast<double>(r.ns - origin.ns);
    meanTicks += static_cast<double>(r.ticks - origin.ticks);
  }
  double count = static_cast<double>(readings.size());
  meanNs /= count;
  meanTicks /= count;
  double products = 0;
  double squares = 0;
  for (const TscReading& r : readings) {
    double ns = static_cast<double>(r.ns - origin.ns) - meanNs;
    products += ns * (static_cast<double>(r.ticks - origin.ticks) - meanTicks);
    squares += ns * ns;
  }
  return products / squares;
}

double ticksPerNs(const TscReading& first, const TscReading& last) {
  return static_cast<double>(last.ticks - first.ticks) / static_cast<double>(last.ns - first.ns);
}

#if defined(__x86_64__)

uint64_t rawNanoseconds() {
  timespec now {};
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

// Of a few tries, the one whose two clock readings lie closest together, so
// that a preemption between them does not count.
TscReading tscReading() {
  TscReading best;
  best.windowNs = UINT64_MAX;
  for (int i = 0; i < 8; ++i) {
    uint64_t before = rawNanoseconds();
    uint64_t ticks = __rdtsc();
    uint64_t after = rawNanoseconds();
    if (after - before < best.windowNs) best = TscReading{before + (after - before) / 2, ticks, after - before};
  }
  return best;
}

namespace {

void sleepUntil(uint64_t ns) {
  uint64_t now = rawNanoseconds();
  if (ns > now) std::this_thread::sleep_for(std::chrono::nanoseconds(ns - now));
}

// The thread's timer slack at its finest while it lives, so that the
// readings come when they are due rather than some 50 us late.
class FineTimerSlack {
 public:
  FineTimerSlack() : _was(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) { prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0); }
  ~FineTimerSlack() {
    if (_was > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(_was), 0, 0, 0);
  }
  FineTimerSlack(const FineTimerSlack&) = delete;
  FineTimerSlack& operator=(const FineTimerSlack&) = delete;

 private:
  int _was;
};

// At least 2 ms from the first reading on, longer where the clock reads
// slowly, with readings taken at a steady pace all along: the rate is fitted
// to all of them, so that the blur of any one reading weighs little: 2 ms
// of them come closer to a rate taken over far longer than two readings 5 ms
// apart did (scripts/bench-tsc measures both), well within
// kMostUncertaintyPpm.
TscRate measureFrom(const TscReading& first) {
  constexpr uint64_t kLeastWholeNs = 2'000'000;
  constexpr uint64_t kMostWholeNs = 40'000'000;
  constexpr size_t kSteps = 128;
  // Half the bound leaves room for a later reading less sharp than the first.
  constexpr double kAimedPpm = kMostUncertaintyPpm / 2;
  double wanted = static_cast<double>(first.windowNs) / kAimedPpm * 1e6;
  uint64_t whole = std::clamp(static_cast<uint64_t>(wanted), kLeastWholeNs, kMostWholeNs);
  FineTimerSlack slack;
  std::array<TscReading, kSteps + 1> readings{first};
  for (size_t step = 1; step <= kSteps; ++step) {
    uint64_t due = first.ns + whole * step / kSteps;
    // A middle reading taken late still gets a second half of its own.
    if (step == kSteps) due = std::max(due, readings[kSteps / 2].ns + whole / 2);
    sleepUntil(due);
    readings[step] = tscReading();
  }
  return tscRateFrom(readings);
}

std::string cpuinfoText() {
  std::ifstream file("/proc/cpuinfo");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

#endif

}  // namespace

std::optional<std::string> tscFlagsProblem(std::string_view cpuinfo) {
  bool any = false;
  bool constant = true;
  bool nonstop = true;
  while (!cpuinfo.empty()) {
    size_t end = cpuinfo.find('\n');
    std::string_view line = cpuinfo.substr(0, end);
    cpuinfo.remove_prefix(end == std::string_view::npos ? cpuinfo.size() : end + 1);
    std::optional<std::string_view> flags = flagsValue(line);
    if (!flags) continue;
    any = true;
    constant = constant && hasFlag(*flags, "constant_tsc");
    nonstop = nonstop && hasFlag(*flags, "nonstop_tsc");
  }
  if (!any) return "the host does not list its processors' flags";
  if (!constant && !nonstop) return "the host's counter has neither constant_tsc nor nonstop_tsc";
  if (!constant) return "the host's counter has no constant_tsc (its rate follows the processor's speed)";
  if (!nonstop) return "the host's counter has no nonstop_tsc (it stops in idle states)";
  return std::nullopt;
}

TscRate tscRateFrom(std::span<const TscReading> readings) {
  if (readings.size() < 3) return TscRate{std::nullopt, "too few readings of the counter"};
  for (size_t i = 1; i < readings.size(); ++i) {
    if (readings[i].ns <= readings[i - 1].ns || readings[i].ticks <= readings[i - 1].ticks) {
      return TscRate{std::nullopt, "the counter or the clock did not move forward"};
    }
  }
  const TscReading& first = readings.front();
  const TscReading& middle = readings[readings.size() / 2];
  const TscReading& last = readings.back();
  double uncertainty = uncertaintyPpm(first, last);
  if (uncertainty > kMostUncertaintyPpm) {
    return TscRate{std::nullopt, "the clock could not be read sharply enough (" +
                                     std::to_string(static_cast<int64_t>(uncertainty)) + " ppm)"};
  }
  double whole = ticksPerNs(first, last);
  double disagreement = (ticksPerNs(first, middle) - ticksPerNs(middle, last)) / whole * 1e6;
  if (disagreement < 0) disagreement = -disagreement;
  double allowed = uncertaintyPpm(first, middle) + uncertaintyPpm(middle, last) + kMostDisagreementPpm;
  if (disagreement > allowed) {
    return TscRate{std::nullopt, "the counter's rate was not steady (" +
                                     std::to_string(static_cast<int64_t>(disagreement)) + " ppm between two halves)"};
  }
  uint64_t khz = static_cast<uint64_t>(fittedTicksPerNs(readings) * 1e6 + 0.5);
  if (khz < kLeastKhz || khz > kMostKhz) {
    return TscRate{std::nullopt, "the counter's rate, " + std::to_string(khz) + " kHz, is not plausible"};
  }
  return TscRate{khz, ""};
}

namespace {

#if defined(__x86_64__)
// From a first reading taken earlier; a preemption can blur one
// measurement, two in a row rarely.
TscRate rateFrom(const TscReading& first) {
  if (std::optional<std::string> problem = tscFlagsProblem(cpuinfoText())) return TscRate{std::nullopt, *problem};
  TscRate rate = measureFrom(first);
  if (!rate.khz) rate = measureFrom(tscReading());
  return rate;
}
#endif

std::optional<uint64_t> saidKhz(const TscRate& rate) {
  if (!rate.khz) {
    diagnose("the guest is not told its counter's rate (" + rate.problem +
             "): its clock may drift, and its boot may stall calibrating it");
  }
  return rate.khz;
}

}  // namespace

TscRate hostTscRate() {
#if defined(__x86_64__)
  return rateFrom(tscReading());
#else
  return TscRate{std::nullopt, "this processor has no time-stamp counter the helper knows"};
#endif
}

std::optional<uint64_t> hostTscKhz() {
#if defined(__x86_64__)
  return saidKhz(hostTscRate());
#else
  return std::nullopt;
#endif
}

TscMeasurement::TscMeasurement() {
#if defined(__x86_64__)
  TscReading first = tscReading();
  auto promise = std::make_shared<std::promise<TscRate>>();
  _rate = promise->get_future().share();
  try {
    // Detached: it ends on its own within the measurement's bound, and a
    // process that never asks (the probe) does not wait for it.
    std::thread([first, promise] { promise->set_value(rateFrom(first)); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: measured here and now.
    promise->set_value(rateFrom(first));
  }
#else
  std::promise<TscRate> none;
  none.set_value(TscRate{std::nullopt, "this processor has no time-stamp counter the helper knows"});
  _rate = none.get_future().share();
#endif
}

std::optional<uint64_t> TscMeasurement::khz() {
  if (!_khz) _khz = saidKhz(_rate.get());
  return *_khz;
}

}  // namespace movik
