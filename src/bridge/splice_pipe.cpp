#include "bridge/splice_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace movik {

bool SplicePipe::open() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  _out.reset(ends[0]);
  _in.reset(ends[1]);
  return true;
}

ssize_t SplicePipe::fill(int from, size_t length) {
  // The pipe is empty here, so only the source can make the splice wait;
  // it waits in poll, which a socket wakes only for what it waits for,
  // rather than in the splice, which every byte taken from its other
  // direction would wake too.
  for (;;) {
    ssize_t n = ::splice(from, nullptr, _in.get(), nullptr, length, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return n;
    pollfd ready{from, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

bool SplicePipe::drainTo(int to, size_t length) {
  while (length > 0) {
    ssize_t n = ::splice(_out.get(), nullptr, to, nullptr, length, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    length -= static_cast<size_t>(n);
  }
  return true;
}

void keepPipeSignalsPending() {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
}

}  // namespace movik
