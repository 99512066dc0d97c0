#include "egress_client.h"

#include <sys/socket.h>
#include <linux/vm_sockets.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "egress_session.h"
#include "pattern.h"
#include "pattern_source.h"

namespace movik::agent {
namespace {

class NothingSource : public EgressSource {
 public:
  ssize_t produce(unsigned char*, size_t) override { return 0; }
};

class HashSink : public EgressSink {
 public:
  ssize_t consume(const unsigned char* data, size_t length) override {
    _hash.add(data, length);
    return static_cast<ssize_t>(length);
  }
  uint64_t value() const { return _hash.value(); }

 private:
  Hash _hash;
};

std::string connectFailure(uint32_t port) {
  return "error cannot connect to host port " + std::to_string(port) + ": " + errnoText();
}

}  // namespace

Fd connectToHost(uint32_t port) {
  Fd socket(::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return socket;
  sockaddr_vm address{};
  address.svm_family = AF_VSOCK;
  address.svm_cid = VMADDR_CID_HOST;
  address.svm_port = port;
  int result;
  do {
    result = ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) socket.reset();
  return socket;
}

std::string egressConnect(uint32_t port) {
  Fd socket = connectToHost(port);
  if (!socket.valid()) return connectFailure(port);
  return "connected";
}

std::string egressSend(uint32_t port, uint64_t length, uint64_t seed) {
  Fd socket = connectToHost(port);
  if (!socket.valid()) return connectFailure(port);
  PatternSource source(length, seed);
  // The host's payload, if any, is taken and dropped: only the sending counts.
  HashSink sink;
  EgressOutcome outcome = runEgressSession(socket.get(), source, sink);
  if (!outcome.ok) return "error " + outcome.error;
  return "sent " + std::to_string(outcome.sent);
}

std::string egressReceive(uint32_t port) {
  Fd socket = connectToHost(port);
  if (!socket.valid()) return connectFailure(port);
  NothingSource source;
  HashSink sink;
  EgressOutcome outcome = runEgressSession(socket.get(), source, sink);
  if (!outcome.ok) return "error " + outcome.error;
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016" PRIx64, sink.value());
  return "received " + std::to_string(outcome.received) + " " + hash;
}

}  // namespace movik::agent
