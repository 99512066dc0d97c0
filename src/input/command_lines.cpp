#include "input/command_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "input/command_parsing.h"
#include "input/egress_commands.h"
#include "input/line_reader.h"
#include "machine/startup.h"
#include "machine/stopping.h"
#include "platform/queues.h"

namespace movik {

namespace {

constexpr size_t kReadSize = 16384;

void readInput(EventSource& source, LineReader& reader) {
  char buffer[kReadSize];
  ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (count <= 0) {
    // A parent that closes the pipe, or dies, takes the guest down with it; a
    // line it left unfinished is not a command.
    source.cancel();
    stopNow("end of standard input");
    return;
  }
  reader.feed(std::string_view(buffer, static_cast<size_t>(count)));
}

}  // namespace

void watchInput() {
  static LineReader reader([](const std::string& line) { handleLine(line); },
                           [] { printError("input: a line is longer than 64 KiB"); });
  int flags = fcntl(STDIN_FILENO, F_GETFL);
  if (flags != -1) fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
  static std::unique_ptr<EventSource> source;
  source = makeReadSource(mainQueue(), STDIN_FILENO, [] { readInput(*source, reader); });
  if (source) source->resume();
}

void handleLine(const std::string& line) {
  std::optional<Json> command = parseCommandObject(line);
  if (!command) {
    printError("input: a line is not a JSON object");
    return;
  }
  // Parsed here, so that a slow parse never holds up the machine queue.
  auto shared = std::make_shared<const Json>(std::move(*command));
  gQueue->post([shared] { dispatchCommand(*shared); });
}

void dispatchCommand(const Json& command) {
  if (gReported) return;
  switch (commandOp(command)) {
    case CommandOp::egressOpen:
      openEgress(command);
      break;
    case CommandOp::egressClose:
      closeEgress(command);
      break;
    case CommandOp::stop:
      stopCommand(command);
      break;
    case CommandOp::unknown:
      printError("input: unknown op");
      break;
  }
}

}  // namespace movik
