#include "input/command_lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "input/command_parsing.h"
#include "input/egress_commands.h"
#include "input/line_reader.h"
#include "platform/detached_thread.h"
#include "platform/queues.h"

namespace movik {

namespace {

constexpr size_t kReadSize = 16384;


// Standard input's file description is the parent's too (a terminal, or a
// pipe that others read): it is read as it is, blocking, on a thread of its
// own, and never made non-blocking. Each read is handed to the main queue,
// and the next waits until it is taken, so a fast parent is paced as before.
void readInput(CommandHost& host) {
  // Fed on the main queue only.
  auto reader = std::make_shared<LineReader>([&host](const std::string& line) { handleLine(host, line); },
                                             [&host] { answerInOrder(host, kLineTooLong); });
  char buffer[kReadSize];
  for (;;) {
    ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The parent made the description non-blocking itself: wait as a
      // blocking read would.
      pollfd ready{STDIN_FILENO, POLLIN, 0};
      poll(&ready, 1, -1);
      continue;
    }
    if (count <= 0) {
      // A parent that closes the pipe, or dies, takes the guest down with it;
      // a line it left unfinished is not a command.
      host.stopNow("end of standard input");
      return;
    }
    std::string_view bytes(buffer, static_cast<size_t>(count));
    mainQueue().runAndWait([&reader, bytes] { reader->feed(bytes); });
  }
}

}  // namespace

void watchInput(CommandHost& host) {
  if (!startDetachedThread([&host] { readInput(host); }, threadStackSize(kReadSize + 65536))) {
    host.stopNow("standard input cannot be read (no thread)");
  }
}

void answerInOrder(CommandHost& host, std::string message) {
  host.machineQueue().post([&host, message = std::move(message)] {
    if (!host.reported()) printError(message);
  });
}

void handleLine(CommandHost& host, const std::string& line) {
  std::optional<Json> command = parseCommandObject(line);
  // Answered on the machine queue like a command, so that every answer comes
  // in the order of the lines it answers.
  if (!command) return answerInOrder(host, kLineNotObject);
  // Parsed here, so that a slow parse never holds up the machine queue.
  auto shared = std::make_shared<const Json>(std::move(*command));
  host.machineQueue().post([&host, shared] { dispatchCommand(host, *shared); });
}

void dispatchCommand(CommandHost& host, const Json& command) {
  if (host.reported()) return;
  switch (commandOp(command)) {
    case CommandOp::egressOpen:
      openEgress(host, command);
      break;
    case CommandOp::egressClose:
      closeEgress(host, command);
      break;
    case CommandOp::stop:
      stopCommand(host, command);
      break;
    case CommandOp::unknown:
      printError("input: unknown op");
      break;
  }
}

}  // namespace movik
