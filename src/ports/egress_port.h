// One open egress port: the guest's way out to a host service. Every guest
// connection to the port's vsock number is joined, through a framed bridge,
// to a new connection to the unix socket at the port's path.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "platform/virtual_machine.h"
#include "ports/port_wiring.h"

namespace movik {

class Bridge;

// Most live guest connections on one port.
inline constexpr size_t kMostEgressBridges = 64;

class EgressPort : public SocketListenerHooks, public std::enable_shared_from_this<EgressPort> {
 public:
  // A port with a listener whose hooks it is, on the wiring's device and
  // queue. Made shared, because each bridge's end step refers to its port
  // weakly.
  static std::shared_ptr<EgressPort> make(uint32_t port, std::string path, PortWiring wiring);

  // Machine queue: whether to take a new guest connection. It never waits
  // for the host side, which a thread of its own connects.
  bool shouldAcceptNewConnection(std::shared_ptr<Connection> connection) override;

  // Machine queue: refuses new connections, unregisters the listener and
  // aborts the live bridges, which leave the set as they end.
  void close();

  bool closed() const { return _closed; }
  void setClosed(bool closed) { _closed = closed; }
  uint32_t port() const { return _port; }
  void setPort(uint32_t port) { _port = port; }
  const std::string& path() const { return _path; }
  void setPath(std::string path) { _path = std::move(path); }
  const std::shared_ptr<SocketListener>& listener() const { return _listener; }
  void setListener(std::shared_ptr<SocketListener> listener) { _listener = std::move(listener); }
  std::set<std::shared_ptr<Bridge>>& bridges() { return _bridges; }
  void setBridges(std::set<std::shared_ptr<Bridge>> bridges) { _bridges = std::move(bridges); }

 private:
  bool _closed = false;
  uint32_t _port = 0;
  std::string _path;
  std::shared_ptr<SocketListener> _listener;
  std::set<std::shared_ptr<Bridge>> _bridges;
  PortWiring _wiring;
};

}  // namespace movik
