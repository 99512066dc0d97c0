// The run directory and the files the helper keeps in it, known to every part
// of the program once the run options have passed.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace movik {

inline constexpr const char* kControlSocketName = "control.sock";
inline constexpr const char* kConsoleLogName = "console.log";

// The one run option a run may go without: the initial ramdisk the kernel
// unpacks before it mounts its root (a distribution kernel's modules).
inline constexpr const char* kInitrdOption = "--initrd";

// The run options by name, each given once.
using RunOptions = std::map<std::string, std::string>;

// Set once the options have passed; gControlPath is cleared again on every
// failure before this process owns the control socket.
extern std::optional<std::string> gRunDir;
extern std::optional<std::string> gControlPath;
extern std::optional<std::string> gConsolePath;

}  // namespace movik
