// The socket device's test rig: the device on a machine queue of its own,
// an emulator's front-end and a guest's driver, and the few helpers the
// device's tests share.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/socket_harness.h"
#include "platform/vsock/device_diagnostics.h"
#include "platform/vsock/vsock_device.h"
#include "platform/queues.h"
#include "support/vhost_user_front_end.h"
#include "support/vsock_guest_driver.h"

namespace movik::test {

inline std::string pattern(size_t length, uint32_t seed) {
  std::string bytes(length, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < length; ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Writes all of it on a thread of its own, then maybe shuts the writing
// side down.
inline std::thread writeAllLater(int fd, std::string bytes, bool thenShutdown) {
  return std::thread([fd, bytes = std::move(bytes), thenShutdown] {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (thenShutdown) ::shutdown(fd, SHUT_WR);
  });
}

// Reads to the end; silence that lasts fails the test.
inline std::string readToEnd(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    if (!readableWithin(fd, "readToEnd")) break;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

class Acceptor final : public SocketListenerHooks {
 public:
  explicit Acceptor(bool accept) : _accept(accept) {}
  bool shouldAcceptNewConnection(std::shared_ptr<Connection> connection) override {
    std::lock_guard<std::mutex> held(lock);
    if (_accept) connections.push_back(connection);
    ++asked;
    return _accept;
  }
  std::mutex lock;
  std::vector<std::shared_ptr<Connection>> connections;
  int asked = 0;

 private:
  bool _accept;
};

struct Rig {
  // With eventIndex the emulator's side takes the event index feature; the
  // test driver still never writes its used-event mark, as a careless or
  // hostile guest might not.
  explicit Rig(VsockGuestDriver::Options options = {}, bool eventIndex = false) {
    queue.serveOnOwnThread();
    UniqueFd qemuEnd;
    PlatformError error;
    device = VsockDevice::make(queue, qemuEnd, error);
    if (!device) {
      ADD_FAILURE() << error.description;
      return;
    }
    frontEnd = std::make_unique<VhostUserFrontEnd>(std::move(qemuEnd));
    std::string why;
    started = frontEnd->start(why, eventIndex);
    if (!started) {
      ADD_FAILURE() << why;
      return;
    }
    guest = std::make_unique<VsockGuestDriver>(*frontEnd, options);
  }
  ~Rig() {
    guest.reset();
    if (device) device->shutDown();
  }

  // connectToPort, waited for.
  std::shared_ptr<Connection> connect(uint32_t port, std::optional<PlatformError>* failure = nullptr) {
    std::promise<std::pair<std::shared_ptr<Connection>, std::optional<PlatformError>>> answer;
    auto future = answer.get_future();
    queue.post([&] {
      device->connectToPort(port, [&answer](std::shared_ptr<Connection> c, std::optional<PlatformError> e) {
        answer.set_value({c, e});
      });
    });
    if (future.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
      ADD_FAILURE() << "connect did not complete";
      return nullptr;
    }
    auto [connection, error] = future.get();
    if (failure) *failure = error;
    return connection;
  }

  std::shared_ptr<Acceptor> listen(uint32_t port, bool accept) {
    auto acceptor = std::make_shared<Acceptor>(accept);
    auto listener = std::make_shared<SocketListener>();
    listener->setHooks(acceptor);
    listeners.push_back(listener);
    queue.runAndWait([&] { device->setSocketListener(listener, port); });
    return acceptor;
  }

  // The guest's side of the host's last connect to the port.
  GuestKey acceptedOn(uint32_t port) {
    GuestKey key;
    guest->waitFor([&](VsockGuestDriver& g) {
      auto keys = g.accepted(port);
      if (keys.empty()) return false;
      key = keys.back();
      return true;
    });
    return key;
  }

  WorkQueue queue{"movik-vm"};
  std::unique_ptr<VsockDevice> device;
  std::unique_ptr<VhostUserFrontEnd> frontEnd;
  std::unique_ptr<VsockGuestDriver> guest;
  std::vector<std::shared_ptr<SocketListener>> listeners;
  bool started = false;
};

// What standard error took since the capture began, once the device's
// lines handed to its writer are written.
inline std::string deviceLines(StderrCapture& errors) {
  drainDeviceDiagnostics(std::chrono::seconds(5));
  return errors.finish();
}

}  // namespace movik::test
