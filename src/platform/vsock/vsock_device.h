// The guest's virtio socket device, served by this process as a vhost-user
// back-end for the emulator's vhost-user-vsock-device. Each stream reaches
// the program as a Connection over a unix stream socket pair, whose other
// end the device's thread serves.
#pragma once

#include <cstdint>
#include <memory>

#include "base/platform_error.h"
#include "platform/queues.h"
#include "platform/unique_fd.h"
#include "platform/virtual_machine.h"

namespace movik {

// The guest's CID, which the device gives the guest in its configuration.
inline constexpr uint64_t kVsockGuestCid = 3;

class VsockDeviceLoop;

class VsockDevice final : public SocketDevice {
 public:
  // Makes the vhost-user socket pair and serves the device's end at once on
  // the device's thread; qemuEnd gets the end the emulator inherits (as
  // -chardev socket,id=...,fd=N). Completions and listener decisions run on
  // queue. None, with the reason in error, when a resource is lacking.
  static std::unique_ptr<VsockDevice> make(WorkQueue& queue, UniqueFd& qemuEnd, PlatformError& error);
  ~VsockDevice() override;

  void connectToPort(uint32_t port, ConnectCompletion completion) override;
  void setSocketListener(std::shared_ptr<SocketListener> listener, uint32_t port) override;
  void removeSocketListener(uint32_t port) override;

  // The machine has ended: every stream ends, connects in flight fail, and
  // the device's thread is gone when this returns. Only the first call acts.
  void shutDown();

  struct Shared;

 private:
  VsockDevice(WorkQueue& queue, std::shared_ptr<Shared> shared);

  WorkQueue& _queue;
  std::shared_ptr<Shared> _shared;
  std::unique_ptr<VsockDeviceLoop> _loop;
};

}  // namespace movik
