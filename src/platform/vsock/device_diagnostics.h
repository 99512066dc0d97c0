// The socket device's diagnostic lines. The guest can cause most of them,
// as often as it likes (a driver reset starts its queues afresh), so each
// kind is paced on its own: a flood of one kind hides neither another kind
// nor itself for longer than a second. The lines are handed to a writer
// thread of their own through a short queue, so that a reader of standard
// error that does not keep up never holds the device's thread: lines beyond
// the queue are dropped and counted in the next line written.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace movik {

enum class GuestFault {
  brokenQueue,     // a ring the guest wrote cannot be served
  queueSetup,      // the guest's driver placed or sized a queue wrongly
  brokenStream,    // a stream the guest broke is reset
  refusedPacket,   // a packet of no use is dropped or answered with a reset
  refusedRequest,  // a request the device cannot take
  brokenFrames,    // an egress stream whose frames break the format is cut off
};
inline constexpr size_t kGuestFaultKinds = 6;

// A line the guest can cause, paced by its kind.
void reportGuestFault(GuestFault kind, const std::string& message);

// A line of the device's own (the emulator's doing, or the device's), not
// paced but never blocking the caller either.
void reportDeviceProblem(const std::string& message);

// Waits up to the limit until every line handed in is written: false when
// some still wait (standard error is not being read).
bool drainDeviceDiagnostics(std::chrono::milliseconds limit);

}  // namespace movik
