// Streams to and from the test guest's agent, checked without keeping a copy:
// the byte pattern and hash it shares with the host, unix sockets, and line
// and bulk reads with time limits. Shared by the end-to-end tests and the
// guest benchmark.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "platform/unique_fd.h"

namespace movik::test {

// The agent's form of a hash: 16 lower-case hex digits.
std::string hashText(uint64_t value);

// The hash of the first length bytes of the pattern seeded by seed.
uint64_t patternHash(uint64_t seed, uint64_t length);

// A connected, listening or accepted unix stream socket; none on failure.
UniqueFd connectUnix(const std::string& path);
UniqueFd listenUnix(const std::string& path, int backlog = 16);
UniqueFd acceptWithin(int listener, std::chrono::milliseconds timeout);

bool sendAll(int fd, const void* data, size_t length);
bool sendLine(int fd, const std::string& line);
// Writes length bytes of the pattern seeded by seed.
bool sendPattern(int fd, uint64_t seed, uint64_t length);

inline constexpr uint64_t kToTheEnd = std::numeric_limits<uint64_t>::max();

// Reads up to limit bytes, or to the end; the count and the hash of what
// came. Gives up after the timeout of silence.
std::pair<uint64_t, uint64_t> readHashed(int fd, uint64_t limit = kToTheEnd,
                                         std::chrono::milliseconds silence = std::chrono::seconds(120));

// One line, read a byte at a time so that nothing after it is taken; empty at
// the end or after the timeout.
std::string readLine(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(120));

// A control client whose agent answers ping: the first connects may come
// before the agent listens. None after 60 tries.
UniqueFd agentClient(const std::string& control);

// Bytes as lower-case hex digits, two a byte.
std::string hex(const std::string& bytes);

}  // namespace movik::test
