// The agent's control service on vsock port 5000: action lines in, reply
// lines out, one thread per connection.
#pragma once

#include <cstdint>

namespace movik::agent {

class Console;

inline constexpr uint32_t kControlPort = 5000;

// Listens on the control port and serves every connection on threads of its
// own; returns at once. A guest without a socket device gets a console line.
void startControlService(Console& console);

}  // namespace movik::agent
