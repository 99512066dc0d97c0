// Unix socket addresses and descriptor flags shared by the whole program.
#pragma once

#include <sys/un.h>

#include <string_view>

namespace movik {

// The program's own limit for a socket path, the same on every host: the
// path and its terminating zero must fit in 104 bytes.
inline constexpr size_t kSocketPathLimit = 104;

// Fills the whole address from the path; false when the path does not fit
// (or holds a NUL byte, which no file name can).
bool fillAddress(sockaddr_un& address, std::string_view path);

// Adds FD_CLOEXEC to the descriptor's flags; results are not looked at.
void setCloseOnExec(int fd);

}  // namespace movik
