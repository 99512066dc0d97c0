// The probe's outcomes, through the helper on the fake platform, and the
// shipped helper's honest answer on this host.
#include <gtest/gtest.h>

#include "support/fake_machine.h"
#include "support/program.h"

namespace movik::test {
namespace {

using nlohmann::json;

TEST(Probe, EveryOutcomeThroughTheFake) {
  const json bootLoaderComplaint = fakeError("the configuration has no bootLoader", 2);
  struct Case {
    const char* name;
    json script;
    json line;
    int status;
  };
  const Case cases[] = {
      {"valid outright", json::object(), {{"probe", "ok"}, {"egress", 2}}, 0},
      {"only the boot loader missing", {{"validateError", bootLoaderComplaint}}, {{"probe", "ok"}, {"egress", 2}}, 0},
      {"entitlement absent", {{"entitlement", nullptr}}, {{"probe", "entitlement"}}, 2},
      {"entitlement false", {{"entitlement", false}}, {{"probe", "entitlement"}}, 2},
      {"entitlement a string", {{"entitlement", "true"}}, {{"probe", "entitlement"}}, 2},
      {"entitlement a number", {{"entitlement", 1}}, {{"probe", "entitlement"}}, 2},
      // The entitlement is asked first: an unsupported host without it says "entitlement".
      {"no entitlement, no support", {{"entitlement", false}, {"supported", false}}, {{"probe", "entitlement"}}, 2},
      {"unsupported", {{"supported", false}}, {{"probe", "unsupported"}}, 3},
      {"bootLoader in other letter case",
       {{"validateError", fakeError("no BootLoader given", 2)}},
       {{"probe", "error"}, {"message", "MovikPlatformErrorDomain 2: no BootLoader given"}},
       4},
      {"another code",
       {{"validateError", fakeError("bootLoader and more", 3)}},
       {{"probe", "error"}, {"message", "MovikPlatformErrorDomain 3: bootLoader and more"}},
       4},
      {"another domain",
       {{"validateError", fakeError("no bootLoader", 2, "OtherDomain")}},
       {{"probe", "error"}, {"message", "OtherDomain 2: no bootLoader"}},
       4},
      {"a negative code",
       {{"validateError", fakeError("broken", -5, "D")}},
       {{"probe", "error"}, {"message", "D -5: broken"}},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine fake;
    fake.script = c.script;
    fake.launch(withArgs({"--probe"}));
    EXPECT_EQ(fake.wait(), c.status);
    ASSERT_EQ(fake.lines().size(), 1u) << fake.out();
    EXPECT_EQ(fake.lines()[0], c.line);
    EXPECT_EQ(fake.err(), "");
    // Validation is never tried without the entitlement or the host's support.
    EXPECT_EQ(fake.countFake("validate"), c.status == 2 || c.status == 3 ? 0 : 1);
  }
}

TEST(Probe, TheMinimalConfigurationHasTwoProcessorsOneGiBAndOneSocketDevice) {
  FakeMachine fake;
  fake.launch(withArgs({"--probe"}));
  FakeEvent validate = fake.waitFake("validate");
  ASSERT_TRUE(validate);
  json configuration = validate.line["configuration"];
  EXPECT_EQ(configuration["cpus"], 2);
  EXPECT_EQ(configuration["memory"], 1073741824);
  EXPECT_EQ(configuration["sockets"], 1);
  EXPECT_TRUE(configuration["bootLoader"].is_null());
  EXPECT_EQ(configuration["disks"], json::array());
  EXPECT_EQ(configuration["entropy"], 0);
  EXPECT_EQ(configuration["consoles"], 0);
  EXPECT_EQ(fake.wait(), 0);
}

// The project's setup installs QEMU, which runs guests with KVM or without.
TEST(Probe, TheShippedHelperCanRunGuestsHere) {
  ProgramOptions options;
  options.args = {"--probe"};
  ProgramResult result = runProgram(helperPath(), options);
  EXPECT_EQ(result.status, 0);
  ASSERT_EQ(result.lines().size(), 1u) << result.out;
  EXPECT_EQ(result.lines()[0], (json{{"probe", "ok"}, {"egress", 2}}));
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace movik::test
