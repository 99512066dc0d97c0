#include <gtest/gtest.h>

#include "input/command_lines.h"
#include "machine/stopping.h"

namespace movik {
namespace {

std::string outputOf(const Json& command) {
  testing::internal::CaptureStdout();
  dispatchCommand(command);
  return testing::internal::GetCapturedStdout();
}

TEST(DispatchCommand, DropsEveryCommandOnceTheEndWasReported) {
  const Json unknown = Json::parse(R"({"op":"reboot"})");
  const Json badStop = Json::parse(R"({"op":"stop","graceMs":-1})");
  EXPECT_EQ(outputOf(unknown), "{\"event\":\"error\",\"message\":\"input: unknown op\"}\n");
  EXPECT_EQ(outputOf(badStop),
            "{\"event\":\"error\",\"message\":\"stop: graceMs must be an integer from 0 to 60000\"}\n");
  gReported = true;
  EXPECT_EQ(outputOf(unknown), "");
  EXPECT_EQ(outputOf(badStop), "");
  gReported = false;
}

}  // namespace
}  // namespace movik
