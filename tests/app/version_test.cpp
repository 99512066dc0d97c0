// `movik-vm --version`, seen from a parent: one line in a fixed member order,
// status 0, nothing else.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "app/build_version.h"
#include "support/program.h"

namespace movik {
namespace {

TEST(Version, OneLineWithTheProjectVersionAndTheEgressProtocol) {
  test::ProgramOptions options;
  options.args = {"--version"};
  test::ProgramResult result = test::runProgram(test::helperPath(), options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, std::string("{\"version\":\"") + kVersion + "\",\"egress\":2}\n");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(std::regex_match(kVersion, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << kVersion;
}

}  // namespace
}  // namespace movik
