#include "stream_ends.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "io.h"

namespace movik::agent {

ssize_t SocketSource::produce(unsigned char* out, size_t length) {
  if (!_buffered.empty()) {
    size_t piece = std::min(length, _buffered.size());
    std::memcpy(out, _buffered.data(), piece);
    _buffered.erase(0, piece);
    return static_cast<ssize_t>(piece);
  }
  ssize_t got = readSome(_socket, out, length);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kWouldBlock;
  return got;
}

ssize_t SocketSink::consume(const unsigned char* data, size_t length) {
  for (;;) {
    ssize_t written = writeSome(_socket, data, length);
    if (written >= 0) return written;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    if (errno != EINTR) return -1;
  }
}

void SocketSink::finish() { ::shutdown(_socket, SHUT_WR); }

}  // namespace movik::agent
