/*
 * Checks how console output is copied to a log up to a size cap and how a restart is recognised
 * from the kernel's time stamps. The tests call the stamp parser directly, then push bytes through
 * captureConsole, which writes to the given descriptor and answers true on the read that reveals a
 * restart. A ConsoleCapture carries the state between reads: the bytes counted towards the cap, an
 * unfinished line and a restart already told. One capture therefore serves one stream, fed in
 * order.
 */
#include "machine/console.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/unique_fd.h"
#include "support/temp_dir.h"

namespace movik {
namespace {

int64_t stampOf(const std::string& line) { return kernelTimestamp(line.data(), line.size()); }

TEST(KernelTimestamp, ParsesTheKernelsFormAndNothingElse) {
  struct Case {
    const char* line;
    int64_t micros;
  };
  // A stamp is turned into microseconds: 12.345678 gives 12 * 1000000 + 345678 = 12345678. -1
  // stands for no stamp and can't clash with a real one, as a minus sign is refused.
  const Case cases[] = {
      {"[    5.000000] hello", 5000000},
      {"[12.345678]", 12345678},              // no space after the bracket
      {"[    0.000000]", 0},
      {"[999999999999.999999] x", 999999999999999999},  // 12 digits of seconds
      {"[1234567890123.000000]", -1},         // 13 digits of seconds
      {"[    1.00000] five fraction digits", -1},
      {"[    1.0000000] seven fraction digits", -1},
      {"[    1.000000 no closing bracket", -1},
      {"[    1.000000", -1},                  // the line ends before the bracket
      {" [    1.000000] not at the start", -1},
      {"[     .000000] no seconds", -1},
      {"[    1] no point", -1},
      {"[    1", -1},
      {"[", -1},
      {"", -1},
      {"plain text", -1},
      {"[ -1.000000]", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(stampOf(c.line), c.micros) << c.line;
  // The length is what counts, not a terminating zero.
  EXPECT_EQ(kernelTimestamp("[1.000000]", 9), -1);
}

class Console : public ::testing::Test {
 protected:
  // dir is declared before log and so is built first; the other way round, the path would be taken
  // from a folder not yet made.
  Console() : log(open((dir / "console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}

  // Feeds the bytes in reads of at most 16 KiB; true when one showed a restart.
  bool feed(const std::string& bytes, size_t readSize = kConsoleReadSize) {
    bool restarted = false;
    for (size_t at = 0; at < bytes.size(); at += readSize) {
      size_t n = std::min(readSize, bytes.size() - at);
      if (captureConsole(capture, log.get(), bytes.data() + at, n)) {
        EXPECT_FALSE(restarted) << "a restart is told only once";
        restarted = true;
      }
    }
    return restarted;
  }

  std::string logged() { return test::readFile(dir / "console.log"); }

  test::TempDir dir;
  UniqueFd log;
  ConsoleCapture capture;
};

TEST_F(Console, TheCapIsExactlySixteenMiBThenTheFortyByteCutLine) {
  std::string output(kConsoleCap, 'a');
  EXPECT_FALSE(feed(output));
  // 16777216 bytes of output and the 40 of the cut line give 16777256. The cut line is written as
  // soon as the cap is reached, without waiting for a byte past it.
  std::string expected = output + std::string(kConsoleCutLine);
  EXPECT_EQ(logged().size(), 16777256u);
  EXPECT_TRUE(logged() == expected);
  // One more byte changes nothing in the file.
  EXPECT_FALSE(feed("b"));
  EXPECT_EQ(logged().size(), 16777256u);
}

TEST_F(Console, AReadCrossingTheCapWritesOnlyThePartBelowItThenTheCutLine) {
  feed(std::string(kConsoleCap - 10, 'a'));
  EXPECT_EQ(logged().size(), kConsoleCap - 10);
  // All 100 bytes arrive in one read with room for 10: the b's are written, the c's are not.
  feed(std::string(10, 'b') + std::string(90, 'c'), 100);
  std::string file = logged();
  ASSERT_EQ(file.size(), 16777256u);
  EXPECT_EQ(file.substr(kConsoleCap - 11, 11), "a" + std::string(10, 'b'));
  EXPECT_EQ(file.substr(kConsoleCap), std::string(kConsoleCutLine));
}

TEST_F(Console, BelowTheCapEveryByteIsCopied) {
  std::string output = "[    0.000000] Linux version\r\n\x01\xff binary\n";
  feed(output, 3);
  EXPECT_EQ(logged(), output);
}

TEST(ConsoleRestart, StampsStartingOverUnderOneSecondAreARestart) {
  struct Case {
    const char* output;
    bool restart;
  };
  // A restart needs a stamp under 1000000 microseconds and more than 1000 below an earlier one:
  // 501001 - 500000 = 1001 counts, 500500 - 500000 = 500 does not. In the last row the opening
  // bracket, 22 spaces and 9 more bytes make 32; the row before has one space more and is too
  // long.
  const Case cases[] = {
      {"[    5.000000] a\n[    0.000000] b\n", true},
      {"[    0.500500] a\n[    0.500000] b\n", false},    // within 1000 microseconds
      {"[    0.501001] a\n[    0.500000] b\n", true},     // 1001 microseconds below
      {"[    5.000000] a\n[    1.000000] b\n", false},    // not under one second
      {"[    5.000000] a\n[    0.999999] b\n", true},
      {"[    1.000000] a\n[    2.000000] b\n", false},    // rising
      {"[    5.000000] a\n[    0.000000] b", false},      // the line has not ended
      {"[    5.000000] a\n  [    0.000000] b\n", false},  // not at the start of the line
      // The stamp ends past the 32nd byte of the line: not recognised.
      {"[    5.000000] a\n[                       0.000000] b\n", false},
      {"[    5.000000] a\n[                      0.000000] b\n", true},  // ends at byte 32
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    UniqueFd log(open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ConsoleCapture capture;
    std::string output = c.output;
    EXPECT_EQ(captureConsole(capture, log.get(), output.data(), output.size()), c.restart) << c.output;
  }
}

TEST_F(Console, ALineMaySpanReadsAndARestartIsToldOnce) {
  std::string output = "[    7.000000] up\n[    0.100000] again\n[    9.000000] x\n[    0.000001] once more\n";
  EXPECT_TRUE(feed(output, 1));
  EXPECT_TRUE(capture.restartSeen);
  EXPECT_FALSE(feed("[   20.000000] a\n[    0.000000] b\n"));
}

TEST_F(Console, OutputPastTheCapStillReachesTheRestartDetection) {
  // After its first line the filler holds no stamp, so the 5 seconds have to be remembered across
  // more than the whole cap for the next feed to look like a restart.
  std::string filler = "[    5.000000] boot\n";
  filler += std::string(kConsoleCap, 'x');
  filler += "\n";
  EXPECT_FALSE(feed(filler));
  EXPECT_TRUE(feed("[    0.000000] again\n"));
  EXPECT_EQ(logged().size(), 16777256u);
}

}  // namespace
}  // namespace movik
