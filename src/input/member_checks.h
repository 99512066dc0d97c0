// The rules for the members of the commands, kept apart from the commands so
// that each rule can be tried on its own.
#pragma once

#include <cstdint>

#include "base/reporting.h"

namespace movik {

// The object's member, or nullptr when it has none (or is no object).
const Json* memberOf(const Json& object, const char* name);

// True when value is a JSON number (never a boolean) holding an integer from
// low to high, both inclusive; result then holds it, else it is left alone.
// 6000.0 and 6e3 are the integer 6000.
bool integerIn(const Json* value, int64_t low, int64_t high, int64_t& result);

// True when value is a string usable as the file name of an egress socket in
// the run directory: 1 to 64 bytes of UTF-8, no "/" or NUL, not "." or "..",
// and not one of the files the helper keeps there itself.
bool validSocketName(const Json* value);

}  // namespace movik
