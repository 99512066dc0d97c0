// The command channel of movik-vm-fake from outside, with the fake's default
// healthy host: what a parent writes, and the lines it gets back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fake_machine.h"

namespace movik {
namespace {

using test::FakeMachine;
using test::Input;
using test::LaunchOptions;
using Json = nlohmann::json;

std::string line(const Json& command) { return command.dump() + "\n"; }

// The messages of the "error" events, and the ports of "egress.ready" as
// "ready <port>", in order, of the lines whose text passes keep.
std::vector<std::string> answers(const std::vector<Json>& lines, bool (*keep)(const std::string&)) {
  std::vector<std::string> seen;
  for (const Json& event : lines) {
    if (!event.is_object()) {
      seen.push_back("<not an event line>");
      continue;
    }
    std::string text;
    if (event.value("event", "") == "error") text = event.value("message", "");
    if (event.value("event", "") == "egress.ready") text = "ready " + event["port"].dump();
    if (!text.empty() && keep(text)) seen.push_back(text);
  }
  return seen;
}

bool anyAnswer(const std::string&) { return true; }

bool controlSocketLeft(const FakeMachine& fake) {
  struct stat info {};
  return ::lstat((fake.runDir() + "/control.sock").c_str(), &info) == 0;
}

// Runs the helper on the input until it ends; the end of the input must have
// forced the stop.
void runToEndOfInput(FakeMachine& fake, Input input, const std::string& bytes) {
  LaunchOptions options;
  options.args = fake.runArgs();
  options.input = input;
  options.inputBytes = bytes;
  options.endInput = true;
  fake.launch(options);
  EXPECT_EQ(fake.wait(), 0) << fake.err();
  std::vector<Json> lines = fake.lines();
  ASSERT_FALSE(lines.empty()) << fake.err();
  EXPECT_EQ(lines.back(), (Json{{"event", "stopped"}, {"clean", false}})) << fake.out();
  EXPECT_NE(fake.err().find("movik-vm: end of standard input: forced stop\n"), std::string::npos) << fake.err();
  EXPECT_FALSE(controlSocketLeft(fake)) << "finish removes control.sock";
}

TEST(StandardInput, ItsEndIsAForcedStopWhateverItIs) {
  const std::string open = line({{"op", "egress.open"}, {"port", 6001}, {"socket", "web.sock"}});
  struct Case {
    const char* name;
    Input input;
    std::string bytes;
  };
  // A regular file cannot be polled: it is read to its end, which then ends
  // the input like a closed pipe.
  const Case cases[] = {{"an empty pipe", Input::Pipe, ""},
                        {"/dev/null", Input::DevNull, ""},
                        {"a pipe with a command", Input::Pipe, open},
                        {"a regular file with a command", Input::File, open},
                        {"an empty regular file", Input::File, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine fake;
    runToEndOfInput(fake, c.input, c.bytes);
    std::vector<Json> lines = fake.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), Json{{"event", "booted"}, {"egress", 2}}), 1) << fake.out();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), Json{{"event", "egress.ready"}, {"port", 6001}}),
              c.bytes.empty() ? 0 : 1)
        << fake.out();
  }
}

TEST(StandardInput, TheReaderCutsAndParsesLinesAsItMust) {
  // A stop command padded with spaces to exactly the length given; its bad
  // graceMs makes it answer, which shows the line was parsed.
  auto paddedStop = [](size_t length) {
    std::string text = R"({"op":"stop","graceMs":"x"})";
    text.insert(text.size() - 1, std::string(length - text.size(), ' '));
    return text;
  };
  const std::string badStop = "stop: graceMs must be an integer from 0 to 60000";
  std::string input;
  input += R"({"op":"egress.close","port":6100})" "\n" R"({"op":"egress.close","port":6101})" "\n";  // one read
  input += "\n\n";                                                               // empty lines: nothing
  input += R"({"op":"egress.close","port":6102})" "\r\n";                        // CR LF
  input += "   \n";                                                              // only spaces
  input += "[]\n\"stop\"\n6001\nnull\ntrue\n{\"op\":\n";                          // no objects
  input += paddedStop(65536) + "\n";                                             // exactly the limit
  input += paddedStop(65537) + "\n";                                             // one byte past it
  input += paddedStop(200000) + "\n";                                            // far past it
  input += R"({"op":"egress.close","port":6103})" "\n";                          // read normally after
  input += R"({"op":"Stop","graceMs":0})" "\n" R"({"op":"STOP"})" "\n" R"({"op":5})" "\n";
  input += R"({"op":null})" "\n" "{}\n" R"({"op":["stop"]})" "\n";
  input += R"({"op":"egress.close","port":6104,"extra":[1,2]})" "\n";            // extra member ignored
  input += R"({"op":"egress.open","port":6999,"socket":"never.sock"})";          // no newline: never run

  FakeMachine fake;
  runToEndOfInput(fake, Input::Pipe, input);
  const std::vector<Json> lines = fake.lines();
  const std::string closed = "egress.close: port is not open";
  const std::string notObject = "input: a line is not a JSON object";
  const std::string tooLong = "input: a line is longer than 64 KiB";
  const std::string unknown = "input: unknown op";
  // Every answer in the order of the lines it answers, the reader's own
  // faults among the commands'.
  EXPECT_EQ(answers(lines, anyAnswer),
            (std::vector<std::string>{closed, closed, closed, notObject, notObject, notObject, notObject, notObject,
                                      notObject, notObject, badStop, tooLong, tooLong, closed, unknown, unknown,
                                      unknown, unknown, unknown, unknown, closed}))
      << fake.out();
}

// The parent's standard input is its own: after the helper, its reads
// still wait as they did.
TEST(StandardInput, TheParentsFileDescriptionIsLeftAsItWas) {
  FakeMachine fake;
  LaunchOptions options;
  options.args = fake.runArgs();
  options.shareInput = true;
  fake.launch(options);
  ASSERT_FALSE(fake.waitLine("booted").is_null()) << fake.err();
  fake.writeInput(line({{"op", "egress.close"}, {"port", 6098}}) + "not json\n" +
                  line({{"op", "egress.close"}, {"port", 6095}}));
  ASSERT_FALSE(fake.waitLine("error").is_null());
  EXPECT_EQ(fake.sharedInputFlags() & O_NONBLOCK, 0) << "while the helper runs";
  fake.closeInput();
  EXPECT_EQ(fake.wait(), 0) << fake.err();
  EXPECT_EQ(fake.sharedInputFlags() & O_NONBLOCK, 0) << "after the helper ended";
  EXPECT_EQ(answers(fake.lines(), anyAnswer),
            (std::vector<std::string>{"egress.close: port is not open", "input: a line is not a JSON object",
                                      "egress.close: port is not open"}))
      << fake.out();
}

TEST(StandardInput, LinesWrittenOneByteAtATimeAreJoinedAndRunInOrder) {
  FakeMachine fake;
  fake.launchRun();
  ASSERT_FALSE(fake.waitLine("booted").is_null()) << fake.err();
  std::string input;
  for (int port = 6100; port < 6105; ++port) input += line({{"op", "egress.close"}, {"port", port}});
  input += line({{"op", "egress.open"}, {"port", 6105}, {"socket", "web.sock"}});
  for (char c : input) fake.writeInput(std::string(1, c));
  ASSERT_FALSE(fake.waitLine("egress.ready").is_null()) << fake.out();
  fake.closeInput();
  EXPECT_EQ(fake.wait(), 0);
  std::vector<std::string> expected(5, "egress.close: port is not open");
  expected.push_back("ready 6105");
  EXPECT_EQ(answers(fake.lines(), anyAnswer), expected) << fake.out();
}

}  // namespace
}  // namespace movik
