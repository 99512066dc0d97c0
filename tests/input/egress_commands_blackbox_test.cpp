// The three commands from outside: each check in its order with its exact
// message, what opening and closing do, and the stop's grace time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/fake_machine.h"

namespace movik {
namespace {

using test::FakeMachine;
using test::Input;
using test::LaunchOptions;
using Json = nlohmann::json;

const std::string kPortMessage = "egress.open: port must be an integer from 6000 to 6999";
const std::string kSocketMessage = "egress.open: socket must be a plain file name of 1 to 64 bytes";
const std::string kPathMessage = "egress.open: the socket path is too long for a unix socket";
const std::string kStoppingMessage = "egress.open: the virtual machine stops";
const std::string kCloseMessage = "egress.close: port is not open";
const std::string kStopMessage = "stop: graceMs must be an integer from 0 to 60000";

// One command line and what the helper answers to it: an error message,
// "ready <port>", or nothing.
struct Exchange {
  Json command;
  std::string answer;
};

Json open(const Json& port, const Json& socket) {
  Json command{{"op", "egress.open"}};
  if (!port.is_discarded()) command["port"] = port;
  if (!socket.is_discarded()) command["socket"] = socket;
  return command;
}
Json close(const Json& port) {
  Json command{{"op", "egress.close"}};
  if (!port.is_discarded()) command["port"] = port;
  return command;
}
Json stop(const Json& graceMs) {
  Json command{{"op", "stop"}};
  if (!graceMs.is_discarded()) command["graceMs"] = graceMs;
  return command;
}
const Json kMissing = Json(Json::value_t::discarded);

// The answers on standard output, in order: error messages and readiness.
std::vector<std::string> answers(const std::vector<Json>& lines) {
  std::vector<std::string> seen;
  for (const Json& event : lines) {
    if (!event.is_object()) continue;
    if (event.value("event", "") == "error") seen.push_back(event.value("message", ""));
    if (event.value("event", "") == "egress.ready") seen.push_back("ready " + event["port"].dump());
  }
  return seen;
}

// Sends every command after the boot, then ends the input; the answers must
// be exactly those of the table, in its order.
void expectAnswers(FakeMachine& fake, const std::vector<std::string>& args, const std::vector<Exchange>& table) {
  LaunchOptions options;
  options.args = args;
  fake.launch(options);
  ASSERT_FALSE(fake.waitLine("booted").is_null()) << fake.err();
  std::string input;
  std::vector<std::string> expected;
  for (const Exchange& exchange : table) {
    input += exchange.command.dump() + "\n";
    if (!exchange.answer.empty()) expected.push_back(exchange.answer);
  }
  fake.writeInput(input);
  fake.closeInput();
  EXPECT_EQ(fake.wait(), 0) << fake.err();
  std::vector<std::string> seen = answers(fake.lines());
  for (size_t i = 0; i < std::max(seen.size(), expected.size()); ++i) {
    EXPECT_EQ(i < seen.size() ? seen[i] : "<none>", i < expected.size() ? expected[i] : "<none>") << "answer " << i;
  }
}

std::string repeated(const std::string& unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += unit;
  return text;
}

TEST(EgressCommands, CheckTheirMembersInOrderWithExactMessages) {
  FakeMachine fake;
  // A run directory long enough that a 64-byte name no longer fits a unix
  // socket path: /tmp/mvk.XXXXXX/ and 44 bytes make 60, and 60 + 1 + 43
  // bytes reach the 104-byte limit.
  const std::string runDir = fake.dir().folder(std::string(44, 'r'), 0700);
  ASSERT_EQ(runDir.size(), 60u);
  std::vector<std::string> args = fake.runArgs();
  args.back() = runDir;
  const std::string fits(42, 'f'), tooLong(43, 't');

  const std::vector<Exchange> table = {
      // The port: bounds, forms of a number, and what is no number.
      {open(6000, "a.sock"), "ready 6000"},
      {open(6999, "a.sock"), "ready 6999"},  // two ports may name one socket
      {open(5999, "a.sock"), kPortMessage},
      {open(7000, "a.sock"), kPortMessage},
      {open(Json::parse("6001.0"), "a.sock"), "ready 6001"},
      {open(Json::parse("6e3"), "a.sock"), "egress.open: port 6000 is already open"},
      {open(6001.5, "a.sock"), kPortMessage},
      {open("6002", "a.sock"), kPortMessage},
      {open(true, "a.sock"), kPortMessage},
      {open(nullptr, "a.sock"), kPortMessage},
      {open(kMissing, "a.sock"), kPortMessage},
      {open(7000, "a/b"), kPortMessage},  // the port is checked first
      // The socket name.
      {open(6002, std::string(64, 'a')), kPathMessage},  // a good name, too long a path here
      {open(6002, std::string(65, 'a')), kSocketMessage},
      {open(6002, repeated("\xE2\x82\xAC", 22)), kSocketMessage},  // 22 characters, 66 bytes
      {open(6002, ""), kSocketMessage},
      {open(6002, "/"), kSocketMessage},
      {open(6002, "a/b"), kSocketMessage},
      {open(6002, std::string("a\0b", 3)), kSocketMessage},
      {open(6002, "."), kSocketMessage},
      {open(6002, ".."), kSocketMessage},
      {open(6002, "control.sock"), kSocketMessage},
      {open(6002, "console.log"), kSocketMessage},
      {open(6002, 6002), kSocketMessage},
      {open(6002, kMissing), kSocketMessage},
      {open(6002, tooLong), kPathMessage},
      {open(6002, "Console.log"), "ready 6002"},
      {open(6003, fits), "ready 6003"},
      {open(6004, repeated("\xE2\x82\xAC", 14)), "ready 6004"},  // 42 bytes
      // Closing, and opening again.
      {open(6001, "b.sock"), "egress.open: port 6001 is already open"},
      {close(6001), ""},
      {close(6001), kCloseMessage},
      {open(6001, "b.sock"), "ready 6001"},
      {close(6050), kCloseMessage},
      {close(7000), kCloseMessage},
      {close("6000"), kCloseMessage},
      {close(6000.5), kCloseMessage},
      {close(kMissing), kCloseMessage},
      // The stop's grace time; the first good one sets the deadline.
      {stop(60001), kStopMessage},
      {stop(-1), kStopMessage},
      {stop(1.5), kStopMessage},
      {stop("0"), kStopMessage},
      {stop(true), kStopMessage},
      {stop(nullptr), kStopMessage},
      {stop(kMissing), kStopMessage},
      {stop(60000), ""},
      {stop(0), ""},  // ignored: the first deadline stands
      {stop(70000), kStopMessage},  // still checked first
      // While stopping: the path is checked before the stop, the stop before
      // an open port; closing still works.
      {open(6010, tooLong), kPathMessage},
      {open(6010, "c.sock"), kStoppingMessage},
      {open(6000, "c.sock"), kStoppingMessage},
      {close(6000), ""},
      {close(6000), kCloseMessage},
  };
  expectAnswers(fake, args, table);
  EXPECT_EQ(fake.err().find("did not power off in time"), std::string::npos)
      << "the second stop set no deadline of 0:\n" << fake.err();
  // Two "egress.ready" for 6001: opened, closed and opened again; and the
  // listeners the platform saw follow the opens and closes.
  int set = 0, removed = 0;
  while (test::FakeEvent event = fake.waitFake("listener", std::chrono::milliseconds(0))) {
    (event.line.value("set", false) ? set : removed) += 1;
  }
  EXPECT_EQ(set, 7);
  EXPECT_EQ(removed, 2);
}

TEST(EgressCommands, ASixtyFourByteNameFitsAShortRunDirectory) {
  FakeMachine fake;
  expectAnswers(fake, fake.runArgs(),
                {{open(6000, std::string(64, 'a')), "ready 6000"}, {open(6001, std::string(65, 'a')), kSocketMessage}});
}

TEST(StopCommand, GraceTimeZeroForcesTheStopAtOnce) {
  FakeMachine fake;
  fake.launchRun();
  ASSERT_FALSE(fake.waitLine("booted").is_null()) << fake.err();
  fake.writeInput(stop(0).dump() + "\n");
  EXPECT_EQ(fake.wait(), 0) << fake.err();
  EXPECT_NE(fake.err().find("movik-vm: the guest did not power off in time: forced stop\n"), std::string::npos)
      << fake.err();
  EXPECT_EQ(fake.err().find("end of standard input"), std::string::npos) << "the input was still open";
  EXPECT_EQ(fake.lines().back(), (Json{{"event", "stopped"}, {"clean", false}}));
}

TEST(StopCommand, AGuestThatPowersOffWithinTheGraceTimeStopsClean) {
  FakeMachine fake;
  fake.launchRun();
  ASSERT_FALSE(fake.waitLine("booted").is_null()) << fake.err();
  // Sent together: the answer to the bad one shows the good one has run.
  fake.writeInput(stop(60000).dump() + "\n" + stop(-1).dump() + "\n");
  ASSERT_FALSE(fake.waitLine("error").is_null());
  fake.powerOff();
  EXPECT_EQ(fake.wait(), 0) << fake.err();
  EXPECT_EQ(fake.lines().back(), (Json{{"event", "stopped"}, {"clean", true}}));
  EXPECT_EQ(fake.err().find("forced stop"), std::string::npos) << fake.err();
}

}  // namespace
}  // namespace movik
