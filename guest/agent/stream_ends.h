// The ends of an egress session that are a socket of the agent's own: a
// relay's control connection, read for the guest's bytes and written with
// the host's. The socket must be non-blocking.
#pragma once

#include <string>

#include "egress_session.h"

namespace movik::agent {

// Reads the socket, after the bytes already read with the last action line.
class SocketSource : public EgressSource {
 public:
  SocketSource(int socket, std::string& buffered) : _socket(socket), _buffered(buffered) {}
  int pollFd() const override { return _buffered.empty() ? _socket : -1; }
  ssize_t produce(unsigned char* out, size_t length) override;

 private:
  int _socket;
  std::string& _buffered;
};

// Writes the socket; at the host's end, ends the socket's writing side.
class SocketSink : public EgressSink {
 public:
  explicit SocketSink(int socket) : _socket(socket) {}
  int pollFd() const override { return _socket; }
  ssize_t consume(const unsigned char* data, size_t length) override;
  void finish() override;

 private:
  int _socket;
};

}  // namespace movik::agent
