#include "platform/stream_connection.h"

namespace movik {

StreamConnection::StreamConnection(UniqueFd socket) : _fd(socket.get()), _socket(std::move(socket)) {}

int StreamConnection::fileDescriptor() const { return _fd; }

void StreamConnection::close() {
  std::lock_guard<std::mutex> held(_lock);
  _socket.reset();
}

}  // namespace movik
