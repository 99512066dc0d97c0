// Detached threads of a chosen stack size: the console's reader and the
// standard input's reader start threads nobody joins.
#pragma once

#include <cstddef>
#include <functional>

namespace movik {

// Runs body on a new detached thread with at least stackSize bytes of stack
// (0: the system's default). False when no thread could be made; body is then
// dropped without running.
bool startDetachedThread(std::function<void()> body, size_t stackSize = 0);

// The stack a thread needs that uses `plain` bytes in a plain build:
// sanitizers enlarge frames and keep state of their own on the stack.
size_t threadStackSize(size_t plain);

}  // namespace movik
