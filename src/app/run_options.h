// The run mode's options: read, checked, and turned into the run directory's
// paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/run_paths.h"

namespace movik {

// Checks the options and goes on with the start-up; the status of a refusal
// or a failed start-up step. A run that gets going never returns.
int run(int argc, char** argv);

// A decimal integer of 1 to 9 plain digits within [min, max].
bool parseNumber(const std::optional<std::string>& text, int64_t min, int64_t max, int64_t& out);

// The folder part of a path: "" for a bare name, "/" for a file under the root.
std::string folderOf(const std::string& path);

}  // namespace movik
