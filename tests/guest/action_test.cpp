// The agent's action lines and the script block a test leaves on the data disk.
#include <gtest/gtest.h>

#include <variant>

#include "action.h"
#include "script.h"

namespace movik::agent {
namespace {

Action parsed(std::string_view line) {
  auto result = parseAction(line);
  if (auto* error = std::get_if<ActionError>(&result)) {
    ADD_FAILURE() << "'" << line << "' was refused: " << error->text;
    return {};
  }
  return std::get<Action>(result);
}

std::string refusal(std::string_view line) {
  auto result = parseAction(line);
  if (auto* error = std::get_if<ActionError>(&result)) return error->text;
  ADD_FAILURE() << "'" << line << "' was accepted";
  return {};
}

TEST(AgentActions, ArgumentsLandInTheirFields) {
  EXPECT_EQ(parsed("ping").kind, ActionKind::ping);
  EXPECT_EQ(parsed("poweroff").kind, ActionKind::poweroff);
  EXPECT_EQ(parsed("panic").kind, ActionKind::panic);
  EXPECT_EQ(parsed("hang").kind, ActionKind::hang);
  EXPECT_EQ(parsed("echo").kind, ActionKind::echo);

  Action console = parsed("console two  spaces kept ");
  EXPECT_EQ(console.kind, ActionKind::console);
  EXPECT_EQ(console.text, "two  spaces kept ");

  Action write = parsed("disk-write 1048576 hello disk");
  EXPECT_EQ(write.kind, ActionKind::diskWrite);
  EXPECT_EQ(write.offset, 1048576u);
  EXPECT_EQ(write.text, "hello disk");

  Action read = parsed("disk-read 18446744073709551615 65536");
  EXPECT_EQ(read.kind, ActionKind::diskRead);
  EXPECT_EQ(read.offset, UINT64_MAX);
  EXPECT_EQ(read.length, kMaxDiskRead);

  Action speed = parsed("disk-speed 4096");
  EXPECT_EQ(speed.kind, ActionKind::diskSpeed);
  EXPECT_EQ(speed.length, kMaxDiskSpeedMiB);

  EXPECT_EQ(parsed("sleep 250").milliseconds, 250u);
  EXPECT_EQ(parsed("sink 67108864").length, 67108864u);

  Action source = parsed("source 10 7");
  EXPECT_EQ(source.kind, ActionKind::source);
  EXPECT_EQ(source.length, 10u);
  EXPECT_EQ(source.seed, 7u);
}

TEST(AgentActions, EgressModes) {
  Action connect = parsed("egress 6001 connect");
  EXPECT_EQ(connect.kind, ActionKind::egressConnect);
  EXPECT_EQ(connect.port, 6001u);
  EXPECT_EQ(parsed("egress 6002 recv").kind, ActionKind::egressRecv);
  EXPECT_EQ(parsed("egress 6003 relay").kind, ActionKind::egressRelay);
  Action send = parsed("egress 4294967295 send 123 9");
  EXPECT_EQ(send.kind, ActionKind::egressSend);
  EXPECT_EQ(send.port, UINT32_MAX);
  EXPECT_EQ(send.length, 123u);
  EXPECT_EQ(send.seed, 9u);
}

TEST(AgentActions, MalformedLinesAreRefusedWithAReason) {
  struct Case {
    const char* line;
    const char* reason;
  };
  const Case cases[] = {
      {"", "empty action"},
      {"reboot", "unknown action reboot"},
      {"PING", "unknown action PING"},
      {"ping now", "wrong arguments for ping"},
      {"ping ", "wrong arguments for ping"},
      {"sleep", "wrong arguments for sleep"},
      {"sleep -1", "bad time"},
      {"sleep +5", "bad time"},
      {"sleep 1.5", "bad time"},
      {"sleep 18446744073709551616", "bad time"},
      {"sleep 1 2", "wrong arguments for sleep"},
      {"sleep  1", "wrong arguments for sleep"},
      {"sleep 1 ", "wrong arguments for sleep"},
      {"sink 0x10", "bad length"},
      {"source 10", "wrong arguments for source"},
      {"source 10 x", "bad seed"},
      {"disk-read 0 65537", "bad length"},
      {"disk-read 0", "wrong arguments for disk-read"},
      {"disk-speed 0", "bad size"},
      {"disk-speed 4097", "bad size"},
      {"disk-speed", "wrong arguments for disk-speed"},
      {"disk-write 12", "wrong arguments for disk-write"},
      {"disk-write x text", "bad offset"},
      {"egress 4294967296 connect", "bad port"},
      {"egress 6000", "wrong arguments for egress"},
      {"egress 6000 listen", "unknown egress mode listen"},
      {"egress 6000 connect now", "wrong arguments for egress connect"},
      {"egress 6000 send 5", "wrong arguments for egress send"},
      {"egress 6000 send 5 z", "bad seed"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.line), c.reason) << "line '" << c.line << "'";
}

TEST(AgentActions, NameIsTheFirstWord) {
  EXPECT_EQ(actionName("disk-write 0 x y"), "disk-write");
  EXPECT_EQ(actionName("ping"), "ping");
  EXPECT_EQ(actionName(""), "");
}

std::string block(std::string_view text) {
  std::string bytes(kScriptBlockSize, '\0');
  bytes.replace(0, text.size(), text);
  return bytes;
}

TEST(AgentScript, LinesUpToTheFirstNulWithoutEmptyOnes) {
  auto lines = parseScript(block("movik-actions\nping\n\nconsole hi there\npoweroff\n"));
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"ping", "console hi there", "poweroff"}));

  // A last line ended by the NUL rather than a newline still counts; bytes
  // after the NUL do not.
  std::string cut = block("movik-actions\nping\nsleep 5");
  cut.replace(40, 9, "poweroff\n");
  lines = parseScript(cut);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"ping", "sleep 5"}));
}

TEST(AgentScript, OnlyABlockThatStartsWithTheMagicLineIsAScript) {
  EXPECT_FALSE(parseScript(block("")));
  EXPECT_FALSE(parseScript(block("movik-actions")));
  EXPECT_FALSE(parseScript(block("movik-actionsX\nping\n")));
  EXPECT_FALSE(parseScript(block(" movik-actions\nping\n")));
  EXPECT_FALSE(parseScript("short"));
  auto empty = parseScript(block("movik-actions\n"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(AgentScript, ABlockWithoutNulEndsAtItsSize) {
  std::string full(kScriptBlockSize + 100, 'a');
  std::string head = "movik-actions\nconsole ";
  full.replace(0, head.size(), head);
  auto lines = parseScript(full);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ(lines->front().size(), kScriptBlockSize - std::string("movik-actions\n").size());
}

}  // namespace
}  // namespace movik::agent
