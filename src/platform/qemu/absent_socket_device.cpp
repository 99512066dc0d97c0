#include "platform/qemu/absent_socket_device.h"

namespace movik {

namespace {

PlatformError noDevice(uint32_t port) {
  return PlatformError{"the guest has no socket device (port " + std::to_string(port) + ")", kPlatformErrorDomain, 1};
}

}  // namespace

void AbsentSocketDevice::connectToPort(uint32_t port, ConnectCompletion completion) {
  _queue.post([completion = std::move(completion), error = noDevice(port)] { completion(nullptr, error); });
}

void AbsentSocketDevice::serveClient(uint32_t port, UniqueFd client, ServeCompletion completion,
                                     std::function<void()> onEnd) {
  (void)onEnd;
  client.reset();
  _queue.post([completion = std::move(completion), error = noDevice(port)] { completion(error); });
}

void AbsentSocketDevice::setSocketListener(std::shared_ptr<SocketListener> listener, uint32_t port) {
  _listeners[port] = std::move(listener);
}

void AbsentSocketDevice::removeSocketListener(uint32_t port) { _listeners.erase(port); }

}  // namespace movik
