// Moving a socket's bytes to another socket through a pipe, with splice: the
// pages change hands in the kernel and no copy passes through this process.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/unique_fd.h"

namespace movik {

class SplicePipe {
 public:
  // False when no pipe could be made; the caller then copies through a buffer.
  bool open();

  // Up to length bytes from the socket into the (empty) pipe: the count,
  // 0 at the end of the stream, or -1 with errno set. EINTR is retried.
  ssize_t fill(int from, size_t length);

  // All length bytes in the pipe to the socket; false on failure.
  bool drainTo(int to, size_t length);

 private:
  UniqueFd _out;
  UniqueFd _in;
};

// splice writes to a socket without MSG_NOSIGNAL: a peer that went away
// would raise SIGPIPE at the calling thread. Blocked there, it stays
// pending and harmless, and the write fails with EPIPE like any other.
void keepPipeSignalsPending();

}  // namespace movik
