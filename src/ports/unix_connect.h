// Connecting a blocking unix stream socket to a path, as the clients of host
// services do, within a time limit.
#pragma once

#include <chrono>
#include <string_view>

namespace movik {

// Connects the socket to the unix socket at path, waiting at most limit for
// a service whose backlog is full to take it; a signal in between starts the
// connect over within what is left of the limit. False with errno set on
// failure: EAGAIN when the limit passed, ENAMETOOLONG for a path that does
// not fit an address.
bool connectUnixSocket(int fd, std::string_view path, std::chrono::milliseconds limit);

}  // namespace movik
