// Limits of the raw-mode queue toward the host: the memory that one bridge
// and that all raw-mode bridges together may hold for host clients that read
// more slowly than the guest writes, counted in whole buffers whatever the
// guest's write sizes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace movik {

inline constexpr uint64_t kQueueLimit = 0x800000;         // 8 MiB per bridge
inline constexpr uint64_t kAllQueuesLimit = 0x10000000;   // 256 MiB per process

// Every queued buffer has this size, and counts with it however little it holds.
inline constexpr uint64_t kChunkSize = 0x10000;

// A client whose queue is full and that has taken nothing for this long is
// cut off.
inline constexpr std::chrono::seconds kIdleClientLimit{10};

// One buffer of the queue: kChunkSize bytes, of which the first length hold
// data from the guest.
struct RawChunk {
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t length = 0;
};

// Whether a queue whose buffers take queuedBytes may take length more. On
// true the length is already counted in gAllQueuedBytes; on false nothing
// changed.
bool queueAdmits(uint64_t queuedBytes, uint64_t length);

}  // namespace movik
