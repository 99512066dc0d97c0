#include "machine/stopping.h"

#include <algorithm>

#include "base/reporting.h"

namespace movik {

namespace {

constexpr std::chrono::milliseconds kStopPoll{100};
constexpr int kStopTries = 100;
// A stop asked of the machine that has not completed this long after the
// first forced stop began is given up, as is one never asked; a stop asked
// late still gets a moment of its own.
constexpr std::chrono::seconds kStopLimit{10};
constexpr std::chrono::seconds kLeastStopWait{1};

}  // namespace

Stopping::Stopping(WorkQueue& queue, ProcessEnd& end, std::function<VirtualMachine*()> machine,
                   std::function<void()> removeControlSocket)
    : _queue(queue), _end(end), _machine(std::move(machine)), _removeControlSocket(std::move(removeControlSocket)) {}

void Stopping::finish(bool clean, int status) {
  if (_state.reported) return;
  _state.reported = true;
  _removeControlSocket();
  // Standard output stays locked until the process is gone: nothing may
  // follow "stopped".
  _end.lastLine(Json{{"event", "stopped"}, {"clean", clean}});
  _end.exit(status);
}

void Stopping::giveUp() {
  if (_state.reported) return;
  printError("the virtual machine cannot be stopped");
  finish(false, 1);
}

void Stopping::giveUpOrWait(int tries) {
  if (tries >= kStopTries) return giveUp();
  _queue.after(kStopPoll, [this, tries] { forceStop(tries + 1); });
}

void Stopping::stopCompleted(const std::optional<PlatformError>& error) {
  if (_state.reported) return;
  if (error) {
    printError("stop: " + error->description);
    return finish(false, 1);
  }
  finish(false, 0);
}

// A machine may never complete its stop (an emulator stuck in the kernel,
// with its kill pending): the helper ends all the same.
void Stopping::askStop(VirtualMachine& machine) {
  auto now = std::chrono::steady_clock::now();
  auto deadline = std::max(*_firstForcedStop + kStopLimit, now + kLeastStopWait);
  _queue.after(deadline - now, [this] { giveUp(); });
  machine.stop([this](std::optional<PlatformError> error) { stopCompleted(error); });
}

void Stopping::forceStop(int tries) {
  if (_state.reported) return;
  if (!_firstForcedStop) _firstForcedStop = std::chrono::steady_clock::now();
  VirtualMachine* machine = _machine();
  // A start the machine can call off (an emulator that never answers, killed)
  // is stopped at once; one it cannot is given up like a machine that never
  // becomes stoppable.
  if (!_state.startDone) {
    if (machine != nullptr && machine->canStop()) return askStop(*machine);
    return giveUpOrWait(tries);
  }
  if (machine == nullptr) return finish(false, 0);
  int state = machine->state();
  if (state == kMachineStateStopped || state == kMachineStateError) return finish(false, 0);
  if (machine->canStop()) return askStop(*machine);
  giveUpOrWait(tries);
}

void Stopping::stopNow(std::string reason) {
  _queue.post([this, reason = std::move(reason)] {
    if (_state.reported) return;
    diagnose(reason + ": forced stop");
    _state.stopping = true;
    forceStop(0);
  });
}

void Stopping::restartSeen() {
  if (_state.reported) return;
  printError("the guest restarted (a kernel panic or a reboot); see console.log");
  _state.stopping = true;
  forceStop(0);
}

void Stopping::stopAfterGrace(std::chrono::milliseconds grace) {
  if (_state.stopping) return;
  _state.stopping = true;
  _queue.after(grace, [this] { stopGraceHandler(); });
}

void Stopping::stopGraceHandler() {
  if (_state.reported) return;
  diagnose("the guest did not power off in time: forced stop");
  forceStop(0);
}

}  // namespace movik
