/*
 * Drives a line reader with chosen splits of the input and checks, call by call, what it hands
 * back. Bytes go in through feed; complete lines and the too-long fault come out through two
 * callbacks, which a recorder appends to one list, so a comparison covers order as well as
 * content. The first tests cut ordinary input in different places, the later ones go to the length
 * limit and past it. State carries over from feed to feed, so a case needs a fresh recorder.
 */
#include "input/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace movik {
namespace {

// What the reader called back, in order: lines as themselves, the too-long
// fault as "<too long>".
struct Recorder {
  // Both callbacks capture the address of this object, so a Recorder has to stay where it was
  // built: the reader of a copy would still write to the first one's list.
  std::vector<std::string> calls;
  LineReader reader{[this](const std::string& line) { calls.push_back(line); },
                    [this] { calls.push_back("<too long>"); }};
};

using Calls = std::vector<std::string>;

TEST(LineReader, CutsLinesWhateverTheSplitOfTheReads) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    Calls expected;
  };
  const Case cases[] = {
      {"two lines in one read", {"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},
      {"a line across reads", {"{\"op\":", "\"stop\"", "}\n"}, {"{\"op\":\"stop\"}"}},
      {"newline alone in a read", {"abc", "\n", "def\n"}, {"abc", "def"}},
      {"empty lines skipped", {"\n\nx\n\n"}, {"x"}},
      {"carriage return stays", {"{}\r\n"}, {"{}\r"}},
      {"spaces are a line", {"   \n"}, {"   "}},
      {"last line without newline", {"a\nb"}, {"a"}},
      {"nothing at all", {""}, {}},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    for (const std::string& read : c.reads) recorder.reader.feed(read);
    EXPECT_EQ(recorder.calls, c.expected) << c.name;
  }
}

TEST(LineReader, JoinsALineDeliveredOneByteAtATime) {
  const std::string text = "{\"op\":\"egress.open\",\"port\":6001}\n{}\n";
  Recorder recorder;
  // The view covers only c, which the next turn overwrites, so the reader has to keep its own copy
  // of an unfinished line.
  for (char c : text) recorder.reader.feed(std::string_view(&c, 1));
  EXPECT_EQ(recorder.calls, (Calls{"{\"op\":\"egress.open\",\"port\":6001}", "{}"}));
}

TEST(LineReader, ALineOfExactlyTheLimitIsHandled) {
  Recorder recorder;
  const std::string line(kLineLimit, 'x');
  // In 16 KiB reads, as standard input delivers it.
  const std::string text = line + "\n";
  for (size_t at = 0; at < text.size(); at += 16384) recorder.reader.feed(std::string_view(text).substr(at, 16384));
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.calls[0], line);
}

TEST(LineReader, ALineOneBytePastTheLimitIsToldAtOnceAndDroppedToItsNewline) {
  Recorder recorder;
  // Reaching the limit is no fault yet: a newline may still come next and make this a line of
  // allowed length.
  recorder.reader.feed(std::string(kLineLimit, 'x'));
  EXPECT_TRUE(recorder.calls.empty());
  recorder.reader.feed("y");
  // Told as soon as the limit is passed, before the newline.
  EXPECT_EQ(recorder.calls, (Calls{"<too long>"}));
  EXPECT_TRUE(recorder.reader.dropping());
  // The rest of the long line goes, however long, and is told only once.
  recorder.reader.feed(std::string(3 * kLineLimit, 'z'));
  // The first newline ends the dropped line, so "tail" is lost with it and the next line is read
  // as usual.
  recorder.reader.feed("tail\n{\"next\":1}\n");
  EXPECT_EQ(recorder.calls, (Calls{"<too long>", "{\"next\":1}"}));
  EXPECT_FALSE(recorder.reader.dropping());
}

TEST(LineReader, AnOverlongLineInsideOneReadLeavesItsNeighboursAlone) {
  Recorder recorder;
  recorder.reader.feed("first\n" + std::string(kLineLimit + 1, 'x') + "\nlast\n");
  EXPECT_EQ(recorder.calls, (Calls{"first", "<too long>", "last"}));
}

TEST(LineReader, EachOverlongLineIsToldOnce) {
  Recorder recorder;
  const std::string longLine = std::string(kLineLimit + 10, 'x') + "\n";
  recorder.reader.feed(longLine + longLine);
  EXPECT_EQ(recorder.calls, (Calls{"<too long>", "<too long>"}));
}

}  // namespace
}  // namespace movik
