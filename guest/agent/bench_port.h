// The benchmark's virtio-serial port: when the machine has a port named
// "bench", the agent serves the control connection's actions on it too, one
// session at a time, so that a benchmark compares the socket device with
// QEMU's own byte channel over the same protocol.
#pragma once

namespace movik::agent {

class Console;

inline constexpr const char* kBenchPortName = "bench";

// Starts serving the port on a thread of its own when it exists; returns at
// once, with a console line naming the port. A machine without the port
// gets nothing, not even a console line.
void startBenchPortService(Console& console);

}  // namespace movik::agent
