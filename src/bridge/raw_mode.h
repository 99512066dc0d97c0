// Limits of the raw-mode queue toward the host: what one bridge and what all
// raw-mode bridges together may hold for host clients that do not read.
#pragma once

#include <cstdint>

namespace movik {

inline constexpr uint64_t kQueueLimit = 0x800000;         // 8 MiB per bridge
inline constexpr uint64_t kAllQueuesLimit = 0x10000000;   // 256 MiB per process

// Whether a queue holding queuedBytes may take length more. On true the
// length is already counted in gAllQueuedBytes; on false nothing changed.
bool queueAdmits(uint64_t queuedBytes, uint64_t length);

}  // namespace movik
