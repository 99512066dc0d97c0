// A bound on the blocking waits of the test helpers: a stream that should
// end but never does fails its test with a line that says what waited,
// long before ctest's own time limit ends the whole program without one.
#pragma once

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

namespace movik::test {

// Far beyond any wait of a sound run, the slowest sanitizer build on a busy
// machine included: silence this long is a fault, not a slow machine.
inline constexpr std::chrono::seconds kQuietLimit{30};

// Waits until fd has something for a read (bytes, its end, or an error).
// After limit with nothing, the calling test fails, naming what waited.
inline bool readableWithin(int fd, const char* what, std::chrono::milliseconds limit = kQuietLimit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    ADD_FAILURE() << what << ": nothing came on descriptor " << fd << " within " << limit.count() << " ms";
    return false;
  }
}

}  // namespace movik::test
