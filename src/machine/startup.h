// The second half of a run: the start-up sequence and the main loop.
#pragma once

#include <cstdint>

#include "app/run_options.h"

namespace movik {

// Runs the start-up sequence; the status of a failed step. Once the main
// loop is entered it never returns.
int startUp(const RunOptions& options, int64_t memoryMiB, int64_t cpus);

}  // namespace movik
