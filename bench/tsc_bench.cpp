// The counter-rate bench: how close the start's measurement of the host's
// time-stamp counter comes to a rate taken over a long interval, next to the
// plain baseline of two halves 2.5 ms each (three readings 5 ms end to end),
// in the same run. Rounds alternate the two; every error is against one
// reference whose readings enclose every round.
//
//   movik_tsc_bench [rounds]    20 unless told
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "platform/qemu/host_tsc.h"

namespace movik::bench {
namespace {

#if defined(__x86_64__)

// Three readings 2.5 ms apart, the rate fitted to them.
std::optional<uint64_t> twoHalvesKhz() {
  std::vector<TscReading> readings{tscReading()};
  for (int half = 0; half < 2; ++half) {
    std::this_thread::sleep_for(std::chrono::microseconds(2500));
    readings.push_back(tscReading());
  }
  return tscRateFrom(readings).khz;
}

struct Errors {
  std::vector<double> ppm;

  void add(uint64_t khz, double referenceKhz) { ppm.push_back((static_cast<double>(khz) / referenceKhz - 1) * 1e6); }
  double rootMeanSquare() const {
    double sum = 0;
    for (double e : ppm) sum += e * e;
    return ppm.empty() ? 0 : std::sqrt(sum / static_cast<double>(ppm.size()));
  }
  double worst() const {
    double most = 0;
    for (double e : ppm) most = std::max(most, std::fabs(e));
    return most;
  }
};

int run(int rounds) {
  TscReading first = tscReading();
  std::vector<uint64_t> start, baseline;
  for (int round = 0; round < rounds; ++round) {
    TscRate rate = hostTscRate();
    std::optional<uint64_t> plain = twoHalvesKhz();
    if (!rate.khz || !plain) {
      std::fprintf(stderr, "tsc bench: round %d had no rate (%s)\n", round, rate.problem.c_str());
      return 1;
    }
    start.push_back(*rate.khz);
    baseline.push_back(*plain);
  }
  // A third of a second at least past the first reading: its blur is then
  // well under a tenth of a ppm.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  TscReading last = tscReading();
  double referenceKhz = static_cast<double>(last.ticks - first.ticks) / static_cast<double>(last.ns - first.ns) * 1e6;
  Errors ours, plain;
  for (uint64_t khz : start) ours.add(khz, referenceKhz);
  for (uint64_t khz : baseline) plain.add(khz, referenceKhz);
  std::printf("counter rate against %.0f kHz over %.2f s, %d alternating rounds (ppm)\n", referenceKhz,
              static_cast<double>(last.ns - first.ns) / 1e9, rounds);
  std::printf("  the start's measurement   rms %5.2f   worst %5.2f\n", ours.rootMeanSquare(), ours.worst());
  std::printf("  two halves of 2.5 ms      rms %5.2f   worst %5.2f\n", plain.rootMeanSquare(), plain.worst());
  std::printf("  ratio (start / baseline)  rms %5.2f   worst %5.2f\n", ours.rootMeanSquare() / plain.rootMeanSquare(),
              ours.worst() / plain.worst());
  return 0;
}

#endif

}  // namespace
}  // namespace movik::bench

int main(int argc, char** argv) {
#if defined(__x86_64__)
  int rounds = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 20;
  return movik::bench::run(rounds);
#else
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "tsc bench: this processor has no time-stamp counter the helper knows\n");
  return 1;
#endif
}
