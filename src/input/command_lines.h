// The command channel: standard input, one JSON object per line, read on the
// main queue and run on the machine queue in the order of its lines.
#pragma once

#include <string>

#include "base/reporting.h"

namespace movik {

// Starts reading standard input, made non-blocking, on the main queue. Called
// once during start-up, before the main loop; the end of the input stops the
// guest.
void watchInput();

// Parses one complete line (never empty, without its newline) on the calling
// queue and posts the command to the machine queue.
void handleLine(const std::string& line);

// Runs one command object on the machine queue; dropped once the end has been
// reported.
void dispatchCommand(const Json& command);

}  // namespace movik
