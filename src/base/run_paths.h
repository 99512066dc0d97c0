// The run directory and the files the helper keeps in it.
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

// The run directory's paths, set once the options have passed. The control
// path is cleared again on every failure before this process owns the
// control socket, so that nothing removes another helper's.
struct RunPaths {
  std::string runDir;
  std::optional<std::string> controlPath;
  std::string consolePath;
};

}  // namespace movik
