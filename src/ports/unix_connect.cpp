#include "ports/unix_connect.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>

#include "base/socket_address.h"

namespace movik {
namespace {

using Clock = std::chrono::steady_clock;

// A blocking unix connect waits for room in the listener's backlog for at
// most the socket's send time-out; nothing else wakes it, not even a
// shutdown from another thread.
bool limitWait(int fd, Clock::duration left) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  if (micros <= 0) micros = 1;  // 0 would mean no limit at all
  timeval limit{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

}  // namespace

bool connectUnixSocket(int fd, std::string_view path, std::chrono::milliseconds limit) {
  sockaddr_un address{};
  if (!fillAddress(address, path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      errno = EAGAIN;
      return false;
    }
    if (!limitWait(fd, left)) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    // An interrupted unix connect is over, not under way: it starts again.
    if (errno != EINTR) return false;
  }
  // Later writes on the bridge block for as long as the host needs.
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return true;
}

}  // namespace movik
