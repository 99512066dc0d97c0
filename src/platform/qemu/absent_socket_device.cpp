#include "platform/qemu/absent_socket_device.h"

namespace movik {

void AbsentSocketDevice::connectToPort(uint32_t port, ConnectCompletion completion) {
  PlatformError error{"the guest has no socket device (port " + std::to_string(port) + ")", kPlatformErrorDomain, 1};
  _queue.post([completion = std::move(completion), error] { completion(nullptr, error); });
}

void AbsentSocketDevice::setSocketListener(std::shared_ptr<SocketListener> listener, uint32_t port) {
  _listeners[port] = std::move(listener);
}

void AbsentSocketDevice::removeSocketListener(uint32_t port) { _listeners.erase(port); }

}  // namespace movik
