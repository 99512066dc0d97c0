// movik-init: the test guest's first process. It readies the system, says so
// on the console, carries out the actions a test left on the data disk, then
// serves the control port, answers the power button and reaps every child for
// as long as the guest runs.
#include <string>
#include <variant>

#include "action.h"
#include "bench_port.h"
#include "console.h"
#include "disk.h"
#include "perform.h"
#include "power_button.h"
#include "script.h"
#include "service.h"
#include "system.h"

namespace movik::agent {
namespace {

void runScript(Console& console, PowerButton& powerButton) {
  std::string error;
  std::string block = readDiskStart(kScriptBlockSize, error);
  if (!error.empty()) {
    console.line("no script: " + error);
    return;
  }
  auto lines = parseScript(block);
  if (!lines) return;
  for (const std::string& line : *lines) {
    std::string prefix = std::string(actionName(line)) + ": ";
    auto parsed = parseAction(line);
    if (auto* bad = std::get_if<ActionError>(&parsed)) {
      console.line(prefix + "error " + bad->text);
      continue;
    }
    const Action& action = std::get<Action>(parsed);
    if (action.kind == ActionKind::hang) {
      powerButton.ignore();
      return;
    }
    console.line(prefix + perform(action, console));
  }
}

[[noreturn]] void run() {
  blockSignals();
  Console console;
  console.open();
  mountFileSystems(console);
  PowerButton powerButton;
  powerButton.watch(console);
  console.line("ready");
  runScript(console, powerButton);
  startControlService(console);
  startBenchPortService(console);
  reapChildrenForever();
}

}  // namespace
}  // namespace movik::agent

int main() { movik::agent::run(); }
