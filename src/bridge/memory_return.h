// Gives the memory bridges have freed back to the system. The allocator keeps
// what threads free in its arenas for their next requests; a helper lives as
// long as its guest, and after a burst of streams it would go on holding
// what their threads left behind. So once no bridge is left, the
// allocator's free memory goes back. (A bridge's ring and stacks are pages
// of their own, which go back as they are let go.)
#pragma once

namespace movik {

// A bridge exists and may take memory.
void bridgeOpened();
// A bridge gave back its buffers, and holds none any more.
void bridgeClosed();

}  // namespace movik
