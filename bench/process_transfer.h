// One measured transfer between two processes of their own, as a user's
// programs move data: a writer process sends the pattern into one socket, a
// reader process takes it from another and hashes it, and whatever relays
// between the two (a socketpair, socat, a bridge of this process) is what is
// measured. Both start at one signal; the time runs from that signal to the
// reader's end of stream.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/unique_fd.h"

namespace movik::bench {

// How a side speaks: plain bytes, or the egress frame format as the guest of
// an egress connection does (window, acknowledgements, end frame).
enum class Speech { plain, framed };

struct TransferResult {
  double mibPerSecond = 0;
  bool exact = false;
  // CPU time of this process while the transfer ran (its bridge threads),
  // in seconds.
  double relayCpuSeconds = 0;
};

// Forks the writer (given writeEnd) and the reader (given readEnd); this
// process closes its copies of both. Each child ends its own socket the way
// its speech does, and the reader then ends its direction back, so that
// whatever relays can end in order.
TransferResult transferBetweenProcesses(UniqueFd writeEnd, Speech writer, UniqueFd readEnd, Speech reader,
                                        uint64_t total, uint64_t expected);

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
