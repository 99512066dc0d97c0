// Ending the process once threads may run: flush what is buffered and leave
// without running static destructors under other threads' feet.
#pragma once

#include "base/reporting.h"

namespace movik {

[[noreturn]] void exitProcess(int status);

// How a started run ends the process. A run in a test's own process is
// given one that records the end instead, and then returns: every caller
// returns at once after exit.
class ProcessEnd {
 public:
  virtual ~ProcessEnd() = default;
  // The last event line: nothing may be written after it.
  virtual void lastLine(const Json& line) { printLastLine(line); }
  virtual void exit(int status) { exitProcess(status); }
};

}  // namespace movik
