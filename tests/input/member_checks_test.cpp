/*
 * Pins down the checks for members of a JSON command, with tables of values and the expected
 * answers. memberOf looks a member up and gives a pointer, null when there is none; the other two
 * checks take such a pointer, so an absent member can go straight in and is refused like a wrong
 * value. integerIn also hands out the number, but only on acceptance.
 */
#include "input/member_checks.h"

#include <gtest/gtest.h>

#include <string>

namespace movik {
namespace {

Json parsed(const std::string& text) { return Json::parse(text); }

TEST(IntegerIn, TakesIntegralNumbersWithinTheBoundsOnly) {
  struct Case {
    const char* json;
    bool accepted;
    int64_t value;
  };
  // The value counts, not the notation: 6.001e3 is 6001 and passes, 6001.5 has a fraction and
  // fails. 18446744073709551615 is 2^64 - 1, more than int64_t holds, and has to be refused rather
  // than wrapped to -1.
  const Case cases[] = {
      {"6000", true, 6000},     {"6999", true, 6999},     {"5999", false, 0},       {"7000", false, 0},
      {"6001.0", true, 6001},   {"6e3", true, 6000},      {"6.001e3", true, 6001},  {"6001.5", false, 0},
      {"\"6001\"", false, 0},   {"true", false, 0},       {"false", false, 0},      {"null", false, 0},
      {"[6001]", false, 0},     {"{\"p\":6001}", false, 0}, {"-6001", false, 0},
      {"18446744073709551615", false, 0},                 {"-0.0", false, 0},
  };
  for (const Case& c : cases) {
    Json value = parsed(c.json);
    // -7 lies outside the bounds, so a result written by mistake on refusal would show.
    int64_t result = -7;
    EXPECT_EQ(integerIn(&value, 6000, 6999, result), c.accepted) << c.json;
    EXPECT_EQ(result, c.accepted ? c.value : -7) << c.json << ": left alone on refusal";
  }
  int64_t result = -7;
  EXPECT_FALSE(integerIn(nullptr, 6000, 6999, result)) << "absent";
  EXPECT_EQ(result, -7);
}

TEST(IntegerIn, BoundsAreInclusiveAtZero) {
  // -0.0 equals zero, so it passes here, while the table above refuses it for lying below 6000.
  const struct {
    const char* json;
    bool accepted;
  } cases[] = {{"0", true}, {"-0.0", true}, {"60000", true}, {"60001", false}, {"-1", false}, {"1.5", false}};
  for (const auto& c : cases) {
    Json value = parsed(c.json);
    int64_t result = 0;
    EXPECT_EQ(integerIn(&value, 0, 60000, result), c.accepted) << c.json;
  }
}

TEST(ValidSocketName, KeepsNamesInsideTheRunDirectory) {
  const std::string threeByteChar = "\xE2\x82\xAC";  // the euro sign, 3 bytes of UTF-8
  std::string twentyOne, twentyTwo;
  for (int i = 0; i < 21; ++i) twentyOne += threeByteChar;
  twentyTwo = twentyOne + threeByteChar;
  struct Case {
    std::string name;
    bool accepted;
  };
  // The limit is 64 bytes, not characters. The explicit length 3 keeps the zero byte inside the
  // name, where a plain literal would end at it. control.sock and console.log are matched exactly,
  // so another case or a trailing space makes a different name, which is accepted.
  const Case cases[] = {
      {"web.sock", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {twentyOne, true},   // 63 bytes
      {twentyTwo, false},  // 66 bytes, 22 characters
      {"", false},
      {"/", false},
      {"a/b", false},
      {"../x", false},
      {std::string("a\0b", 3), false},
      {".", false},
      {"..", false},
      {"...", true},
      {".hidden", true},
      {"control.sock", false},
      {"console.log", false},
      {"Console.log", true},
      {"CONTROL.SOCK", true},
      {"control.sock ", true},
  };
  for (const Case& c : cases) {
    Json value = c.name;
    EXPECT_EQ(validSocketName(&value), c.accepted) << "\"" << c.name << "\" (" << c.name.size() << " bytes)";
  }
}

TEST(ValidSocketName, RefusesWhatIsNoString) {
  for (const char* json : {"6001", "null", "true", "[\"web.sock\"]", "{\"name\":\"web.sock\"}"}) {
    Json value = parsed(json);
    EXPECT_FALSE(validSocketName(&value)) << json;
  }
  EXPECT_FALSE(validSocketName(nullptr));
  // Bytes that are no UTF-8 have no length, so they are no name.
  Json broken = std::string("\xFF\xFE");
  EXPECT_FALSE(validSocketName(&broken));
}

TEST(MemberOf, FindsMembersOfObjectsOnly) {
  Json command = parsed(R"({"port":6001,"socket":null})");
  ASSERT_NE(memberOf(command, "port"), nullptr);
  EXPECT_EQ(*memberOf(command, "port"), 6001);
  ASSERT_NE(memberOf(command, "socket"), nullptr) << "a member that is null is present";
  EXPECT_EQ(memberOf(command, "graceMs"), nullptr);
  EXPECT_EQ(memberOf(parsed("[1]"), "port"), nullptr);
}

}  // namespace
}  // namespace movik
