// The event-index rule of split virtqueues: each side publishes the ring
// index at which it wants to be told next, and the other side tells it only
// when its own index moves past that point. Both indices wrap at 2^16, so
// the test is on the distances, not the values. The guest writes the index
// it wants; a wrong one can only cost it its own notifications, as the
// device decides nothing else by it.
#pragma once

#include <cstdint>

namespace movik {

// Whether moving an index from oldIndex to newIndex passes eventIndex, that
// is whether eventIndex lies in [oldIndex, newIndex) modulo 2^16.
constexpr bool passesEventIndex(uint16_t eventIndex, uint16_t newIndex, uint16_t oldIndex) {
  return static_cast<uint16_t>(newIndex - eventIndex - 1) < static_cast<uint16_t>(newIndex - oldIndex);
}

}  // namespace movik
