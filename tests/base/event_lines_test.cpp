// Event lines as a parent reads them: whole JSON objects, one a line, even
// when several threads write at once.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "base/reporting.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace movik {
namespace {

// Sends standard output to a file while alive; then gives its lines.
class CapturedOutput {
 public:
  CapturedOutput() : _path(_dir / "out") {
    std::fflush(stdout);
    _saved = dup(1);
    int fd = open(_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  ~CapturedOutput() { restore(); }

  std::vector<std::string> lines() {
    restore();
    std::vector<std::string> result;
    std::istringstream in(test::readFile(_path));
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }

 private:
  void restore() {
    if (_saved < 0) return;
    std::fflush(stdout);
    dup2(_saved, 1);
    close(_saved);
    _saved = -1;
  }
  test::TempDir _dir;
  std::string _path;
  int _saved = -1;
};

TEST(EventLines, ErrorsAndEventsHaveTheirFixedShape) {
  CapturedOutput output;
  printError(std::nullopt);
  printError("input: unknown op");
  printEvent("booted", Json{{"egress", 2}, {"event", "not this"}});
  printEvent("stopped", Json{{"clean", true}});
  printEvent("plain");
  printError("bad bytes \xff\xfe here");  // never throws, never breaks the line
  std::vector<std::string> lines = output.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(Json::parse(lines[0]), (Json{{"event", "error"}, {"message", "unknown error"}}));
  EXPECT_EQ(Json::parse(lines[1]), (Json{{"event", "error"}, {"message", "input: unknown op"}}));
  EXPECT_EQ(Json::parse(lines[2]), (Json{{"event", "booted"}, {"egress", 2}}));
  EXPECT_EQ(Json::parse(lines[3]), (Json{{"event", "stopped"}, {"clean", true}}));
  EXPECT_EQ(Json::parse(lines[4]), (Json{{"event", "plain"}}));
  Json replaced = Json::parse(lines[5], nullptr, false);
  ASSERT_TRUE(replaced.is_object()) << lines[5];
  EXPECT_EQ(replaced["event"], "error");
}

TEST(EventLines, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  CapturedOutput output;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Lines of very different lengths make torn writes likely to show.
        printEvent("memory", Json{{"thread", t}, {"i", i}, {"pad", std::string((i * 37) % 5000, 'x')}});
      }
    });
  }
  for (auto& writer : writers) writer.join();
  std::vector<std::string> lines = output.lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    Json object = Json::parse(line, nullptr, false);
    ASSERT_TRUE(object.is_object()) << line.substr(0, 80);
    int t = object["thread"];
    EXPECT_EQ(object["i"], next[t]++);  // each thread's lines in its order
  }
}

}  // namespace
}  // namespace movik

namespace movik {
namespace {

TEST(StandardDescriptors, AClosedStandardOutputIsNeverTakenForAFileOfTheRun) {
  // With descriptor 1 closed, the data file's descriptor would become 1 and
  // the error line would be written into the guest's disk.
  test::TempDir dir;
  std::string data = dir.write("data.img", "contents");
  test::ProgramOptions options;
  options.args = {"run", "--kernel", dir.write("k", ""), "--rootfs", dir.write("r", ""), "--data", data,
                  "--memory-mib", "256", "--cpus", "1", "--run-dir", dir.folder("run")};
  options.closeStdout = true;
  test::ProgramResult result = test::runProgram(test::helperPath(), options);
  EXPECT_NE(result.status, 0);
  EXPECT_EQ(test::readFile(data), "contents");
}

}  // namespace
}  // namespace movik
