#include "machine/stopping.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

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
// A stop asked of the machine that has not completed this long after the
// first forced stop began is given up, as is one never asked; a stop asked
// late still gets a moment of its own.
constexpr std::chrono::seconds kStopLimit{10};
constexpr std::chrono::seconds kLeastStopWait{1};

std::optional<std::chrono::steady_clock::time_point> firstForcedStop;

void giveUp() {
  if (gReported) return;
  printError("the virtual machine cannot be stopped");
  finish(false, 1);
}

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
  if (tries >= kStopTries) return giveUp();
  forceStopLater(tries + 1);
}

// A machine may never complete its stop (an emulator stuck in the kernel,
// with its kill pending): the helper ends all the same.
void askStop() {
  auto now = std::chrono::steady_clock::now();
  auto deadline = std::max(*firstForcedStop + kStopLimit, now + kLeastStopWait);
  gQueue->after(deadline - now, giveUp);
  gMachine->stop(stopCompleted);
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
  if (!firstForcedStop) firstForcedStop = std::chrono::steady_clock::now();
  // A start the machine can call off (an emulator that never answers, killed)
  // is stopped at once; one it cannot is given up like a machine that never
  // becomes stoppable.
  if (!gStartDone) {
    if (gMachine && gMachine->canStop()) return askStop();
    return giveUpOrWait(tries);
  }
  if (!gMachine) return finish(false, 0);
  int state = gMachine->state();
  if (state == kMachineStateStopped || state == kMachineStateError) return finish(false, 0);
  if (gMachine->canStop()) return askStop();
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
  queue->post(restartSeen);
}

void restartSeen() {
  if (gReported) return;
  printError("the guest restarted (a kernel panic or a reboot); see console.log");
  gStopping = true;
  forceStop(0);
}

void stopGraceHandler() {
  if (gReported) return;
  diagnose("the guest did not power off in time: forced stop");
  forceStop(0);
}

void watchSignals() {
  // An ignored SIGCHLD, inherited from the parent, would have the system
  // reap the emulator unasked, and its exit status would be lost.
  signal(SIGCHLD, SIG_DFL);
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
