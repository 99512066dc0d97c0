#include "bridge/memory_return.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>

namespace movik {
namespace {

std::atomic<uint64_t> gLiveBridges{0};

}  // namespace

void bridgeOpened() { gLiveBridges.fetch_add(1); }

void bridgeClosed() {
  // The last one returns whatever its threads and their peers left behind.
  if (gLiveBridges.fetch_sub(1) == 1) malloc_trim(0);
}

}  // namespace movik
