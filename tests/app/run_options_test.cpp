// The run mode's command line, seen from a parent: every refusal is one error
// event, status 64, and nothing changed on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/entry.h"
#include "app/run_options.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace movik {
namespace {

using test::ProgramOptions;
using test::ProgramResult;
using test::runProgram;
using test::TempDir;

ProgramResult runHelper(std::vector<std::string> args, std::optional<std::string> workingDir = std::nullopt) {
  ProgramOptions options;
  options.args = std::move(args);
  options.workingDir = std::move(workingDir);
  return runProgram(test::helperPath(), options);
}

void expectRefusal(const ProgramResult& result, const std::string& message) {
  EXPECT_EQ(result.status, 64) << result.out << result.err;
  ASSERT_EQ(result.lines().size(), 1u) << result.out;
  EXPECT_EQ(result.lines()[0], (nlohmann::json{{"event", "error"}, {"message", message}}));
  EXPECT_EQ(result.err, "");
}

TEST(Usage, AnythingButTheModesIsAUsageError) {
  const std::vector<std::vector<std::string>> cases = {{}, {"--probe", "more"}, {"RUN"}, {"start"}, {"--PROBE"},
                                                       {"--version", "more"}, {"--VERSION"}, {"-v"}, {"version"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    expectRefusal(runHelper(args), kUsage);
  }
}

// A folder with files good enough to pass every check, and the arguments
// that name them; a case replaces one value.
class RunOptionsTest : public testing::Test {
 protected:
  void SetUp() override {
    kernel = dir.write("kernel", "k");
    rootfs = dir.write("rootfs", "r");
    data = dir / "data.img";
    runDir = dir.folder("run", 0700);
  }

  std::vector<std::string> args(const std::string& option = "", const std::string& value = "") const {
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"--kernel", kernel}, {"--rootfs", rootfs}, {"--data", data},
        {"--memory-mib", "512"}, {"--cpus", "2"}, {"--run-dir", runDir}};
    std::vector<std::string> result = {"run"};
    for (auto& [name, current] : pairs) {
      result.push_back(name);
      result.push_back(name == option ? value : current);
    }
    return result;
  }

  // The run went past the option checks to the machine's configuration,
  // where the kernel file, which is no kernel, ends it.
  void expectAccepted(const ProgramResult& result) {
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    ASSERT_EQ(result.lines().size(), 1u) << result.out;
    EXPECT_EQ(result.lines()[0].value("event", ""), "error") << result.out;
    std::string message = result.lines()[0].value("message", "");
    EXPECT_EQ(message.rfind("invalid configuration: the kernel ", 0), 0u) << message;
  }

  TempDir dir;
  std::string kernel, rootfs, data, runDir;
};

TEST_F(RunOptionsTest, ArgumentPairsAreReadInOrderWithTheirOwnMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"run"}, "--kernel is missing"},
      {{"run", "--kernel", "k", "--kernel"}, "--kernel is given twice"},
      {{"run", "--kernel", "--rootfs"}, "--rootfs is missing"},
      {{"run", "--kernel"}, "--kernel has no value"},
      {{"run", "--kernel", ""}, "--kernel is empty"},
      {{"run", "--kernel", "\xff"}, "--kernel is empty"},
      {{"run", "--bogus", "x"}, "unknown argument --bogus"},
      {{"run", "--kernel=k"}, "unknown argument --kernel=k"},
      {{"run", "--KERNEL", "k"}, "unknown argument --KERNEL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    expectRefusal(runHelper(c.args), c.message);
  }
  std::vector<std::string> extra = args();
  extra.push_back("--extra");
  expectRefusal(runHelper(extra), "unknown argument --extra");
}

TEST_F(RunOptionsTest, NumbersAreChecked) {
  const std::string memory = "--memory-mib must be an integer from 256 to 4096";
  const std::string cpus = "--cpus must be an integer from 1 to 8";
  for (const char* bad : {"255", "4097", "+512", " 512", "512 ", "512.0", "5e2", "0000000512", "-1", "0x200"}) {
    SCOPED_TRACE(bad);
    expectRefusal(runHelper(args("--memory-mib", bad)), memory);
  }
  for (const char* bad : {"0", "9", "08.0", "\xd9\xa2"}) {
    SCOPED_TRACE(bad);
    expectRefusal(runHelper(args("--cpus", bad)), cpus);
  }
  // Both out of range: only the first is told.
  std::vector<std::string> both = args("--memory-mib", "100");
  both[10] = "0";
  expectRefusal(runHelper(both), memory);
  for (const char* good : {"256", "4096", "000000512"}) {
    SCOPED_TRACE(good);
    expectAccepted(runHelper(args("--memory-mib", good)));
  }
  for (const char* good : {"1", "8", "08"}) {
    SCOPED_TRACE(good);
    expectAccepted(runHelper(args("--cpus", good)));
  }
}

TEST_F(RunOptionsTest, ParseNumberTakesNineDigitsAtMost) {
  int64_t out = -5;
  EXPECT_TRUE(parseNumber(std::string("000000512"), 256, 4096, out));
  EXPECT_EQ(out, 512);
  out = -5;
  EXPECT_FALSE(parseNumber(std::string("0000000512"), 256, 4096, out));
  EXPECT_FALSE(parseNumber(std::nullopt, 0, 10, out));
  EXPECT_FALSE(parseNumber(std::string(""), 0, 10, out));
  EXPECT_EQ(out, -5);  // untouched on failure
}

TEST_F(RunOptionsTest, FilesAreChecked) {
  std::string folder = dir.folder("folder");
  std::string kernelLink = dir / "kernel-link";
  symlink(kernel.c_str(), kernelLink.c_str());
  std::string dataFile = dir.write("existing.img", "");
  std::string dataLink = dir / "data-link";
  symlink(dataFile.c_str(), dataLink.c_str());
  std::string missing = dir / "missing";

  expectRefusal(runHelper(args("--kernel", missing)), "--kernel " + missing + " is not a file");
  expectRefusal(runHelper(args("--kernel", folder)), "--kernel " + folder + " is not a file");
  expectRefusal(runHelper(args("--rootfs", folder)), "--rootfs " + folder + " is not a file");
  expectRefusal(runHelper(args("--data", dataLink)), "--data " + dataLink + " is not a file");
  expectRefusal(runHelper(args("--data", folder)), "--data " + folder + " is not a file");
  expectRefusal(runHelper(args("--data", missing + "/disk.img")),
                "the folder of --data " + missing + "/disk.img does not exist");
  // A bare name has no folder, even when the current folder holds the file.
  dir.write("disk.img", "");
  expectRefusal(runHelper(args("--data", "disk.img"), dir.path()),
                "the folder of --data disk.img does not exist");

  expectAccepted(runHelper(args("--kernel", kernelLink)));
  expectAccepted(runHelper(args("--data", dir / "new.img")));
}

// The one optional option: checked like the kernel, right after it, and at
// most once; a run without it is the run of the other tests.
TEST_F(RunOptionsTest, TheInitialRamdiskIsOptionalAndCheckedLikeTheKernel) {
  std::string initrd = dir.write("initrd", "i");
  std::string initrdLink = dir / "initrd-link";
  symlink(initrd.c_str(), initrdLink.c_str());
  std::string folder = dir.folder("folder");
  std::string missing = dir / "missing";
  auto with = [&](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {with(args(), {"--initrd", missing}), "--initrd " + missing + " is not a file"},
      {with(args(), {"--initrd", folder}), "--initrd " + folder + " is not a file"},
      {with(args(), {"--initrd", initrd, "--initrd", initrd}), "--initrd is given twice"},
      {with(args(), {"--initrd"}), "--initrd has no value"},
      {with(args(), {"--initrd", ""}), "--initrd is empty"},
      {with(args(), {"--INITRD", initrd}), "unknown argument --INITRD"},
      // Still required: the six others.
      {{"run", "--initrd", initrd}, "--kernel is missing"},
      // The kernel is checked first, then the ramdisk, then the root disk.
      {with(args("--kernel", missing), {"--initrd", missing}), "--kernel " + missing + " is not a file"},
      {with(args("--rootfs", folder), {"--initrd", folder}), "--initrd " + folder + " is not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    expectRefusal(runHelper(c.args), c.message);
  }
  std::vector<std::string> first = {"run", "--initrd", initrdLink};
  std::vector<std::string> rest = args();
  first.insert(first.end(), rest.begin() + 1, rest.end());
  expectAccepted(runHelper(first));
}

TEST_F(RunOptionsTest, TheRunDirectoryMustFitBelongAndBeClosed) {
  const std::string tooLong = "--run-dir is too long: control.sock does not fit a unix socket path";
  // control.sock joined to a folder of 90 bytes makes a path of 103 bytes.
  std::string base = dir.path() + "/";
  std::string fits = base + std::string(90 - base.size(), 'a');
  std::string oneMore = fits + "b";
  ASSERT_EQ(fits.size(), 90u);
  // The length check comes first: a folder that does not exist is too long
  // at 91 bytes and not a folder of this user at 90.
  expectRefusal(runHelper(args("--run-dir", oneMore)), tooLong);
  expectRefusal(runHelper(args("--run-dir", oneMore + "/")), tooLong);
  expectRefusal(runHelper(args("--run-dir", fits)), "--run-dir " + fits + " is not a folder of this user");
  expectRefusal(runHelper(args("--run-dir", fits + "/")), "--run-dir " + fits + "/ is not a folder of this user");

  std::string file = dir.write("plain", "");
  expectRefusal(runHelper(args("--run-dir", file)), "--run-dir " + file + " is not a folder of this user");
  for (unsigned mode : {0750u, 0710u, 0701u, 0777u}) {
    SCOPED_TRACE(mode);
    std::string open = dir.folder("open" + std::to_string(mode), mode);
    expectRefusal(runHelper(args("--run-dir", open)), "--run-dir " + open + " is open to group or others");
  }
  if (getuid() == 0) {
    std::string other = dir.folder("other", 0700);
    ASSERT_EQ(chown(other.c_str(), 1, 1), 0);
    expectRefusal(runHelper(args("--run-dir", other)), "--run-dir " + other + " is not a folder of this user");
  }
  mkdir(fits.c_str(), 0700);
  expectAccepted(runHelper(args("--run-dir", fits)));
  expectAccepted(runHelper(args("--run-dir", runDir)));
}

TEST_F(RunOptionsTest, ARefusedRunChangesNothingOnDisk) {
  expectRefusal(runHelper(args("--cpus", "9")), "--cpus must be an integer from 1 to 8");
  struct stat info {};
  EXPECT_NE(lstat(data.c_str(), &info), 0);
  EXPECT_NE(lstat((runDir + "/control.sock").c_str(), &info), 0);
  EXPECT_NE(lstat((runDir + "/console.log").c_str(), &info), 0);
}

TEST(FolderOf, CutsTheLastComponent) {
  EXPECT_EQ(folderOf("/a/b/c.img"), "/a/b");
  EXPECT_EQ(folderOf("/a/b/"), "/a");
  EXPECT_EQ(folderOf("/c.img"), "/");
  EXPECT_EQ(folderOf("c.img"), "");
  EXPECT_EQ(folderOf("rel/c.img"), "rel");
}

}  // namespace
}  // namespace movik
