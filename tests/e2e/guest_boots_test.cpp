// Boots of the test guest, a stock kernel, one after the other under the
// host's emulator: every one reaches its console and powers off, and none
// with several processors is taken for a restart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/guest_run.h"

namespace movik::test {
namespace {

using json = nlohmann::json;

// A boot that has printed nothing by then hangs.
constexpr std::chrono::seconds kFirstLine{20};
constexpr std::chrono::seconds kLater{60};

// Two tests per processor count, 10 boots each (so that each stays well
// within a test's time limit on a loaded machine): 60 boots in a row in all,
// 20 with each count.
class GuestBoots : public GuestTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(GuestBoots, EveryBootReachesTheConsoleAndPowersOff) {
  constexpr int kBoots = 10;
  const char* cpus = GetParam();
  int hung = 0;
  std::vector<std::string> failures;
  for (int round = 0; round < kBoots; ++round) {
    std::string boot = "boot " + std::to_string(round) + " with --cpus " + cpus;
    GuestRun run;
    run.writeActions({"poweroff"});
    GuestLaunch options;
    options.cpus = cpus;
    run.launch(options);
    // Any line at all: the kernel's first ones come before any device.
    if (!run.waitConsole("\n", kFirstLine)) {
      ++hung;
      // Told apart for whoever reads the failure: a boot merely slowed by a
      // loaded machine prints later; a hung one never does.
      bool late = run.waitConsole("\n", kLater);
      failures.push_back(boot + ": no console line within 20 s" +
                         (late ? " (one came later: a slow machine?)" : " (none within 80 s: hung)"));
      continue;  // the run's end kills the helper and its emulator
    }
    int status = run.wait();
    std::vector<json> lines = run.lines();
    json last = lines.empty() ? json() : lines.back();
    if (status != 0 || last != json{{"event", "stopped"}, {"clean", true}}) {
      failures.push_back(boot + ": status " + std::to_string(status) + ", " + run.out() + run.err());
    }
  }
  EXPECT_EQ(hung, 0);
  EXPECT_TRUE(failures.empty()) << [&] {
    std::string all;
    for (const std::string& failure : failures) all += failure + "\n";
    return all;
  }();
}

INSTANTIATE_TEST_SUITE_P(Processors, GuestBoots, ::testing::Values("1", "1", "2", "2", "4", "4"));

}  // namespace
}  // namespace movik::test
