#include "bench_port.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "connection.h"
#include "console.h"
#include "io.h"

namespace movik::agent {
namespace {

// The device node of the port with that name, found through sysfs.
std::optional<std::string> findPort(const std::string& wanted) {
  DIR* ports = ::opendir("/sys/class/virtio-ports");
  if (!ports) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* entry = ::readdir(ports)) {
    std::string port = entry->d_name;
    if (port == "." || port == "..") continue;
    std::ifstream nameFile("/sys/class/virtio-ports/" + port + "/name");
    std::string name;
    if (std::getline(nameFile, name) && name == wanted) {
      found = "/dev/" + port;
      break;
    }
  }
  ::closedir(ports);
  return found;
}

void serveForever(std::string path, Console& console) {
  // Opened once: each open and close of the port is a message to the host,
  // and the port stays ours between sessions.
  Fd port(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!port.valid()) {
    console.line("bench port: cannot open " + path + ": " + errnoText());
    return;
  }
  console.line("bench port: serving " + path);
  for (;;) {
    // A session ends when the host side closes (a read then gives 0); with
    // no host connected the read gives 0 at once, so the pause keeps this
    // from spinning while nobody is there.
    Connection session(Fd(::fcntl(port.get(), F_DUPFD_CLOEXEC, 0)));
    session.serve(console);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

void startBenchPortService(Console& console) {
  auto path = findPort(kBenchPortName);
  if (!path) return;
  std::thread(serveForever, std::move(*path), std::ref(console)).detach();
}

}  // namespace movik::agent
