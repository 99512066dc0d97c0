// One egress connection run to its end in the egress frame format: the
// guest's bytes go out as data frames within the host's window, the host's
// frames are taken apart, their payload handed on and acknowledged as it is
// taken. One thread, one poll loop, so neither direction waits on the other.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace movik::agent {

// What produce and consume answer when their descriptor has to wait.
inline constexpr ssize_t kWouldBlock = -2;

// Where the guest's outgoing bytes come from.
class EgressSource {
 public:
  virtual ~EgressSource() = default;
  // A descriptor to wait on for reading, or -1 when produce never waits.
  virtual int pollFd() const { return -1; }
  // Bytes made (1 to length), 0 at the end, -1 on failure or kWouldBlock.
  virtual ssize_t produce(unsigned char* out, size_t length) = 0;
};

// Where the host's payload goes.
class EgressSink {
 public:
  virtual ~EgressSink() = default;
  // A descriptor to wait on for writing, or -1 when consume never waits.
  virtual int pollFd() const { return -1; }
  // Bytes taken (1 to length), -1 on failure or kWouldBlock.
  virtual ssize_t consume(const unsigned char* data, size_t length) = 0;
  // The host's data has ended and every byte of it was taken.
  virtual void finish() {}
};

struct EgressOutcome {
  bool ok = false;
  std::string error;  // when not ok
  uint64_t sent = 0;
  uint64_t received = 0;
};

// Runs the connection on socket (made non-blocking here) until both sides
// have sent their end frame and the host's payload is all taken, or until
// either side fails.
EgressOutcome runEgressSession(int socket, EgressSource& source, EgressSink& sink);

}  // namespace movik::agent
