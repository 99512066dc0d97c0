// How a started helper ends: every way out meets in finish, which prints the
// one "stopped" event and exits.
#pragma once

#include <string>

namespace movik {

// Touched on the machine queue only.
extern bool gStartDone;
extern bool gStopping;
extern bool gReported;

// Removes control.sock, prints "stopped" with clean and exits with status;
// does nothing once it has acted.
void finish(bool clean, int status);

// Queues a forced stop for the reason ("SIGTERM", "SIGINT", "end of standard
// input"); callable from any thread once the machine queue exists.
void stopNow(std::string reason);

// Stops the machine as soon as it can be stopped; tries is the number of
// 100 ms waits for that so far. Machine queue only.
void forceStop(int tries);

// The console saw the guest start over; callable from any thread.
void guestRestarted();

// A guest restart, seen by the console or told by the machine: reported,
// then the machine is stopped. Machine queue only.
void restartSeen();

// Restores SIGCHLD's default, ignores SIGPIPE, SIGTERM and SIGINT and
// watches the last two on the main queue. Main thread, once, before the data disk is prepared.
void watchSignals();

// Runs when a "stop" command's grace time is over. Machine queue only.
void stopGraceHandler();

}  // namespace movik
