// The guest's side of egress: connections from the guest to a host port
// (CID 2), speaking the egress frame format. Each returns its reply line.
#pragma once

#include <cstdint>
#include <string>

#include "io.h"

namespace movik::agent {

// Connects to the host port: the connected socket, or nothing with errno set.
Fd connectToHost(uint32_t port);

std::string egressConnect(uint32_t port);
std::string egressSend(uint32_t port, uint64_t length, uint64_t seed);
std::string egressReceive(uint32_t port);

}  // namespace movik::agent
