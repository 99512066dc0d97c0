// Console capture: the guest's console output, copied from its pipe into
// console.log up to a cap, and watched for a guest restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace movik {

inline constexpr uint64_t kConsoleCap = 16777216;  // 16 MiB of console output
inline constexpr size_t kConsoleReadSize = 16384;
inline constexpr size_t kConsolePrefixSize = 32;
// Written once, when the cap is reached.
inline constexpr std::string_view kConsoleCutLine = "\nmovik-vm: console.log is cut at 16 MiB\n";
static_assert(kConsoleCutLine.size() == 40);

// The reader thread's own state, reused for every read.
struct ConsoleCapture {
  uint64_t written = 0;  // bytes counted against the cap
  char prefix[kConsolePrefixSize] = {};
  uint64_t prefixLength = 0;
  int64_t highestStamp = -1;
  bool restartSeen = false;
};

// Starts the detached reader thread, which owns both descriptors from now on
// and, unless guestRestarted is empty, calls it once, on the reader thread,
// when the kernel's time stamps start over.
void readConsole(int readEnd, int logFd, std::function<void()> guestRestarted);

// One read's worth: copies what fits under the cap to the log (and the cut
// line when the cap is reached), then scans every byte for line stamps. True
// when this read showed the restart.
bool captureConsole(ConsoleCapture& capture, int logFd, const char* bytes, size_t n);

// The kernel time stamp "[   12.345678]" at the start of the line, in
// microseconds, or -1.
int64_t kernelTimestamp(const char* line, uint64_t length);

}  // namespace movik
