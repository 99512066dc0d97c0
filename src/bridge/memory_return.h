// Gives the memory bridges have freed back to the system. The allocator keeps
// what threads free in its arenas for their next requests; a helper lives as
// long as its guest, and after a burst of streams it would go on holding
// their buffers. So once enough has been freed since the last return, or
// once no bridge is left, the allocator's free memory goes back. The
// threshold keeps a steady churn of streams from paying for it each time.
#pragma once

#include <cstdint>

namespace movik {

// Freed memory that waits before it is given back: what a helper may hold
// above what its live streams use.
inline constexpr uint64_t kFreedMemoryKept = 4 << 20;

// A bridge exists and may take memory.
void bridgeOpened();
// Buffers of freedBytes went back to the allocator.
void bridgeMemoryFreed(uint64_t freedBytes);
// A bridge gave back its buffers of freedBytes, and holds none any more.
void bridgeClosed(uint64_t freedBytes);

}  // namespace movik
