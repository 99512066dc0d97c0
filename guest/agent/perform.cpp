#include "perform.h"

#include <chrono>
#include <thread>

#include "console.h"
#include "disk.h"
#include "egress_client.h"
#include "system.h"

namespace movik::agent {
namespace {

void sleepFor(uint64_t milliseconds) {
  // Beyond a year a sleep is as good as forever; the bound keeps chrono in range.
  constexpr uint64_t kLongest = 365ull * 24 * 3600 * 1000;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(milliseconds, kLongest)));
}

}  // namespace

std::string perform(const Action& action, Console& console) {
  switch (action.kind) {
    case ActionKind::ping:
      return "pong";
    case ActionKind::console:
      console.line(action.text);
      return "ok";
    case ActionKind::diskWrite:
      return writeDisk(action.offset, action.text);
    case ActionKind::diskRead:
      return readDisk(action.offset, action.length);
    case ActionKind::diskSpeed:
      return measureDiskWrite(action.length);
    case ActionKind::sleep:
      sleepFor(action.milliseconds);
      return "ok";
    case ActionKind::poweroff:
      powerOff();
    case ActionKind::panic:
      endInit();
    case ActionKind::egressConnect:
      return egressConnect(action.port);
    case ActionKind::egressSend:
      return egressSend(action.port, action.length, action.seed);
    case ActionKind::egressRecv:
      return egressReceive(action.port);
    case ActionKind::hang:
    case ActionKind::echo:
    case ActionKind::sink:
    case ActionKind::source:
    case ActionKind::egressRelay:
      break;
  }
  return "error this action needs a control connection";
}

}  // namespace movik::agent
