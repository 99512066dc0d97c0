#include "input/egress_commands.h"

#include <sys/un.h>

#include <string>

#include "base/file_paths.h"
#include "base/socket_address.h"
#include "ports/egress_port.h"

namespace movik {

void openEgress(CommandHost& host, const Json& command) {
  int64_t port = 0;
  if (!integerIn(memberOf(command, "port"), kFirstEgressPort, kLastEgressPort, port)) {
    printError("egress.open: port must be an integer from 6000 to 6999");
    return;
  }
  const Json* socket = memberOf(command, "socket");
  if (!validSocketName(socket)) {
    printError("egress.open: socket must be a plain file name of 1 to 64 bytes");
    return;
  }
  std::string path = joinPath(host.runDir(), socket->get_ref<const std::string&>());
  sockaddr_un address{};
  if (!fillAddress(address, path)) {
    printError("egress.open: the socket path is too long for a unix socket");
    return;
  }
  if (host.stopping()) {
    printError("egress.open: the virtual machine stops");
    return;
  }
  if (host.egressPorts().count(port) != 0) {
    printError("egress.open: port " + std::to_string(port) + " is already open");
    return;
  }
  SocketDevice* device = host.socketDevice();
  if (device == nullptr) {
    printError("egress.open: the virtual machine has no socket device");
    return;
  }
  auto egress = EgressPort::make(static_cast<uint32_t>(port), path,
                                 PortWiring{&host.machineQueue(), device, [&host] { return host.stopping(); }});
  host.egressPorts()[port] = egress;
  device->setSocketListener(egress->listener(), static_cast<uint32_t>(port));
  printEvent("egress.ready", Json{{"port", port}});
}

void closeEgress(CommandHost& host, const Json& command) {
  EgressPortTable& ports = host.egressPorts();
  int64_t port = 0;
  auto found = ports.end();
  if (integerIn(memberOf(command, "port"), kFirstEgressPort, kLastEgressPort, port)) found = ports.find(port);
  if (found == ports.end()) {
    printError("egress.close: port is not open");
    return;
  }
  found->second->close();
  ports.erase(found);
}

void stopCommand(CommandHost& host, const Json& command) {
  int64_t graceMs = 0;
  if (!integerIn(memberOf(command, "graceMs"), 0, kLongestGraceMs, graceMs)) {
    printError("stop: graceMs must be an integer from 0 to 60000");
    return;
  }
  host.stopAfterGrace(std::chrono::milliseconds(graceMs));
}

}  // namespace movik
