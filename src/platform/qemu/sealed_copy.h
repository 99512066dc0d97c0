// A private, unchangeable copy of a file for the emulator to read: the copy
// lives in memory, can be opened again through its descriptor by any user
// (the emulator runs as another one), and no one, the emulator included,
// can change it once made.
#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace movik {

// A sealed memory file holding what the open file holds, read from its
// start; empty with the reason when it could not be made.
UniqueFd sealedCopy(int fd, const std::string& name, std::string& problem);

}  // namespace movik
