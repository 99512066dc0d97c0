// Runs a program of ours as a parent would: arguments, standard input, and
// what it printed and ended with.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace movik::test {

struct ProgramResult {
  std::string out;
  std::string err;
  int status = -1;     // exit status, or -1 when killed by a signal
  int signal = 0;      // the signal that ended it, if any
  bool timedOut = false;

  // Standard output as JSON lines; a line that does not parse is a null.
  std::vector<nlohmann::json> lines() const;
};

struct ProgramOptions {
  std::vector<std::string> args;              // without the program's own name
  std::optional<std::string> input;           // bytes for standard input, then its end; none: /dev/null
  std::map<std::string, std::string> env;     // added to the environment
  std::chrono::milliseconds timeout{60000};
  std::optional<std::string> workingDir;
  bool closeStdout = false;                   // start the program with descriptor 1 closed
};

ProgramResult runProgram(const std::string& path, const ProgramOptions& options);

// One read from a child's output pipe that poll found ready: under the
// owner's lock, the bytes join text, or the end is noted; waiters are woken.
void takeOutput(int fd, std::mutex& lock, std::condition_variable& changed, std::string& text, bool& ended);

// This process's environment with the given variables added or replaced.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra);

// The shipped helper and the helper on the fake platform.
inline const char* helperPath() { return MOVIK_VM_PATH; }
inline const char* fakeHelperPath() { return MOVIK_VM_FAKE_PATH; }

}  // namespace movik::test
