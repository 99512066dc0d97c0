// Connecting a blocking unix stream socket to a path, as the clients of host
// services do.
#pragma once

#include <string_view>

namespace movik {

// Connects the socket to the unix socket at path and waits for the answer; a
// signal in between does not end the wait. False with errno set on failure
// (ENAMETOOLONG for a path that does not fit an address).
bool connectUnixSocket(int fd, std::string_view path);

}  // namespace movik
