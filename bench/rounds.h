// The rounds every benchmark here runs: each round measures every contender
// once, one after the other, so that the machine's drifting load weighs on a
// figure and its baseline alike; a figure is then reported as the median of
// its rounds with their range.
//
//   benchmark [MiB] [rounds]    1024 MiB and 3 rounds unless told
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

namespace movik::bench {

struct Spread {
  double median = 0, low = 0, high = 0;
};

// The median and range of one figure's rounds (none: all zero).
inline Spread spreadOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

struct RoundsPlan {
  uint64_t mib = 1024;
  int rounds = 3;
};

inline RoundsPlan roundsPlan(int argc, char** argv) {
  RoundsPlan plan;
  if (argc > 1 && std::strtoull(argv[1], nullptr, 10) > 0) plan.mib = std::strtoull(argv[1], nullptr, 10);
  if (argc > 2 && std::atoi(argv[2]) > 0) plan.rounds = std::atoi(argv[2]);
  return plan;
}

// Runs the plan's rounds, numbered from 0, one after the other.
inline void runRounds(const RoundsPlan& plan, const std::function<void(int round)>& measureRound) {
  for (int round = 0; round < plan.rounds; ++round) measureRound(round);
}

}  // namespace movik::bench
