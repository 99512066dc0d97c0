#include "app/helper.h"

#include <signal.h>
#include <unistd.h>

#include "base/reporting.h"
#include "input/command_lines.h"
#include "machine/configuration.h"
#include "machine/memory_pressure.h"
#include "ports/control_socket.h"
#include "ports/egress_port.h"

namespace movik {

Helper::Helper(Platform& platform, ProcessEnd& end) : _platform(platform), _end(end) {}

Helper::~Helper() {
  // Only a test's run ends this way: what the queue holds goes with the
  // queue, on it, before the queue itself.
  if (_queue) {
    _queue->runAndWait([this] {
      _controlClients.reset();
      _memoryPressure.reset();
      for (auto& [number, port] : _egressPorts) port->close();
      _egressPorts.clear();
      _machine.reset();
    });
    _queue.reset();
  }
}

SocketDevice* Helper::socketDevice() {
  if (!_machine) return nullptr;
  std::vector<SocketDevice*> devices = _machine->socketDevices();
  return devices.empty() ? nullptr : devices.front();
}

PortWiring Helper::portWiring() { return PortWiring{_queue.get(), socketDevice(), [this] { return stopping(); }}; }

void Helper::guestRestarted() {
  // The guest writes to its console only once the machine runs, so the queue
  // is there by then; a restart seen without it has no machine to stop.
  WorkQueue* queue = _publishedQueue.load(std::memory_order_acquire);
  if (queue == nullptr) return;
  queue->post([this] { _stopping->restartSeen(); });
}

void Helper::removeControlSocketFile() {
  if (_paths.controlPath) unlink(_paths.controlPath->c_str());
}

// Ends a start that cannot go on: no "stopped" event.
void Helper::failStart(const std::string& message, int status) {
  removeControlSocketFile();
  printError(message);
  _end.exit(status);
}

// A run refused before its start leaves no 8 GiB file of its own making.
void Helper::removeDataDiskMadeNow(const std::string& dataPath, bool created) {
  if (created && _dataDisk.dataLock && dataDiskUnchanged(dataPath, _dataDisk)) unlink(dataPath.c_str());
}

void Helper::watchSignals() {
  // An ignored SIGCHLD, inherited from the parent, would have the system
  // reap the emulator unasked, and its exit status would be lost.
  signal(SIGCHLD, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  _terminate = makeSignalSource(mainQueue(), SIGTERM, [this] { stopNow("SIGTERM"); });
  _interrupt = makeSignalSource(mainQueue(), SIGINT, [this] { stopNow("SIGINT"); });
  if (_terminate) _terminate->resume();
  if (_interrupt) _interrupt->resume();
}

void Helper::watchInput() { movik::watchInput(*this); }

std::optional<int> Helper::startUp(const RunOptions& options, int64_t memoryMiB, int64_t cpus, RunPaths paths) {
  _paths = std::move(paths);
  watchSignals();
  const std::string dataPath = options.at("--data");
  bool created = false;
  if (std::optional<std::string> message = ensureDataDisk(dataPath, &created)) {
    _paths.controlPath.reset();
    printError(*message);
    return 1;
  }
  if (int status = lockDataDisk(dataPath, _dataDisk)) {
    _paths.controlPath.reset();
    return status;
  }
  _controlListener.reset(makeControlSocket(_paths.controlPath.value_or("")));
  if (!_controlListener) {
    // Whatever is at the path may be another helper's: nothing removes it.
    _paths.controlPath.reset();
    removeDataDiskMadeNow(dataPath, created);
    return 64;
  }

  std::string message;
  ConfigurationInputs inputs{_platform, _paths.consolePath, [this] { guestRestarted(); }};
  std::shared_ptr<MachineConfiguration> configuration = makeConfiguration(inputs, options, memoryMiB, cpus, message);
  if (!configuration) {
    removeControlSocketFile();
    removeDataDiskMadeNow(dataPath, created);
    printError(message);
    return 1;
  }

  _queue = std::make_unique<WorkQueue>("movik-vm");
  _stopping = std::make_unique<Stopping>(*_queue, _end, [this] { return _machine.get(); },
                                         [this] { removeControlSocketFile(); });
  _delegate = std::make_unique<MachineDelegate>(*_stopping);
  _queue->serveOnOwnThread();
  _publishedQueue.store(_queue.get(), std::memory_order_release);
  _queue->runAndWait([&] {
    _machine = _platform.makeMachine(configuration, *_queue);
    if (_machine) _machine->setDelegate(_delegate.get());
  });
  watchInput();
  int listener = _controlListener.get();
  _queue->post([this, dataPath, listener] { startMachine(dataPath, listener); });
  return std::nullopt;
}

void Helper::startMachine(const std::string& dataPath, int listener) {
  if (!dataDiskUnchanged(dataPath, _dataDisk)) {
    return failStart("the data file " + dataPath + " changed before the boot", 1);
  }
  if (!_machine) return failStart("boot: this platform made no virtual machine", 1);
  // The lock passes to the machine right before the start: from here on the
  // file is the platform's.
  _machine->adoptDiskLock(_dataDisk.dataLock.release());
  _machine->start([this, dataPath, listener](std::optional<PlatformError> error) {
    startCompleted(dataPath, listener, error);
  });
}

void Helper::startCompleted(const std::string& dataPath, int listener, const std::optional<PlatformError>& error) {
  _stopping->state().startDone = true;
  if (error) {
    if (dataDiskLockedByOther(dataPath)) return failStart(dataInUse(dataPath), 64);
    return failStart("boot: " + describe(*error), 1);
  }
  if (!dataDiskUnchanged(dataPath, _dataDisk)) {
    return failStart("the data file " + dataPath + " changed during the boot", 1);
  }
  printEvent("booted", Json{{"egress", 2}});
  _memoryPressure = watchMemoryPressure(_platform, *_queue);
  _controlClients = acceptControlClients(listener, portWiring());
}

}  // namespace movik
