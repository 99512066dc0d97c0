// The files a guest is given: the kernel and the disk images.
#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace movik {

// Opens the file with the flags (and close-on-exec) without waiting: a FIFO
// or a device put at the path must not block the open. Only a regular file is
// taken; otherwise none, with what is wrong in problem.
UniqueFd openImageFile(const std::string& path, int flags, std::string& problem);

}  // namespace movik
