// The helper of one run, put together: it owns the machine queue, the
// machine, the stop state, the locked data disk, the run directory's paths
// and the sources that serve the ports, and wires each part to the others.
// A run made by the process lives until the process ends; a test makes its
// own, with an end that records instead of exiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/exit.h"
#include "base/run_paths.h"
#include "input/command_host.h"
#include "machine/data_disk.h"
#include "machine/machine_delegate.h"
#include "machine/stopping.h"
#include "platform/platform.h"
#include "platform/queues.h"
#include "ports/port_wiring.h"

namespace movik {

class Helper : public CommandHost {
 public:
  Helper(Platform& platform, ProcessEnd& end);
  ~Helper() override;
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Runs the start-up sequence up to the queued start of the machine: the
  // status of a failed step, or none once the start is queued, when the
  // caller hands the main thread to the main queue.
  std::optional<int> startUp(const RunOptions& options, int64_t memoryMiB, int64_t cpus, RunPaths paths);

  // Machine queue only.
  VirtualMachine* machine() { return _machine.get(); }
  Stopping& stopper() { return *_stopping; }
  const StopState& stopState() const { return _stopping->state(); }

  // The console saw the guest start over; callable from any thread.
  void guestRestarted();

  // CommandHost.
  WorkQueue& machineQueue() override { return *_queue; }
  const std::string& runDir() const override { return _paths.runDir; }
  SocketDevice* socketDevice() override;
  EgressPortTable& egressPorts() override { return _egressPorts; }
  bool stopping() const override { return _stopping->state().stopping; }
  bool reported() const override { return _stopping->state().reported; }
  void stopAfterGrace(std::chrono::milliseconds grace) override { _stopping->stopAfterGrace(grace); }
  void stopNow(std::string reason) override { _stopping->stopNow(std::move(reason)); }

 protected:
  // What needs the process itself: its signals and its standard input. A
  // test in its own process leaves them out.
  virtual void watchSignals();
  virtual void watchInput();

 private:
  void removeControlSocketFile();
  void failStart(const std::string& message, int status);
  void removeDataDiskMadeNow(const std::string& dataPath, bool created);
  void startMachine(const std::string& dataPath, int listener);
  void startCompleted(const std::string& dataPath, int listener, const std::optional<PlatformError>& error);
  PortWiring portWiring();

  Platform& _platform;
  ProcessEnd& _end;
  RunPaths _paths;
  DataDiskLock _dataDisk;
  UniqueFd _controlListener;
  std::unique_ptr<WorkQueue> _queue;
  // Published once the machine queue serves, so that a thread started
  // earlier (the console reader) sees the whole queue or none.
  std::atomic<WorkQueue*> _publishedQueue{nullptr};
  std::unique_ptr<Stopping> _stopping;
  std::unique_ptr<MachineDelegate> _delegate;
  std::unique_ptr<VirtualMachine> _machine;
  // Before the machine in the order of ending: each port serves the
  // machine's socket device.
  EgressPortTable _egressPorts;
  std::unique_ptr<EventSource> _memoryPressure;
  std::unique_ptr<EventSource> _controlClients;
  std::unique_ptr<EventSource> _terminate;
  std::unique_ptr<EventSource> _interrupt;
};

}  // namespace movik
