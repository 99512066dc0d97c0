#include "platform/vsock/guest_memory.h"

#include <algorithm>

namespace movik {
namespace {

bool endOf(uint64_t start, uint64_t length, uint64_t& end) { return !__builtin_add_overflow(start, length, &end); }

}  // namespace

bool GuestMemory::addRegion(GuestMemoryRegion region, MemoryMapping mapping) {
  uint64_t guestEnd = 0, emulatorEnd = 0;
  if (region.size == 0 || !region.host) return false;
  if (!endOf(region.guestAddress, region.size, guestEnd) || !endOf(region.emulatorAddress, region.size, emulatorEnd)) {
    return false;
  }
  for (const GuestMemoryRegion& other : _regions) {
    if (region.guestAddress < other.guestAddress + other.size && other.guestAddress < guestEnd) return false;
  }
  _regions.push_back(region);
  if (mapping.valid()) _mappings.push_back(std::move(mapping));
  return true;
}

bool GuestMemory::guestRange(uint64_t address, uint64_t length, std::vector<iovec>& pieces) const {
  uint64_t end = 0;
  if (!endOf(address, length, end)) return false;
  size_t before = pieces.size();
  while (address < end) {
    const GuestMemoryRegion* holder = nullptr;
    for (const GuestMemoryRegion& region : _regions) {
      if (address >= region.guestAddress && address - region.guestAddress < region.size) {
        holder = &region;
        break;
      }
    }
    if (!holder) {
      pieces.resize(before);
      return false;
    }
    uint64_t offset = address - holder->guestAddress;
    uint64_t take = std::min(end - address, holder->size - offset);
    pieces.push_back(iovec{holder->host + offset, static_cast<size_t>(take)});
    address += take;
  }
  return true;
}

uint8_t* GuestMemory::emulatorRange(uint64_t address, uint64_t length) const {
  uint64_t end = 0;
  if (!endOf(address, length, end)) return nullptr;
  for (const GuestMemoryRegion& region : _regions) {
    if (address >= region.emulatorAddress && end <= region.emulatorAddress + region.size) {
      return region.host + (address - region.emulatorAddress);
    }
  }
  return nullptr;
}

}  // namespace movik
