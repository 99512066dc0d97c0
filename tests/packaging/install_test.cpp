// `cmake --install` into a fresh prefix, seen as a user would: the helper, its
// manual page and its documents, nothing of the tests, and a helper that
// works from there on its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/build_version.h"
#include "packaging/installed_files.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace movik::test {
namespace {

// The paths into folder among the strings of a dump, but the source files'
// own names.
std::vector<std::string> pathsInto(const std::string& strings, const std::string& folder) {
  std::vector<std::string> paths;
  for (size_t at = strings.find(folder); at != std::string::npos; at = strings.find(folder, at + 1)) {
    std::string path = strings.substr(at, strings.find_first_of(" \n", at) - at);
    bool sourceFile = path.ends_with(".cpp") || path.ends_with(".h");
    if (!sourceFile || path.starts_with(MOVIK_BINARY_DIR)) paths.push_back(path);
  }
  return paths;
}

TEST(Install, TheHelperItsManualPageAndDocumentsAndNothingElse) {
  TempDir prefix;
  ProgramResult install = runTool({MOVIK_CMAKE, "--install", MOVIK_BINARY_DIR, "--prefix", prefix.path()});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_EQ(filesUnder(prefix.path()),
            (std::vector<std::string>{"bin/movik-vm", "share/doc/movik-vm/PROTOCOL.md",
                                      "share/doc/movik-vm/README.md", "share/doc/movik-vm/examples/parent.py",
                                      "share/man/man1/movik-vm.1"}));

  // Nothing leads back into the checkout or the build tree: no run path, and
  // no such path among the program's constant data.
  std::string helper = prefix / "bin/movik-vm";
  std::string dynamic = toolOutput({"readelf", "--dynamic", helper});
  EXPECT_EQ(dynamic.find("RPATH"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("RUNPATH"), std::string::npos) << dynamic;
  // Sanitizer builds keep the names of source files for their reports.
  std::string constants = toolOutput({"readelf", "--string-dump=.rodata", helper});
  EXPECT_EQ(pathsInto(constants, MOVIK_SOURCE_DIR), std::vector<std::string>{});
  EXPECT_EQ(pathsInto(constants, MOVIK_BINARY_DIR), std::vector<std::string>{});

  ProgramResult version = runTool({helper, "--version"}, prefix.path());
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, versionLine());
  ProgramResult probe = runTool({helper, "--probe"}, prefix.path());
  EXPECT_EQ(probe.status, 0) << probe.out << probe.err;
  ASSERT_EQ(probe.lines().size(), 1u) << probe.out;
  EXPECT_EQ(probe.lines()[0], (nlohmann::json{{"probe", "ok"}, {"egress", 2}}));
}

TEST(Install, TheManualPageNamesThisVersionAndRendersWithoutWarnings) {
  TempDir prefix;
  ASSERT_EQ(runTool({MOVIK_CMAKE, "--install", MOVIK_BINARY_DIR, "--prefix", prefix.path()}).status, 0);
  std::string page = prefix / "share/man/man1/movik-vm.1";
  EXPECT_NE(readFile(page).find(std::string("\"movik-vm ") + kVersion + "\""), std::string::npos);

  ProgramResult groff = runTool({"groff", "-ww", "-z", "-man", "-Tutf8", page});
  EXPECT_EQ(groff.status, 0);
  EXPECT_EQ(groff.err, "");

  ProgramOptions options;
  options.args = {"--warnings", "-l", page};
  options.env = {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}, {"MAN_DISABLE_SECCOMP", "1"}};
  options.timeout = std::chrono::minutes(2);
  ProgramResult man = runProgram("/usr/bin/man", options);
  EXPECT_EQ(man.status, 0) << man.err;
  EXPECT_EQ(man.err, "");
  for (const char* heading : {"SYNOPSIS", "OPTIONS", "EVENT LINES", "COMMAND LINES", "FILES", "SIGNALS",
                              "EXIT STATUS", "EXAMPLES"}) {
    EXPECT_NE(man.out.find(heading), std::string::npos) << heading;
  }
  EXPECT_NE(man.out.find("--memory-mib"), std::string::npos) << man.out;
}

}  // namespace
}  // namespace movik::test
