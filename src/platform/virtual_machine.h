// The virtualization platform's machine, its configuration and its virtio
// socket device. Every completion and delegate call arrives on the queue the
// machine was made with.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/connection.h"
#include "base/platform_error.h"
#include "platform/unique_fd.h"

namespace movik {

// A disk image file given to the platform; what it holds is the backend's.
class DiskImageAttachment {
 public:
  virtual ~DiskImageAttachment() = default;
  virtual const std::string& path() const = 0;
  virtual bool readOnly() const = 0;
};

inline constexpr int kDiskImageCachingModeAutomatic = 0;
inline constexpr int kDiskImageSynchronizationModeFull = 1;

struct LinuxBootLoader {
  std::string kernelPath;
  std::string commandLine;
  std::optional<std::string> initialRamdiskPath;
};

struct VirtioBlockDevice {
  std::shared_ptr<DiskImageAttachment> attachment;
};

// A console port with no reading side; the guest's output is written to the
// handle, which closes its descriptor when the last holder lets go.
struct VirtioConsolePort {
  std::shared_ptr<UniqueFd> writeHandle;
};

struct VirtioSocketDeviceConfiguration {};
struct VirtioEntropyDeviceConfiguration {};

struct MachineConfiguration {
  std::optional<LinuxBootLoader> bootLoader;
  uint64_t cpuCount = 0;
  uint64_t memorySize = 0;  // bytes
  std::vector<VirtioBlockDevice> storageDevices;
  std::vector<VirtioSocketDeviceConfiguration> socketDevices;
  std::vector<VirtioEntropyDeviceConfiguration> entropyDevices;
  std::vector<VirtioConsolePort> serialPorts;
};

// Decides on each new guest connection to a host port: true keeps it, false
// refuses it.
class SocketListenerHooks {
 public:
  virtual ~SocketListenerHooks() = default;
  virtual bool shouldAcceptNewConnection(std::shared_ptr<Connection> connection) = 0;
};

// Decides on each new guest stream to a host port whose streams the device
// carries itself: their bytes go, in the egress frame format, between the
// guest's memory and a new connection to a host service, with no socket
// pair and no thread of the program's between them. Called on the machine
// queue.
class ServedStreamHooks {
 public:
  virtual ~ServedStreamHooks() = default;
  // The path of the unix socket to join the new stream to, or none to
  // refuse it. The number names the stream in the calls below and in
  // SocketDevice::cutOffStream.
  virtual std::optional<std::string> shouldAcceptNewStream(uint64_t stream) = 0;
  // The service could not be connected; streamEnded follows.
  virtual void serviceUnreachable(uint64_t stream, const std::string& why) = 0;
  // A kept stream is over, whichever way; the number means nothing after.
  virtual void streamEnded(uint64_t stream) = 0;
};

// A listener registered for one host port; its hooks are held weakly. With
// served hooks, the device carries the port's streams itself; otherwise
// each kept stream reaches the program as a Connection.
class SocketListener {
 public:
  void setHooks(std::weak_ptr<SocketListenerHooks> hooks) { _hooks = std::move(hooks); }
  std::shared_ptr<SocketListenerHooks> hooks() const { return _hooks.lock(); }
  void setServedHooks(std::weak_ptr<ServedStreamHooks> hooks) {
    _served = std::move(hooks);
    _isServed = true;
  }
  bool isServed() const { return _isServed; }
  std::weak_ptr<ServedStreamHooks> servedHooks() const { return _served; }

 private:
  std::weak_ptr<SocketListenerHooks> _hooks;
  std::weak_ptr<ServedStreamHooks> _served;
  bool _isServed = false;
};

using ConnectCompletion = std::function<void(std::shared_ptr<Connection>, std::optional<PlatformError>)>;
using ServeCompletion = std::function<void(std::optional<PlatformError>)>;

class SocketDevice {
 public:
  virtual ~SocketDevice() = default;
  // Asks the guest for a connection to its port; the completion runs once.
  virtual void connectToPort(uint32_t port, ConnectCompletion completion) = 0;
  // Joins the client's socket to a new connection to the guest's port, the
  // device carrying the bytes between them itself. The completion runs
  // once, on the machine queue, when the guest answered (an error: the
  // client's socket is closed), and after a success onEnd runs once, on the
  // machine queue, when the connection is over and the client's socket
  // closed.
  virtual void serveClient(uint32_t port, UniqueFd client, ServeCompletion completion,
                           std::function<void()> onEnd) = 0;
  // Guest connections to the host port reach the listener until removed.
  virtual void setSocketListener(std::shared_ptr<SocketListener> listener, uint32_t port) = 0;
  virtual void removeSocketListener(uint32_t port) = 0;
  // Ends a stream a served listener kept (its port is closing): what waits
  // either way is dropped, the service's connection is closed and the guest
  // told that both ways are over. The listener's streamEnded follows, unless
  // the stream had ended already.
  virtual void cutOffStream(uint64_t stream) = 0;
};

class VirtualMachine;

class VirtualMachineDelegate {
 public:
  virtual ~VirtualMachineDelegate() = default;
  virtual void guestDidStopVirtualMachine(VirtualMachine& machine) = 0;
  virtual void didStopWithError(VirtualMachine& machine, const PlatformError& error) = 0;
  // The guest reset or panicked and the machine stopped there, as platforms
  // that see it do (Platform::reportsGuestRestarts).
  virtual void guestDidRestart(VirtualMachine& machine) = 0;
};

inline constexpr int kMachineStateStopped = 0;
inline constexpr int kMachineStateRunning = 1;
inline constexpr int kMachineStatePaused = 2;
inline constexpr int kMachineStateError = 3;
inline constexpr int kMachineStateStarting = 4;
inline constexpr int kMachineStateStopping = 7;

using MachineCompletion = std::function<void(std::optional<PlatformError>)>;

class VirtualMachine {
 public:
  virtual ~VirtualMachine() = default;
  virtual void setDelegate(VirtualMachineDelegate* delegate) = 0;
  virtual void start(MachineCompletion completion) = 0;
  virtual void stop(MachineCompletion completion) = 0;
  virtual int state() const = 0;
  virtual bool canStop() const = 0;
  virtual std::vector<SocketDevice*> socketDevices() = 0;
  // Takes over, right before the start, the open file of the read-write disk
  // that holds the program's lock on it. By default the lock ends here (the
  // platform guards the disk its own way); a machine that runs the guest in
  // another process gives it this very file, so that nothing can come
  // between the lock and the file the guest uses, and keeps it.
  virtual void adoptDiskLock(int fd) { close(fd); }
};

}  // namespace movik
