// What an installation or a package leaves on disk, and the tools that look
// at it, for the install and package tests.
#pragma once

#include <string>
#include <vector>

#include "support/program.h"

namespace movik::test {

// Every file and link under root, as paths relative to it, sorted.
std::vector<std::string> filesUnder(const std::string& root);

// Runs a tool found on the PATH (the first argument) with the rest as its
// arguments, with a generous time limit.
ProgramResult runTool(std::vector<std::string> command, const std::string& workingDir = "/");

// The text of the tool's standard output, failing the test with its
// standard error when it does not end with status 0.
std::string toolOutput(std::vector<std::string> command);

// This machine's Debian architecture (amd64 here).
std::string debianArchitecture();

// The line `movik-vm --version` prints for this build's version.
std::string versionLine();

}  // namespace movik::test
