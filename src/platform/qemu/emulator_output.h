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

  // Takes in what the emulator wrote so far, without waiting: used once it
  // has ended, so that its last messages are seen.
  void readAvailable();

  // The last complete or partial line it wrote, or "" when none.
  std::string lastMessage() const;

 private:
  // One turn's reads; what is left waits for a later turn.
  void readTurn();
  // Reads at most that many times; true when it stopped with more to read.
  bool readSome(int reads);
  void take(const char* bytes, size_t length);
  void endLine();

  WorkQueue& _queue;
  std::unique_ptr<EventSource> _source;
  UniqueFd _readEnd;
  std::string _line;  // the line being read, cut at kLongestMessage
  std::string _last;
  bool _closed = false;
  bool _readSoon = false;  // a later turn's reads are queued
  std::shared_ptr<EmulatorOutput*> _self;  // what a later turn finds, while this lives
};

}  // namespace movik
