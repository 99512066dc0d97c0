// The commands a parent sends: "egress.open", "egress.close" and "stop".
// Each runs on the machine queue, checks its members in a fixed order, and
// reports the first fault as an "error" event without doing anything else.
#pragma once

#include <cstdint>

#include "base/reporting.h"
#include "input/command_host.h"
#include "input/member_checks.h"

namespace movik {

inline constexpr int64_t kFirstEgressPort = 6000;
inline constexpr int64_t kLastEgressPort = 6999;
inline constexpr int64_t kLongestGraceMs = 60000;

// Opens the port for guest connections to the socket named in the run
// directory, and answers "egress.ready".
void openEgress(CommandHost& host, const Json& command);

// Closes an open port and ends its live connections.
void closeEgress(CommandHost& host, const Json& command);

// Begins a stop that the guest has graceMs milliseconds to complete by
// powering off; then the stop is forced.
void stopCommand(CommandHost& host, const Json& command);

}  // namespace movik
