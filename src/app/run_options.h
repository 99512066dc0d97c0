// The run mode's options: read, checked, and turned into the run directory's
// paths.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace movik {

inline constexpr const char* kControlSocketName = "control.sock";
inline constexpr const char* kConsoleLogName = "console.log";

using RunOptions = std::map<std::string, std::string>;

// Set once the options have passed; gControlPath is cleared again on every
// failure before this process owns the control socket.
extern std::optional<std::string> gRunDir;
extern std::optional<std::string> gControlPath;
extern std::optional<std::string> gConsolePath;

// Checks the options and goes on with the start-up; the status of a refusal
// or a failed start-up step. A run that gets going never returns.
int run(int argc, char** argv);

// A decimal integer of 1 to 9 plain digits within [min, max].
bool parseNumber(const std::optional<std::string>& text, int64_t min, int64_t max, int64_t& out);

// The path names a regular file, links followed.
bool isRegularFile(const std::string& path);

// The folder part of a path: "" for a bare name, "/" for a file under the root.
std::string folderOf(const std::string& path);

}  // namespace movik
