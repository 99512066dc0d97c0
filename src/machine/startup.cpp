#include "machine/startup.h"

#include <unistd.h>

#include <atomic>

#include "base/exit.h"
#include "base/reporting.h"
#include "input/command_lines.h"
#include "machine/configuration.h"
#include "machine/data_disk.h"
#include "machine/machine_delegate.h"
#include "machine/memory_pressure.h"
#include "machine/stopping.h"
#include "platform/platform.h"
#include "ports/control_socket.h"

namespace movik {

WorkQueue* gQueue = nullptr;

namespace {

// Published once the machine queue serves, so that threads started earlier
// see the whole queue, not a pointer to one still being made.
std::atomic<WorkQueue*> publishedQueue{nullptr};

}  // namespace

WorkQueue* machineQueueFromAnyThread() { return publishedQueue.load(std::memory_order_acquire); }
std::unique_ptr<VirtualMachine> gMachine;

SocketDevice* socketDevice() {
  if (!gMachine) return nullptr;
  std::vector<SocketDevice*> devices = gMachine->socketDevices();
  return devices.empty() ? nullptr : devices.front();
}

namespace {

void removeControlSocketFile() {
  if (gControlPath) unlink(gControlPath->c_str());
}

// Ends a start that cannot go on: no "stopped" event.
[[noreturn]] void failStart(const std::string& message, int status) {
  removeControlSocketFile();
  printError(message);
  exitProcess(status);
}

void startCompleted(const std::string& dataPath, int listener, const std::optional<PlatformError>& error) {
  gStartDone = true;
  if (error) {
    if (dataDiskLockedByOther(dataPath)) failStart(dataInUse(dataPath), 64);
    failStart("boot: " + describe(*error), 1);
  }
  if (!dataDiskUnchanged(dataPath)) failStart("the data file " + dataPath + " changed during the boot", 1);
  printEvent("booted", Json{{"egress", 2}});
  watchMemoryPressure();
  acceptControlClients(listener);
}

void startMachine(const std::string& dataPath, int listener) {
  if (!dataDiskUnchanged(dataPath)) failStart("the data file " + dataPath + " changed before the boot", 1);
  if (!gMachine) failStart("boot: this platform made no virtual machine", 1);
  // The lock passes to the machine right before the start: from here on the
  // file is the platform's.
  gMachine->adoptDiskLock(gDataLock);
  gDataLock = -1;
  gMachine->start([dataPath, listener](std::optional<PlatformError> error) {
    startCompleted(dataPath, listener, error);
  });
}

}  // namespace

// A run refused before its start leaves no 8 GiB file of its own making.
void removeDataDiskMadeNow(const std::string& dataPath, bool created) {
  if (created && gDataLock >= 0 && dataDiskUnchanged(dataPath)) unlink(dataPath.c_str());
}

int startUp(const RunOptions& options, int64_t memoryMiB, int64_t cpus) {
  watchSignals();
  const std::string dataPath = options.at("--data");
  bool created = false;
  if (std::optional<std::string> message = ensureDataDisk(dataPath, &created)) {
    gControlPath.reset();
    printError(*message);
    return 1;
  }
  if (int status = lockDataDisk(dataPath)) {
    gControlPath.reset();
    return status;
  }
  int listener = makeControlSocket();
  if (listener < 0) {
    // Whatever is at the path may be another helper's: nothing removes it.
    gControlPath.reset();
    removeDataDiskMadeNow(dataPath, created);
    return 64;
  }

  std::string message;
  std::shared_ptr<MachineConfiguration> configuration = makeConfiguration(options, memoryMiB, cpus, message);
  if (!configuration) {
    removeControlSocketFile();
    removeDataDiskMadeNow(dataPath, created);
    printError(message);
    return 1;
  }

  gQueue = new WorkQueue("movik-vm");  // lives as long as the process
  gQueue->serveOnOwnThread();
  publishedQueue.store(gQueue, std::memory_order_release);
  // The process-wide collections of the ports start empty.
  static MachineDelegate* delegate = new MachineDelegate();
  gQueue->runAndWait([&] {
    gMachine = platform().makeMachine(configuration, *gQueue);
    if (gMachine) gMachine->setDelegate(delegate);
  });
  watchInput();
  gQueue->post([dataPath, listener] { startMachine(dataPath, listener); });
  mainQueue().serveForever();
}

}  // namespace movik
