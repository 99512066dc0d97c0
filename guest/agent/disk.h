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

// The first length bytes of the data disk, or an empty string when there is
// no data disk or it cannot be read.
std::string readDiskStart(size_t length, std::string& error);

// Lower-case hex of bytes.
std::string toHex(std::string_view bytes);

}  // namespace movik::agent
