// The guest's virtio socket device, served by this process as a vhost-user
// back-end for the emulator's vhost-user-vsock-device. Each stream reaches
// the program as a Connection over a unix stream socket pair, whose other
// end the device's thread serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/platform_error.h"
#include "platform/queues.h"
#include "platform/unique_fd.h"
#include "platform/virtual_machine.h"

namespace movik {

// How long shutDown waits for the device's thread.
inline constexpr std::chrono::seconds kDeviceStopLimit{3};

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
  void serveClient(uint32_t port, UniqueFd client, ServeCompletion completion, std::function<void()> onEnd) override;
  void setSocketListener(std::shared_ptr<SocketListener> listener, uint32_t port) override;
  void removeSocketListener(uint32_t port) override;
  void cutOffStream(uint64_t stream) override;

  // The machine has ended: every stream ends, connects in flight fail, and
  // the device's thread is gone when this returns; or, when the thread does
  // not end within kDeviceStopLimit, that is said on standard error and the
  // thread is left behind, so that no stop waits without bound on a thread
  // the guest can influence. Only the first call acts.
  void shutDown();

  // For tests: work the device's thread runs as its next turn.
  void runOnDeviceThread(std::function<void()> work);

  struct Shared;

 private:
  VsockDevice(WorkQueue& queue, std::shared_ptr<Shared> shared);

  WorkQueue& _queue;
  std::shared_ptr<Shared> _shared;
  std::unique_ptr<VsockDeviceLoop> _loop;
};

}  // namespace movik
