// Telling a command line's object and its op apart, before any of it runs.
#pragma once

#include <optional>
#include <string_view>

#include "base/reporting.h"

namespace movik {

enum class CommandOp { egressOpen, egressClose, stop, unknown };

// The line's JSON object; none when the line is no JSON text or holds any
// other value (array, string, number, boolean, null).
std::optional<Json> parseCommandObject(std::string_view line);

// The command the object's "op" names: exact, case-sensitive, and only a
// string can name one.
CommandOp commandOp(const Json& command);

}  // namespace movik
