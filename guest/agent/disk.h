// Reads and writes on the data disk, for the disk actions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace movik::agent {

inline constexpr const char* kDataDisk = "/dev/vdb";

// Each returns its reply line.
std::string writeDisk(uint64_t offset, std::string_view text);
std::string readDisk(uint64_t offset, uint64_t length);
// Writes mebibytes MiB from kDiskSpeedOffset on, 1 MiB at a time past the
// page cache (as `dd bs=1M oflag=direct` does): "wrote BYTES NANOSECONDS".
std::string measureDiskWrite(uint64_t mebibytes);

// Where disk-speed writes: past the script block, so a test's script stays.
inline constexpr uint64_t kDiskSpeedOffset = 1 << 20;

// The first length bytes of the data disk, or an empty string when there is
// no data disk or it cannot be read.
std::string readDiskStart(size_t length, std::string& error);

// Lower-case hex of bytes.
std::string toHex(std::string_view bytes);

}  // namespace movik::agent
