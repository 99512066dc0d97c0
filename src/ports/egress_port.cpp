#include "ports/egress_port.h"

#include <string>
#include <vector>

#include "base/reporting.h"

namespace movik {

namespace {

std::string portText(uint32_t port) { return "egress " + std::to_string(port); }

}  // namespace

std::shared_ptr<EgressPort> EgressPort::make(uint32_t port, std::string path, PortWiring wiring) {
  auto egress = std::make_shared<EgressPort>();
  egress->_wiring = std::move(wiring);
  egress->setPort(port);
  egress->setPath(std::move(path));
  auto listener = std::make_shared<SocketListener>();
  listener->setServedHooks(egress);
  egress->setListener(std::move(listener));
  return egress;
}

std::optional<std::string> EgressPort::shouldAcceptNewStream(uint64_t stream) {
  static LineLimit limit;
  if (closed() || _wiring.stopping()) return std::nullopt;
  if (streams().size() >= kMostEgressStreams) {
    limitedDiagnose(limit, portText(port()) + ": too many connections");
    return std::nullopt;
  }
  streams().insert(stream);
  return path();
}

void EgressPort::serviceUnreachable(uint64_t stream, const std::string& why) {
  // A guest connecting in a tight loop to a port whose service is down must
  // not flood standard error, like the refusals above. A port closed while
  // its stream still connected has nothing to say of it.
  static LineLimit limit;
  if (closed() || streams().count(stream) == 0) return;
  limitedDiagnose(limit, portText(port()) + ": cannot connect to " + path() + ": " + why);
}

void EgressPort::streamEnded(uint64_t stream) { streams().erase(stream); }

void EgressPort::close() {
  setClosed(true);
  if (_wiring.device == nullptr) return;
  _wiring.device->removeSocketListener(port());
  // A copy: the device may tell of an end at once.
  std::vector<uint64_t> live(streams().begin(), streams().end());
  for (uint64_t stream : live) _wiring.device->cutOffStream(stream);
}

}  // namespace movik
