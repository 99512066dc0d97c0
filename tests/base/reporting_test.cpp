#include "base/reporting.h"

#include <gtest/gtest.h>

#include "base/platform_error.h"

namespace movik {
namespace {

TEST(LineLimit, WritesOneLineASecondCountingWhatItLeftOut) {
  // Offsets from t in nanoseconds, and what each call decides.
  struct Step {
    uint64_t offsetNs;
    int64_t decision;
  };
  const uint64_t t = 5'000'000'000ULL;
  const Step steps[] = {
      {0, 0},                        // first line: plain
      {200'000'000, -1},             // t + 0.2 s: suppressed
      {900'000'000, -1},             // t + 0.9 s: suppressed
      {1'000'000'000, 2},            // t + 1.0 s exactly: counted form, 2 left out
      {1'500'000'000, -1},           // t + 1.5 s: suppressed
      {2'000'000'000, 1},            // t + 2.0 s: counted form, 1 left out
  };
  LineLimit limit;
  for (const Step& step : steps) {
    EXPECT_EQ(lineLimitTake(limit, t + step.offsetNs), step.decision) << "at +" << step.offsetNs << " ns";
  }
}

TEST(LineLimit, SitesDoNotLimitEachOther) {
  LineLimit first, second;
  EXPECT_EQ(lineLimitTake(first, 1000), 0);
  EXPECT_EQ(lineLimitTake(second, 1000), 0);
}

TEST(LineLimit, AnEarlierTimeThanTheLastLineCountsAsTheSameSecond) {
  // A caller may bring a time older than the last line's; it neither writes
  // nor moves the last line's time back.
  LineLimit limit;
  EXPECT_EQ(lineLimitTake(limit, 2'000'000'000ULL), 0);
  EXPECT_EQ(lineLimitTake(limit, 1'999'999'000ULL), -1);
  EXPECT_EQ(lineLimitTake(limit, 1'000'000'000ULL), -1);
  EXPECT_EQ(lineLimitTake(limit, 2'999'999'999ULL), -1);
  EXPECT_EQ(lineLimitTake(limit, 3'000'000'000ULL), 3);
}

TEST(Describe, RendersDescriptionDomainAndSignedCode) {
  EXPECT_EQ(describe(PlatformError{"X", "D", 3}), "X (D 3)");
  EXPECT_EQ(describe(PlatformError{"broken", "Dom", -1}), "broken (Dom -1)");
}

TEST(Utf8, TellsValidFromInvalidText) {
  EXPECT_TRUE(isUtf8("plain"));
  EXPECT_TRUE(isUtf8("\xE2\x82\xAC and \xF0\x9F\x98\x80"));
  EXPECT_FALSE(isUtf8("\xFF"));
  EXPECT_FALSE(isUtf8("\xC3"));            // cut short
  EXPECT_FALSE(isUtf8("\xC0\xAF"));        // overlong
  EXPECT_FALSE(isUtf8("\xED\xA0\x80"));    // surrogate
}

}  // namespace
}  // namespace movik
