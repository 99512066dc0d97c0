// Whether a file is a kernel the emulator can boot: an x86 Linux boot image
// (a bzImage) whose boot protocol can enter a 64-bit kernel.
#pragma once

#include <optional>
#include <string>

namespace movik {

// None when the open file is such an image, else what is wrong with it.
std::optional<std::string> bootImageProblem(int fd);

}  // namespace movik
