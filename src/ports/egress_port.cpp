#include "ports/egress_port.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "base/reporting.h"
#include "base/socket_address.h"
#include "bridge/bridge.h"
#include "bridge/socket_io.h"
#include "platform/detached_thread.h"
#include "platform/unique_fd.h"
#include "ports/unix_connect.h"

namespace movik {

namespace {

std::string portText(uint32_t port) { return "egress " + std::to_string(port); }

// How long a host service may leave a connection waiting in its backlog.
constexpr std::chrono::milliseconds kConnectLimit{5000};

std::string connectFailure() {
  if (errno == EAGAIN) return "the service did not accept in time";
  return errnoText();
}

// Joins the bridge to a new connection to the host service. Blocking, so it
// runs on a thread of its own: a service slow to accept stalls nothing else.
// The connect is bounded, since an abort cannot wake it; an aborted bridge
// has already let go of its guest connection and its ring.
void connectHostSide(std::string path, std::shared_ptr<Bridge> bridge, uint32_t port) {
  // A guest connecting in a tight loop to a port whose service is down must
  // not flood standard error, like the two refusals of the listener.
  static LineLimit limit;
  std::string failure;
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) {
    failure = errnoText();
  } else {
    prepareSocket(socket.get());
    if (!connectUnixSocket(socket.get(), path, kConnectLimit)) failure = connectFailure();
  }
  if (failure.empty()) {
    bridge->startWithHostSocket(socket.release());
    return;
  }
  socket.reset();
  if (!bridge->isAborted()) limitedDiagnose(limit, portText(port) + ": cannot connect to " + path + ": " + failure);
  bridge->closeBoth();
}

// The connect thread holds a path and a socket address; sanitizer builds
// get the room they need from threadStackSize.
constexpr size_t kConnectThreadStack = 64 * 1024;

}  // namespace

std::shared_ptr<EgressPort> EgressPort::make(uint32_t port, std::string path, PortWiring wiring) {
  auto egress = std::make_shared<EgressPort>();
  egress->_wiring = std::move(wiring);
  egress->setPort(port);
  egress->setPath(std::move(path));
  auto listener = std::make_shared<SocketListener>();
  listener->setHooks(egress);
  egress->setListener(std::move(listener));
  return egress;
}

bool EgressPort::shouldAcceptNewConnection(std::shared_ptr<Connection> connection) {
  static LineLimit limit;
  static LineLimit noMemory;
  if (closed() || _wiring.stopping()) return false;
  if (bridges().size() >= kMostEgressBridges) {
    limitedDiagnose(limit, portText(port()) + ": too many connections");
    return false;
  }
  std::shared_ptr<Bridge> bridge = Bridge::initWithConnection(std::move(connection));
  if (!bridge) {
    limitedDiagnose(noMemory, portText(port()) + ": no memory for a connection");
    return false;
  }
  // Weak: a bridge that ends after its port was dropped finds no port.
  std::weak_ptr<EgressPort> weakPort = weak_from_this();
  WorkQueue& queue = *_wiring.queue;
  bridge->setOnEnd([&queue, weakPort](const std::shared_ptr<Bridge>& ended) {
    queue.post([weakPort, ended] {
      if (auto egress = weakPort.lock()) egress->bridges().erase(ended);
    });
  });
  bridges().insert(bridge);
  auto connect = [path = path(), bridge, port = port()]() mutable {
    connectHostSide(std::move(path), std::move(bridge), port);
  };
  if (!startDetachedThread(std::move(connect), threadStackSize(kConnectThreadStack))) {
    // Out of threads is out of memory for this connection too; the bridge
    // closes the guest end and leaves the set through its end step.
    limitedDiagnose(noMemory, portText(port()) + ": no memory for a connection");
    bridge->closeBoth();
  }
  return true;
}

void EgressPort::close() {
  setClosed(true);
  if (_wiring.device != nullptr) _wiring.device->removeSocketListener(port());
  // A copy: the set may not change under the loop, though only this queue
  // changes it.
  std::vector<std::shared_ptr<Bridge>> live(bridges().begin(), bridges().end());
  for (const auto& bridge : live) bridge->abort();
}

}  // namespace movik
