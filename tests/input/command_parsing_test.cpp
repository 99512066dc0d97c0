/*
 * Checks the two steps that turn an input line into a command, each with a table of cases. The
 * first accepts a line only if the whole of it is one JSON object; the second maps the object's
 * "op" member to a CommandOp and gives unknown for whatever is not an exact match. Neither step
 * looks at the other members, so a stop without a valid graceMs still counts as a stop here.
 */
#include "input/command_parsing.h"

#include <gtest/gtest.h>

#include <string>

namespace movik {
namespace {

TEST(ParseCommandObject, TakesJsonObjectsOnly) {
  struct Case {
    std::string line;
    bool object;
  };
  // Rows with a zero byte give their length, 3 and 15, because a plain literal would end at that
  // byte: "{}" alone would be left, which is accepted.
  const Case cases[] = {
      {"{}", true},
      {R"({"op":"stop","graceMs":0})", true},
      {"{\"op\":\"stop\",\"graceMs\":0}\r", true},  // a carriage return is JSON whitespace
      {"  {\"op\":\"stop\"}  ", true},
      {"   ", false},
      {"[]", false},
      {R"([{"op":"stop"}])", false},
      {R"("stop")", false},
      {"6001", false},
      {"null", false},
      {"true", false},
      {"{", false},
      {R"({"op":"stop"} {})", false},
      {R"({"op":"stop"} x)", false},
      {"{'op':'stop'}", false},
      {"{\"op\":\"st\xFFop\"}", false},  // a string that is no UTF-8
      {std::string("{}\0", 3), false},
      {std::string("{\"op\":\"stop\"}\0{", 15), false},
      {"{} // note", false},
      {R"({"port":1e400})", false},  // past the range of a double: the reader's limit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseCommandObject(c.line).has_value(), c.object) << c.line;
  }
}

TEST(CommandOp, NamesACommandOnlyByAnExactString) {
  struct Case {
    const char* json;
    CommandOp op;
  };
  const Case cases[] = {
      {R"({"op":"egress.open"})", CommandOp::egressOpen},
      {R"({"op":"egress.close","port":6001})", CommandOp::egressClose},
      {R"({"op":"stop","graceMs":0,"reason":"ignored"})", CommandOp::stop},
      {R"({"op":"Stop"})", CommandOp::unknown},
      {R"({"op":"STOP"})", CommandOp::unknown},
      {R"({"op":"Egress.Open"})", CommandOp::unknown},
      {R"({"op":" stop"})", CommandOp::unknown},
      {R"({"op":"stop\u0000"})", CommandOp::unknown},
      {R"({"op":1})", CommandOp::unknown},
      {R"({"op":null})", CommandOp::unknown},
      {R"({"op":true})", CommandOp::unknown},
      {R"({"op":["stop"]})", CommandOp::unknown},
      {R"({"op":{"stop":1}})", CommandOp::unknown},
      {R"({})", CommandOp::unknown},
      {R"({"OP":"stop"})", CommandOp::unknown},
  };
  for (const Case& c : cases) {
    // Json::parse throws on malformed text, so each row must be valid JSON.
    EXPECT_EQ(commandOp(Json::parse(c.json)), c.op) << c.json;
  }
}

}  // namespace
}  // namespace movik
