// Ending the process once threads may run: flush what is buffered and leave
// without running static destructors under other threads' feet.
#pragma once

namespace movik {

[[noreturn]] void exitProcess(int status);

}  // namespace movik
