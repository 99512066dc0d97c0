// How a started helper ends: every way out meets in finish, which prints the
// one "stopped" event and ends the process.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/exit.h"
#include "platform/queues.h"
#include "platform/virtual_machine.h"

namespace movik {

// Touched on the machine queue only.
struct StopState {
  bool startDone = false;  // the machine's start has completed, with or without error
  bool stopping = false;   // a stop has begun: nothing new is let in
  bool reported = false;   // finish has run
};

class Stopping {
 public:
  // machine gives the machine, none before it is made; removeControlSocket
  // removes control.sock when this process owns it.
  Stopping(WorkQueue& queue, ProcessEnd& end, std::function<VirtualMachine*()> machine,
           std::function<void()> removeControlSocket);

  StopState& state() { return _state; }
  const StopState& state() const { return _state; }

  // Removes control.sock, prints "stopped" with clean and ends the process
  // with status; does nothing once it has acted.
  void finish(bool clean, int status);

  // Queues a forced stop for the reason ("SIGTERM", "SIGINT", "end of
  // standard input"); callable from any thread.
  void stopNow(std::string reason);

  // Stops the machine as soon as it can be stopped; tries is the number of
  // 100 ms waits for that so far.
  void forceStop(int tries);

  // A guest restart, seen by the console or told by the machine: reported,
  // then the machine is stopped.
  void restartSeen();

  // Begins a stop that the guest has grace to complete by powering off;
  // nothing when a stop has begun already.
  void stopAfterGrace(std::chrono::milliseconds grace);

  // Runs when a "stop" command's grace time is over.
  void stopGraceHandler();

 private:
  void giveUp();
  void giveUpOrWait(int tries);
  void askStop(VirtualMachine& machine);
  void stopCompleted(const std::optional<PlatformError>& error);

  WorkQueue& _queue;
  ProcessEnd& _end;
  std::function<VirtualMachine*()> _machine;
  std::function<void()> _removeControlSocket;
  StopState _state;
  std::optional<std::chrono::steady_clock::time_point> _firstForcedStop;
};

}  // namespace movik
