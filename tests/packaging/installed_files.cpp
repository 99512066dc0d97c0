/*
 * Lists the files below a folder and runs command-line tools for the packaging tests. toolOutput
 * builds on runTool and debianArchitecture on toolOutput, so a tool that fails there is reported
 * as a test failure.
 */
#include "packaging/installed_files.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/build_version.h"

namespace movik::test {

std::vector<std::string> filesUnder(const std::string& root) {
  std::vector<std::string> files;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // is_directory follows links, so a link to a folder needs the second test to be listed.
    if (!it->is_directory(error) || it->is_symlink(error)) {
      files.push_back(std::filesystem::relative(it->path(), root).string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

ProgramResult runTool(std::vector<std::string> command, const std::string& workingDir) {
  ProgramOptions options;
  // The command must not be empty: its first entry is the tool, the rest its arguments.
  options.args.assign(command.begin() + 1, command.end());
  options.workingDir = workingDir;
  options.timeout = std::chrono::minutes(10);
  std::string tool = command.front();
  // A name with a slash is used as given; a bare one takes the first folder that has it, or stays
  // bare.
  if (tool.find('/') == std::string::npos) {
    for (const char* folder : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
      if (std::filesystem::exists(folder + tool)) {
        tool = folder + tool;
        break;
      }
    }
  }
  return runProgram(tool, options);
}

std::string toolOutput(std::vector<std::string> command) {
  ProgramResult result = runTool(command);
  // EXPECT, not ASSERT, because this function returns a value.
  EXPECT_EQ(result.status, 0) << command.front() << ": " << result.err;
  return result.out;
}

std::string debianArchitecture() {
  std::string architecture = toolOutput({"dpkg", "--print-architecture"});
  while (!architecture.empty() && architecture.back() == '\n') architecture.pop_back();
  return architecture;
}

std::string versionLine() { return std::string("{\"version\":\"") + kVersion + "\",\"egress\":2}\n"; }

}  // namespace movik::test
