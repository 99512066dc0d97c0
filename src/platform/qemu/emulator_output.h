// The emulator's own messages (its standard error): read as they come, passed
// on as paced diagnostic lines, and the last of them kept to explain a
// failure. Nothing of it is kept beyond one line.
#pragma once

#include <memory>
#include <string>

#include "platform/queues.h"
#include "platform/unique_fd.h"

namespace movik {

class EmulatorOutput {
 public:
  EmulatorOutput(WorkQueue& queue, UniqueFd readEnd);
  ~EmulatorOutput();
  EmulatorOutput(const EmulatorOutput&) = delete;
  EmulatorOutput& operator=(const EmulatorOutput&) = delete;

  void resume();

  // Takes in what the emulator wrote so far, without waiting.
  void readAvailable();

  // The last complete or partial line it wrote, or "" when none.
  std::string lastMessage() const;

 private:
  void take(const char* bytes, size_t length);
  void endLine();

  std::unique_ptr<EventSource> _source;
  UniqueFd _readEnd;
  std::string _line;  // the line being read, cut at kLongestMessage
  std::string _last;
  bool _closed = false;
};

}  // namespace movik
