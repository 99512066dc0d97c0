// The command channel: standard input, one JSON object per line, read on the
// main queue and run on the machine queue in the order of its lines.
#pragma once

#include <string>
#include <string_view>

#include "base/reporting.h"
#include "input/command_host.h"

namespace movik {

// Starts reading standard input, whose lines are cut and parsed on the main
// queue; the file description is left as the parent made it. Called once
// during start-up, before the main loop; the end of the input stops the
// guest. The host lives as long as the process.
void watchInput(CommandHost& host);

inline constexpr const char* kLineNotObject = "input: a line is not a JSON object";
inline constexpr const char* kLineTooLong = "input: a line is longer than 64 KiB";

// Prints the error event on the machine queue, after the answers of the
// lines before it; none once the end has been reported.
void answerInOrder(CommandHost& host, std::string message);

// Parses one complete line (never empty, without its newline) on the calling
// queue and posts the command to the machine queue.
void handleLine(CommandHost& host, const std::string& line);

// Runs one command object on the machine queue; dropped once the end has been
// reported.
void dispatchCommand(CommandHost& host, const Json& command);

}  // namespace movik
