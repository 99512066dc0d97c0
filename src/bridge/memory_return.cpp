#include "bridge/memory_return.h"

#include <malloc.h>

#include <atomic>

namespace movik {
namespace {

std::atomic<uint64_t> gLiveBridges{0};
std::atomic<uint64_t> gFreedSinceReturn{0};

// Only the caller that takes the pile returns it; others go on at once.
void giveBack(bool evenWithoutPile) {
  if (gFreedSinceReturn.exchange(0) == 0 && !evenWithoutPile) return;
  malloc_trim(0);
}

}  // namespace

void bridgeOpened() { gLiveBridges.fetch_add(1); }

void bridgeMemoryFreed(uint64_t freedBytes) {
  if (gFreedSinceReturn.fetch_add(freedBytes) + freedBytes >= kFreedMemoryKept) giveBack(false);
}

void bridgeClosed(uint64_t freedBytes) {
  uint64_t pile = gFreedSinceReturn.fetch_add(freedBytes) + freedBytes;
  bool last = gLiveBridges.fetch_sub(1) == 1;
  // The last one returns whatever its threads and their peers left behind,
  // counted or not.
  if (pile >= kFreedMemoryKept || last) giveBack(last);
}

}  // namespace movik
