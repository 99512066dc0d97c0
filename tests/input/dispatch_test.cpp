/*
 * Runs commands through dispatchCommand against a stub host and compares all that reaches standard
 * output. Two faulty commands are sent before and after the host's ended flag is set: first each
 * gets its error line, then neither prints anything. The first pair shows that the later silence
 * comes from the flag.
 */
#include <gtest/gtest.h>

#include "input/command_lines.h"

namespace movik {
namespace {

// A helper that has only its end to tell: these commands never reach further.
class EndOnlyHost final : public CommandHost {
 public:
  WorkQueue& machineQueue() override { return queue; }
  const std::string& runDir() const override { return folder; }
  SocketDevice* socketDevice() override { return nullptr; }
  EgressPortTable& egressPorts() override { return ports; }
  bool stopping() const override { return false; }
  bool reported() const override { return ended; }
  // Fails the test if a stop with a refused graceMs gets as far as the host.
  void stopAfterGrace(std::chrono::milliseconds) override { ADD_FAILURE() << "a refused stop began"; }
  void stopNow(std::string) override { ADD_FAILURE() << "a forced stop"; }

  WorkQueue queue{"unserved"};
  std::string folder = "/nonexistent";
  EgressPortTable ports;
  bool ended = false;
};

// Captures only around the call, so each result holds one command's output.
std::string outputOf(CommandHost& host, const Json& command) {
  testing::internal::CaptureStdout();
  dispatchCommand(host, command);
  return testing::internal::GetCapturedStdout();
}

TEST(DispatchCommand, DropsEveryCommandOnceTheEndWasReported) {
  EndOnlyHost host;
  const Json unknown = Json::parse(R"({"op":"reboot"})");
  const Json badStop = Json::parse(R"({"op":"stop","graceMs":-1})");
  EXPECT_EQ(outputOf(host, unknown), "{\"event\":\"error\",\"message\":\"input: unknown op\"}\n");
  EXPECT_EQ(outputOf(host, badStop),
            "{\"event\":\"error\",\"message\":\"stop: graceMs must be an integer from 0 to 60000\"}\n");
  host.ended = true;
  EXPECT_EQ(outputOf(host, unknown), "");
  EXPECT_EQ(outputOf(host, badStop), "");
}

}  // namespace
}  // namespace movik
