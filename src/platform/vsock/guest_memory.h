// The guest's memory as the emulator shares it: regions, each known by its
// guest-physical address and by the address it has in the emulator's own
// process, reached here through this process's mapping. Every range the
// guest names is checked to lie wholly inside the regions before any byte of
// it is touched.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/vsock/memory_mapping.h"

namespace movik {

struct GuestMemoryRegion {
  uint64_t guestAddress = 0;
  uint64_t size = 0;
  uint64_t emulatorAddress = 0;  // where the emulator maps it
  uint8_t* host = nullptr;       // where this process reaches it
};

class GuestMemory {
 public:
  GuestMemory() = default;
  GuestMemory(GuestMemory&&) = default;
  GuestMemory& operator=(GuestMemory&&) = default;

  // Adds a region this process reaches at region.host; the mapping, if any,
  // is kept as long as the memory. False when it overlaps another region or
  // its addresses wrap.
  bool addRegion(GuestMemoryRegion region, MemoryMapping mapping = MemoryMapping());

  // The pieces of this process's memory that hold guest-physical
  // [address, address + length), appended to pieces; false (pieces as they
  // were) when any byte of it lies outside the regions. A range may cross
  // from one region into the next one that follows it without a gap.
  bool guestRange(uint64_t address, uint64_t length, std::vector<iovec>& pieces) const;

  // Where the emulator's address range lies here, wholly inside one region;
  // none when it does not.
  uint8_t* emulatorRange(uint64_t address, uint64_t length) const;

  bool empty() const { return _regions.empty(); }

 private:
  std::vector<GuestMemoryRegion> _regions;
  std::vector<MemoryMapping> _mappings;
};

}  // namespace movik
