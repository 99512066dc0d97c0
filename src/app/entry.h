// The program's entry: picks the mode from the command line.
#pragma once

namespace movik {

inline constexpr const char* kUsage =
    "usage: movik-vm --probe | movik-vm run --kernel <path> --rootfs <path> --data <path> "
    "--memory-mib <n> --cpus <n> --run-dir <dir>";

// The status of the probe, the version, the usage error or a refused run; a
// run that gets going never returns.
int movikMain(int argc, char** argv);

}  // namespace movik
