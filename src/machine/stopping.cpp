#include "machine/stopping.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "base/exit.h"
#include "base/reporting.h"
#include "base/run_paths.h"
#include "machine/startup.h"
#include "platform/queues.h"

namespace movik {

bool gStartDone = false;
bool gStopping = false;
bool gReported = false;

namespace {

constexpr std::chrono::milliseconds kStopPoll{100};
constexpr int kStopTries = 100;

void forceStopLater(int tries) {
  gQueue->after(kStopPoll, [tries] { forceStop(tries); });
}

void stopCompleted(const std::optional<PlatformError>& error) {
  if (gReported) return;
  if (error) {
    printError("stop: " + error->description);
    return finish(false, 1);
  }
  finish(false, 0);
}

void giveUpOrWait(int tries) {
  if (tries >= kStopTries) {
    printError("the virtual machine cannot be stopped");
    return finish(false, 1);
  }
  forceStopLater(tries + 1);
}

}  // namespace

void finish(bool clean, int status) {
  if (gReported) return;
  gReported = true;
  if (gControlPath) unlink(gControlPath->c_str());
  // Standard output stays locked until the process is gone: nothing may
  // follow "stopped".
  printLastLine(Json{{"event", "stopped"}, {"clean", clean}});
  exitProcess(status);
}

void forceStop(int tries) {
  if (gReported) return;
  // A start that never completes (an emulator that never answers) is given
  // up like a machine that never becomes stoppable.
  if (!gStartDone) return giveUpOrWait(tries);
  if (!gMachine) return finish(false, 0);
  int state = gMachine->state();
  if (state == kMachineStateStopped || state == kMachineStateError) return finish(false, 0);
  if (gMachine->canStop()) {
    gMachine->stop(stopCompleted);
    return;
  }
  giveUpOrWait(tries);
}

void stopNow(std::string reason) {
  gQueue->post([reason = std::move(reason)] {
    if (gReported) return;
    diagnose(reason + ": forced stop");
    gStopping = true;
    forceStop(0);
  });
}

void guestRestarted() {
  // The guest writes to its console only once the machine runs, so the queue
  // is there by then; a restart seen without it has no machine to stop.
  WorkQueue* queue = machineQueueFromAnyThread();
  if (!queue) return;
  queue->post([] {
    if (gReported) return;
    printError("the guest restarted (a kernel panic or a reboot); see console.log");
    gStopping = true;
    forceStop(0);
  });
}

void stopGraceHandler() {
  if (gReported) return;
  diagnose("the guest did not power off in time: forced stop");
  forceStop(0);
}

void watchSignals() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  // Kept for the life of the process.
  static EventSource* term = makeSignalSource(mainQueue(), SIGTERM, [] { stopNow("SIGTERM"); }).release();
  static EventSource* interrupt = makeSignalSource(mainQueue(), SIGINT, [] { stopNow("SIGINT"); }).release();
  if (term != nullptr) term->resume();
  if (interrupt != nullptr) interrupt->resume();
}

}  // namespace movik
