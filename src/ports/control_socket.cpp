#include "ports/control_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/platform_error.h"
#include "base/reporting.h"
#include "base/socket_address.h"
#include "bridge/socket_io.h"
#include "platform/queues.h"
#include "platform/unique_fd.h"

namespace movik {

namespace {

// Whether a helper listens at the address. The probe does not block: a
// listener whose backlog is full, as a busy helper's may be, makes a blocking
// connect wait until it accepts; "would block" is an answer too.
bool listenerAnswers(const sockaddr_un& address) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return false;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS;
}

// The clients that hold one of the slots, from their accept to their end.
// Machine queue only. Ends that come after the listener is gone find
// nothing to give back.
class ControlClients : public std::enable_shared_from_this<ControlClients> {
 public:
  ControlClients(int listener, PortWiring wiring) : _listener(listener), _wiring(std::move(wiring)) {}

  void acceptOne();

 private:
  void releaseSlot() { _connections -= 1; }

  // Runs the call on the clients if they are still there.
  template <typename Call>
  static auto whileThere(std::weak_ptr<ControlClients> weak, Call call) {
    return [weak = std::move(weak), call = std::move(call)](auto&&... arguments) {
      if (std::shared_ptr<ControlClients> alive = weak.lock()) call(*alive, arguments...);
    };
  }

  int _listener;
  PortWiring _wiring;
  uint64_t _connections = 0;
};

// The guest's service could not be reached for a client.
void sayNoConnection(const std::optional<PlatformError>& error) {
  std::string line = "control: vsock " + std::to_string(kControlServicePort) + ": " +
                     (error ? error->description : std::string("no connection"));
  // A guest that fills the device's streams turns every client away: one
  // line a second for those, however many come.
  static LineLimit tableFull;
  if (error && error->code == kErrorTooManyConnections) {
    limitedDiagnose(tableFull, line);
  } else {
    diagnose(line);
  }
}

void ControlClients::acceptOne() {
  UniqueFd client(::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!client) return;
  prepareSocket(client.get());
  setBlocking(client.get());
  if (_wiring.stopping() || _connections >= kMostControlConnections) return;
  if (_wiring.device == nullptr) return;
  _connections += 1;
  std::weak_ptr<ControlClients> weak = weak_from_this();
  // The device carries the bytes on its own thread, straight between the
  // guest's memory and the client's socket.
  _wiring.device->serveClient(
      kControlServicePort, std::move(client),
      [weak](std::optional<PlatformError> error) {
        if (!error) return;
        sayNoConnection(error);
        whileThere(weak, [](ControlClients& clients) { clients.releaseSlot(); })();
      },
      whileThere(weak, [](ControlClients& clients) { clients.releaseSlot(); }));
}

}  // namespace

int makeControlSocket(const std::string& path) {
  sockaddr_un address{};
  fillAddress(address, path);
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      printError(path + " exists and is not a socket");
      return -1;
    }
    if (listenerAnswers(address)) {
      printError("another helper listens on " + path);
      return -1;
    }
    // Left by a helper that died.
    ::unlink(path.c_str());
  }
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) {
    printError("control socket: " + errnoText());
    return -1;
  }
  setCloseOnExec(listener.get());
  // Only the owning user may connect. No other thread exists yet, so the
  // mask changes nothing made elsewhere.
  mode_t previous = ::umask(0177);
  int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int bindError = errno;
  ::umask(previous);
  errno = bindError;
  if (bound != 0 || ::listen(listener.get(), kControlBacklog) != 0) {
    printError("cannot listen on " + path + ": " + errnoText());
    return -1;
  }
  int flags = ::fcntl(listener.get(), F_GETFL);
  ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK);
  return listener.release();
}

std::unique_ptr<EventSource> acceptControlClients(int listener, PortWiring wiring) {
  WorkQueue& queue = *wiring.queue;
  auto clients = std::make_shared<ControlClients>(listener, std::move(wiring));
  std::unique_ptr<EventSource> source = makeReadSource(queue, listener, [clients] { clients->acceptOne(); });
  if (source) source->resume();
  return source;
}

}  // namespace movik
