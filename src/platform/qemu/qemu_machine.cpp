#include "platform/qemu/qemu_machine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/reporting.h"
#include "platform/qemu/child_process.h"
#include "platform/qemu/emulator_containment.h"
#include "platform/qemu/emulator_output.h"
#include "platform/qemu/image_file.h"
#include "platform/qemu/kernel_image.h"
#include "platform/qemu/qmp_client.h"
#include "platform/qemu/sealed_copy.h"

namespace movik {
namespace {

PlatformError machineError(std::string description) {
  return PlatformError{std::move(description), kPlatformErrorDomain, 1};
}

std::string systemText() { return std::strerror(errno); }

// The emulator leads a process group of its own: whatever it started goes
// with it. Only while the emulator is not yet reaped is the group surely its.
void killGroup(pid_t emulator) { kill(-emulator, SIGKILL); }

// How the process ended, in words.
std::string endText(int status) {
  if (WIFEXITED(status)) return "the emulator exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return "the emulator was killed by signal " + std::to_string(WTERMSIG(status)) +
           (name ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "the emulator ended";
}

// The files the emulator inherits open, and what the helper must give it.
struct ChildFiles {
  UniqueFd null;
  UniqueFd stderrWrite;
  UniqueFd qmpChildEnd;
  UniqueFd kernel;
  UniqueFd initrd;  // none when the run has no initial ramdisk
  // Per disk, a read-only descriptor and, unless the disk is read-only, a
  // read-write one.
  std::vector<std::pair<UniqueFd, UniqueFd>> disks;
};

bool openKernel(const std::string& path, UniqueFd& kernel, PlatformError& error) {
  std::string problem;
  UniqueFd file = openImageFile(path, O_RDONLY, problem);
  if (!file) {
    error = machineError("cannot open the kernel " + path + ": " + problem);
    return false;
  }
  // The emulator opens the kernel again by a path of its descriptor, as its
  // own user: it gets a sealed copy, which it may read whoever owns the
  // file, and which nothing changes after the check below.
  kernel = sealedCopy(file.get(), "kernel", problem);
  if (!kernel) {
    error = machineError("the kernel " + path + " " + problem);
    return false;
  }
  if (std::optional<std::string> problem = bootImageProblem(kernel.get())) {
    error = machineError("the kernel " + path + " " + *problem);
    return false;
  }
  return true;
}

// The emulator opens the ramdisk again by a path of its descriptor, as the
// kernel: a sealed copy of exactly what was checked.
bool openInitialRamdisk(const std::string& path, UniqueFd& initrd, PlatformError& error) {
  std::string problem;
  UniqueFd file = openImageFile(path, O_RDONLY, problem);
  if (file) initrd = sealedCopy(file.get(), "initrd", problem);
  if (!initrd) {
    error = machineError("cannot open the initial ramdisk " + path + ": " + problem);
    return false;
  }
  return true;
}

// The same open file again, read-only: the emulator reads a disk through
// one and writes through the other.
bool openReadOnlyToo(const std::string& path, const UniqueFd& file, UniqueFd& readOnly, PlatformError& error) {
  readOnly.reset(open(("/proc/self/fd/" + std::to_string(file.get())).c_str(), O_RDONLY | O_CLOEXEC));
  if (!readOnly) error = machineError("cannot pass on the disk image " + path + ": " + systemText());
  return readOnly.valid();
}

// A read-write disk that the program did not hand over locked is locked here,
// for as long as the emulator holds it open: the
// lock belongs to the open file, which the emulator inherits, so it ends
// with the emulator (also when the helper is killed).
bool openDisk(const DiskImageAttachment& disk, UniqueFd& fd, PlatformError& error) {
  const std::string& path = disk.path();
  std::string problem;
  fd = openImageFile(path, disk.readOnly() ? O_RDONLY : O_RDWR, problem);
  if (!fd) {
    error = machineError("cannot open the disk image " + path + ": " + problem);
    return false;
  }
  if (!disk.readOnly() && flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    error = machineError(errno == EWOULDBLOCK ? "the disk image " + path + " is in use by another process"
                                              : "cannot lock the disk image " + path + ": " + systemText());
    fd.reset();
    return false;
  }
  return true;
}

}  // namespace

struct QemuMachine::Emulator {
  pid_t pid = -1;
  bool reaped = false;  // from then on the pid may be another process's
  UniqueFd pidFd;
  std::unique_ptr<EventSource> exitWatch;
  std::unique_ptr<QmpClient> monitor;
  std::unique_ptr<EmulatorOutput> output;
  std::optional<std::string> startFailure;  // why the start was given up
  bool guestPoweredOff = false;
  bool guestRestarted = false;
  std::string shutdownReason;

  ~Emulator() {
    if (exitWatch) exitWatch->cancel();
  }
};

QemuMachine::QemuMachine(std::shared_ptr<const MachineConfiguration> configuration, WorkQueue& queue, QemuHost host)
    : _configuration(std::move(configuration)), _queue(queue), _host(std::move(host)) {
  // The emulator's process is made and contained from here on, while the
  // run is still put together and the start opens its files and completes
  // the counter's measurement: only its exec waits for them. A machine that
  // is never started calls it off.
  if (_host.contained) _plan.containment = emulatorContainment(_host.emulator, _host.accelerator, _configuration->cpuCount);
  _launch = std::make_unique<ChildLaunch>(_plan, _started);
  if (_configuration->socketDevices.empty()) return;
  PlatformError error;
  _socketDevice = VsockDevice::make(queue, _vhostUserEnd, error);
  if (!_socketDevice) {
    _socketDeviceError = error;
    _absentSocketDevice.emplace(queue);
  }
}

QemuMachine::~QemuMachine() {
  // Only a machine whose emulator has ended is let go of in the program; a
  // test's machine takes its emulator with it.
  if (_emulator && _emulator->pid > 0) {
    killGroup(_emulator->pid);
    while (waitpid(_emulator->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

std::vector<SocketDevice*> QemuMachine::socketDevices() {
  if (_socketDevice) return {_socketDevice.get()};
  if (_absentSocketDevice) return {&*_absentSocketDevice};
  return {};
}

void QemuMachine::start(MachineCompletion completion) {
  if (_startAsked) {
    _queue.post([completion] { completion(machineError("the virtual machine was started before")); });
    return;
  }
  _startAsked = true;
  _state = kMachineStateStarting;
  if (_host.accelerator == Accelerator::tcg) {
    diagnose("this host has no hardware virtualization (/dev/kvm with kvm_intel or kvm_amd): "
             "the guest runs under software emulation, many times slower");
  }
  PlatformError error;
  if (!launch(error)) {
    // Everything opened for the emulator, the disk locks too, is closed by
    // now.
    _lockedDisk.reset();
    _state = kMachineStateError;
    _queue.post([completion, error] { completion(error); });
    return;
  }
  _startCompletion = std::move(completion);
  uint64_t run = ++_run;
  _queue.after(kStartLimit, [this, run] { startLimitPassed(run); });
}

bool QemuMachine::launch(PlatformError& error) {
  const MachineConfiguration& configuration = *_configuration;
  // The launch made with the machine; any failure before its end calls it
  // off.
  std::unique_ptr<ChildLaunch> launch = std::move(_launch);
  StartedChild& started = _started;
  ChildFiles files;
  files.null.reset(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!files.null) {
    error = machineError("cannot open /dev/null: " + systemText());
    return false;
  }
  if (!openKernel(configuration.bootLoader->kernelPath, files.kernel, error)) return false;
  const std::optional<std::string>& initrd = configuration.bootLoader->initialRamdiskPath;
  if (initrd && !openInitialRamdisk(*initrd, files.initrd, error)) return false;
  for (const VirtioBlockDevice& device : configuration.storageDevices) {
    files.disks.emplace_back();
    auto& [readOnly, readWrite] = files.disks.back();
    const std::string& path = device.attachment->path();
    if (device.attachment->readOnly()) {
      if (!openDisk(*device.attachment, readOnly, error)) return false;
      continue;
    }
    if (_lockedDisk) {
      // The very file the program locked and checked, not the path again.
      readWrite.reset(fcntl(_lockedDisk.get(), F_DUPFD_CLOEXEC, 0));
      if (!readWrite) {
        error = machineError("cannot pass on the disk image " + path + ": " + systemText());
        return false;
      }
    } else if (!openDisk(*device.attachment, readWrite, error)) {
      return false;
    }
    if (!openReadOnlyToo(path, readWrite, readOnly, error)) return false;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    error = machineError("cannot make the monitor's socket: " + systemText());
    return false;
  }
  UniqueFd qmpOwnEnd(pair[0]);
  files.qmpChildEnd.reset(pair[1]);
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
    error = machineError("cannot make a pipe for the emulator's messages: " + systemText());
    return false;
  }
  UniqueFd stderrRead(pipeEnds[0]);
  files.stderrWrite.reset(pipeEnds[1]);

  QemuMachineLayout layout;
  layout.emulator = _host.emulator;
  layout.accelerator = _host.accelerator;
  layout.cpuCount = configuration.cpuCount;
  layout.memoryMiB = configuration.memorySize >> 20;
  layout.kernelFd = kChildKernelFd;
  layout.commandLine = configuration.bootLoader->commandLine;
  layout.qmpFd = kChildQmpFd;
  layout.entropy = !configuration.entropyDevices.empty();

  std::vector<int> descriptors = {files.null.get(), files.null.get(), files.stderrWrite.get(), files.qmpChildEnd.get()};
  const std::shared_ptr<UniqueFd>* console =
      configuration.serialPorts.empty() ? nullptr : &configuration.serialPorts.front().writeHandle;
  descriptors.push_back(console && *console && **console ? (*console)->get() : files.null.get());
  if (console && *console && **console) layout.consoleFd = kChildConsoleFd;
  descriptors.push_back(files.kernel.get());
  for (const auto& [readOnly, readWrite] : files.disks) {
    QemuDisk disk;
    disk.readFd = static_cast<int>(descriptors.size());
    descriptors.push_back(readOnly.get());
    if (readWrite) {
      disk.writeFd = static_cast<int>(descriptors.size());
      descriptors.push_back(readWrite.get());
    }
    layout.disks.push_back(disk);
  }
  if (files.initrd) {
    layout.initrdFd = static_cast<int>(descriptors.size());
    descriptors.push_back(files.initrd.get());
  }
  if (_socketDeviceError) {
    error = *_socketDeviceError;
    return false;
  }
  if (_socketDevice) {
    layout.vhostUserFd = static_cast<int>(descriptors.size());
    descriptors.push_back(_vhostUserEnd.get());
  }
  layout.tscKhz = _host.tsc ? _host.tsc->khz() : std::nullopt;
  bool launched = launch->finish(qemuArguments(layout), std::move(descriptors), error);
  // Only the emulator holds its end: when it ends, the device sees it.
  _vhostUserEnd.reset();
  if (!launched) return false;
  for (const std::string& missing : started.missingLayers) diagnose(missing);

  auto emulator = std::make_unique<Emulator>();
  emulator->pid = started.pid;
  emulator->pidFd = std::move(started.pidFd);
  emulator->output = std::make_unique<EmulatorOutput>(_queue, std::move(stderrRead));
  emulator->monitor = std::make_unique<QmpClient>(
      _queue, std::move(qmpOwnEnd), [this] { greeted(); }, [this](const nlohmann::json& event) { onEvent(event); });
  emulator->exitWatch = makeReadSource(_queue, emulator->pidFd.get(), [this] { ended(); });
  _emulator = std::move(emulator);
  _emulator->output->resume();
  _emulator->monitor->resume();
  _emulator->exitWatch->resume();
  // The helper's copies of the emulator's files close here; the disk locks
  // stay with the emulator's.
  return true;
}

// The three commands of the start go out at once and are answered in
// order: one round trip through the monitor, not three. A step that fails
// fails the start, and the later replies find it failed.
void QemuMachine::greeted() {
  if (_state != kMachineStateStarting || _emulator->startFailure) return;
  _emulator->monitor->execute("qmp_capabilities", [this](const nlohmann::json& reply) {
    if (_state != kMachineStateStarting || _emulator->startFailure) return;
    if (reply.contains("error")) return failStart("the emulator's monitor: " + qmpErrorText(reply));
  });
  _emulator->monitor->execute("cont", [this](const nlohmann::json& reply) {
    if (_state != kMachineStateStarting || _emulator->startFailure) return;
    if (reply.contains("error")) return failStart("the emulator did not start the guest: " + qmpErrorText(reply));
  });
  _emulator->monitor->execute("query-status", [this](const nlohmann::json& status) { statusAfterStart(status); });
}

namespace {

std::string statusIn(const nlohmann::json& reply) {
  const nlohmann::json* answer = objectMember(reply, "return");
  return answer ? textMember(*answer, "status").value_or("") : "";
}

}  // namespace

void QemuMachine::statusAfterStart(const nlohmann::json& reply) {
  if (_state != kMachineStateStarting || _emulator->startFailure) return;
  std::string status = statusIn(reply);
  if (status != "running") return failStart("the guest does not run (status \"" + status + "\")");
  _state = kMachineStateRunning;
  MachineCompletion completion = std::move(_startCompletion);
  _startCompletion = nullptr;
  completion(std::nullopt);
}

void QemuMachine::onEvent(const nlohmann::json& event) {
  if (textMember(event, "event") != "SHUTDOWN") return;
  const nlohmann::json* data = objectMember(event, "data");
  std::optional<std::string> reason = data ? textMember(*data, "reason") : std::nullopt;
  std::optional<bool> byGuest = data ? flagMember(*data, "guest") : std::nullopt;
  if (!reason || !byGuest) return diagnoseMonitor("a shutdown event without its reason");
  _emulator->shutdownReason = *reason;
  // Only the guest's own power-off counts as one: a host signal or a
  // monitor command to the emulator does not. With no reboot allowed, a
  // guest's reset (a reboot, a triple fault) and a panic the guest reports
  // end the emulator too.
  _emulator->guestPoweredOff = *byGuest && *reason == "guest-shutdown";
  _emulator->guestRestarted = *byGuest && (*reason == "guest-reset" || *reason == "guest-panic");
}

// The emulator goes; the start completes with the reason once it is reaped.
void QemuMachine::failStart(const std::string& reason) {
  if (!_emulator || _emulator->startFailure) return;
  _emulator->startFailure = reason;
  if (!_emulator->reaped) killGroup(_emulator->pid);
}

void QemuMachine::startLimitPassed(uint64_t run) {
  if (run != _run || _state != kMachineStateStarting) return;
  failStart("the emulator did not start the guest within " + std::to_string(kStartLimit.count()) + " s");
}

bool QemuMachine::canStop() const {
  // An emulator that never greets its monitor would hold a stop until the
  // start's limit: it can be killed at once all the same.
  return _emulator && (_state == kMachineStateRunning || _state == kMachineStateStarting);
}

void QemuMachine::stop(MachineCompletion completion) {
  if (!canStop()) {
    _queue.post([completion] { completion(machineError("the virtual machine is not running")); });
    return;
  }
  _state = kMachineStateStopping;
  _stopCompletion = std::move(completion);
  // Pulling the plug: what the guest wrote and flushed is already in the
  // files; nothing it has not flushed was promised.
  killGroup(_emulator->pid);
}

void QemuMachine::ended() {
  if (!_emulator) return;
  // Ended, not yet reaped: the group is still the emulator's, and nothing it
  // started may outlive it (holding the guest's files open).
  killGroup(_emulator->pid);
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(_emulator->pid, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == 0) return;  // not yet
  // Without its status (reaped elsewhere) nothing says the end was clean.
  std::optional<std::string> unknownStatus;
  if (reaped < 0) unknownStatus = "the emulator ended with an exit status that cannot be known (" + systemText() + ")";
  _emulator->reaped = true;

  // Its last events and messages were written before it ended.
  _emulator->monitor->readAvailable();
  _emulator->output->readAvailable();
  std::unique_ptr<Emulator> gone = std::move(_emulator);
  gone->exitWatch->cancel();
  // The guest is gone: so are its streams.
  if (_socketDevice) _socketDevice->shutDown();
  std::string message = gone->output->lastMessage();
  std::string how = unknownStatus.value_or(endText(status));
  if (gone->shutdownReason == "host-signal" || gone->shutdownReason == "host-qmp-quit") {
    how = "the emulator shut down (" + gone->shutdownReason + ")";
  }

  if (_state == kMachineStateStarting) {
    _state = kMachineStateError;
    // No guest ran: the disk is free for whoever takes it next.
    _lockedDisk.reset();
    std::string reason = gone->startFailure.value_or(message.empty() ? how : message);
    if (!gone->startFailure && gone->guestRestarted) reason = "the guest restarted (a kernel panic or a reboot) during the boot; see console.log";
    MachineCompletion completion = std::move(_startCompletion);
    _startCompletion = nullptr;
    return completion(machineError(reason));
  }
  if (_state == kMachineStateStopping) {
    _state = kMachineStateStopped;
    MachineCompletion completion = std::move(_stopCompletion);
    _stopCompletion = nullptr;
    MachineCompletion start = std::move(_startCompletion);
    _startCompletion = nullptr;
    if (!start) return completion(std::nullopt);
    // Stopped before its guest ran: the disk is free, and the stop, which
    // was asked, is told first.
    _lockedDisk.reset();
    completion(std::nullopt);
    return start(machineError(gone->startFailure.value_or("the virtual machine was stopped before its guest ran")));
  }
  if (gone->guestRestarted) {
    _state = kMachineStateStopped;
    if (_delegate) _delegate->guestDidRestart(*this);
    return;
  }
  if (gone->guestPoweredOff && !unknownStatus && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    _state = kMachineStateStopped;
    if (_delegate) _delegate->guestDidStopVirtualMachine(*this);
    return;
  }
  _state = kMachineStateError;
  if (_delegate) _delegate->didStopWithError(*this, machineError(message.empty() ? how : how + ": " + message));
}

}  // namespace movik
