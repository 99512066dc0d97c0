// A connection that is nothing but one end of a local stream socket: the form
// in which the backends hand guest connections to the program.
#pragma once

#include <mutex>

#include "platform/connection.h"
#include "platform/unique_fd.h"

namespace movik {

class StreamConnection final : public Connection {
 public:
  explicit StreamConnection(UniqueFd socket);
  int fileDescriptor() const override;
  void close() override;

 private:
  const int _fd;
  std::mutex _lock;
  UniqueFd _socket;
};

}  // namespace movik
