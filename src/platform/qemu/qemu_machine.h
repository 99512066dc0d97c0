// The guest machine as a QEMU child process, driven over its monitor. Every
// completion and delegate call comes on the machine queue, after the
// emulator has been reaped when it is about its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/qemu/absent_socket_device.h"
#include "platform/qemu/child_process.h"
#include "platform/qemu/host_tsc.h"
#include "platform/qemu/qemu_arguments.h"
#include "platform/vsock/vsock_device.h"
#include "platform/queues.h"
#include "platform/virtual_machine.h"

namespace movik {

// The emulator's descriptors, by number: what the arguments name.
inline constexpr int kChildStderrFd = 2;
inline constexpr int kChildQmpFd = 3;
inline constexpr int kChildConsoleFd = 4;
inline constexpr int kChildKernelFd = 5;
inline constexpr int kChildFirstDiskFd = 6;  // each disk takes one, or two if read-write

// A start that has not reached a running guest by then fails.
inline constexpr std::chrono::seconds kStartLimit{30};

struct QemuHost {
  std::string emulator;
  Accelerator accelerator = Accelerator::tcg;
  // The host's counter rate under emulation, measured while the start
  // prepares; none under KVM, which tells the guest itself.
  std::shared_ptr<TscMeasurement> tsc;
  // Started in its containment; only tests of the machine's own logic,
  // whose stand-in emulators write to the test's files, leave it out.
  bool contained = true;
};

class QemuMachine final : public VirtualMachine {
 public:
  QemuMachine(std::shared_ptr<const MachineConfiguration> configuration, WorkQueue& queue, QemuHost host);
  ~QemuMachine() override;

  void setDelegate(VirtualMachineDelegate* delegate) override { _delegate = delegate; }
  void start(MachineCompletion completion) override;
  // Also during a start, while the emulator lives: killed before its guest
  // runs, it ends the start too, whose completion (an error) follows the
  // stop's.
  void stop(MachineCompletion completion) override;
  int state() const override { return _state; }
  bool canStop() const override;
  std::vector<SocketDevice*> socketDevices() override;
  void adoptDiskLock(int fd) override { _lockedDisk.reset(fd); }

 private:
  struct Emulator;

  bool launch(PlatformError& error);
  void greeted();
  void statusAfterStart(const nlohmann::json& reply);
  void onEvent(const nlohmann::json& event);
  void failStart(const std::string& reason);
  void startLimitPassed(uint64_t run);
  void ended();

  std::shared_ptr<const MachineConfiguration> _configuration;
  WorkQueue& _queue;
  QemuHost _host;
  // The emulator's process, made and contained with the machine; its plan
  // lives as long as the launch.
  ChildPlan _plan;
  StartedChild _started;
  std::unique_ptr<ChildLaunch> _launch;
  VirtualMachineDelegate* _delegate = nullptr;
  int _state = kMachineStateStopped;
  bool _startAsked = false;
  MachineCompletion _startCompletion;
  MachineCompletion _stopCompletion;
  std::unique_ptr<Emulator> _emulator;
  uint64_t _run = 0;  // tells a timer of this start from a stale one
  // The read-write disk's locked file, given to the emulator as it is. Kept
  // as long as the emulator may live (the helper's life): a stop given up
  // leaves an emulator that may still write. Let go of only when the start
  // fails, after the emulator is gone.
  UniqueFd _lockedDisk;
  // The guest's socket device, served from the machine's making on (so that
  // listeners set before the start are kept); the absent one only when the
  // device could not be made, which the start then reports.
  std::unique_ptr<VsockDevice> _socketDevice;
  UniqueFd _vhostUserEnd;  // the emulator's end, until the emulator has it
  std::optional<PlatformError> _socketDeviceError;
  std::optional<AbsentSocketDevice> _absentSocketDevice;
};

}  // namespace movik
