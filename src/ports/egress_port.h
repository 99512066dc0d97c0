// One open egress port: the guest's way out to a host service. Every guest
// stream to the port's vsock number is joined by the socket device itself,
// in the egress frame format, to a new connection to the unix socket at the
// port's path; the port decides which streams to keep and counts them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/virtual_machine.h"
#include "ports/port_wiring.h"

namespace movik {

// Most live guest streams on one port.
inline constexpr size_t kMostEgressStreams = 64;

class EgressPort : public ServedStreamHooks, public std::enable_shared_from_this<EgressPort> {
 public:
  // A port with a served listener whose hooks it is, on the wiring's device
  // and queue. Made shared, because the device holds it weakly: a stream
  // that ends after its port was dropped finds no port.
  static std::shared_ptr<EgressPort> make(uint32_t port, std::string path, PortWiring wiring);

  // Machine queue: whether to keep a new guest stream, and where to join
  // it. It never waits for the host side, which the device connects.
  std::optional<std::string> shouldAcceptNewStream(uint64_t stream) override;
  void serviceUnreachable(uint64_t stream, const std::string& why) override;
  void streamEnded(uint64_t stream) override;

  // Machine queue: refuses new streams, unregisters the listener and cuts
  // off the live streams, which leave the set as they end.
  void close();

  bool closed() const { return _closed; }
  void setClosed(bool closed) { _closed = closed; }
  uint32_t port() const { return _port; }
  void setPort(uint32_t port) { _port = port; }
  const std::string& path() const { return _path; }
  void setPath(std::string path) { _path = std::move(path); }
  const std::shared_ptr<SocketListener>& listener() const { return _listener; }
  void setListener(std::shared_ptr<SocketListener> listener) { _listener = std::move(listener); }
  // The numbers of the live streams, from acceptance until their end.
  std::set<uint64_t>& streams() { return _streams; }
  void setStreams(std::set<uint64_t> streams) { _streams = std::move(streams); }

 private:
  bool _closed = false;
  uint32_t _port = 0;
  std::string _path;
  std::shared_ptr<SocketListener> _listener;
  std::set<uint64_t> _streams;
  PortWiring _wiring;
};

}  // namespace movik
