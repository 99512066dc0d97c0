// control.sock: the host's way into the guest's control service. Each client
// is joined, byte for byte, to a new connection to guest vsock port 5000.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ports/port_wiring.h"

namespace movik {

inline constexpr uint32_t kControlServicePort = 5000;
inline constexpr uint64_t kMostControlConnections = 64;
inline constexpr int kControlBacklog = 16;

// Listens on path, replacing a stale socket file but never a live one or
// anything that is not a socket; mode 0600, non-blocking. The descriptor, or
// -1 after an "error" event. Main thread, before any other thread exists: it
// changes the process's file-mode creation mask.
int makeControlSocket(const std::string& path);

// Serves the listener's clients on the wiring's queue for as long as the
// source given is kept; the source owns the count of clients holding a
// slot.
std::unique_ptr<EventSource> acceptControlClients(int listener, PortWiring wiring);

}  // namespace movik
