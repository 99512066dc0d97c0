// Carries out the actions that need no connection of their own, from the
// script or from a control connection.
#pragma once

#include <string>

#include "action.h"

namespace movik::agent {

class Console;

// The reply line. Power-off and panic do not return; hang is the caller's.
std::string perform(const Action& action, Console& console);

}  // namespace movik::agent
