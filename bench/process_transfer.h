// One measured transfer between two processes of their own, as a user's
// programs move data: a writer process sends the pattern into one socket, a
// reader process takes it from another and hashes it, and whatever relays
// between the two (a socketpair, socat, the socket device in this process) is what is
// measured. Both start at one signal; the time runs from that signal to the
// reader's end of stream.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/unique_fd.h"

namespace movik::bench {

struct TransferResult {
  double mibPerSecond = 0;
  bool exact = false;
  // CPU time of the relay while the transfer ran (socat, the device's thread),
  // in seconds.
  double relayCpuSeconds = 0;
};

// Forks the writer (given writeEnd) and the reader (given readEnd); this
// process closes its copies of both. The writer shuts its side down after
// its last byte, and the reader then ends its direction back, so that
// whatever relays can end in order.
TransferResult transferBetweenProcesses(UniqueFd writeEnd, UniqueFd readEnd, uint64_t total, uint64_t expected);

// A user's program in a process of its own on one end of a stream, and on
// the other end this process's own side, which here plays on the calling
// thread from the same start signal and says whether what it took or gave
// was right. The program as the writer sends total bytes of the pattern and
// shuts its side down; the time runs to here's return. The program as the
// reader takes the stream to its end and must find expected; the time runs
// to that end. relayCpuSeconds is left to the caller, who knows its relay.
enum class ProgramSide { writer, reader };
TransferResult transferWithProgram(UniqueFd programEnd, ProgramSide side, uint64_t total, uint64_t expected,
                                   const std::function<bool()>& here);

}  // namespace movik::bench
