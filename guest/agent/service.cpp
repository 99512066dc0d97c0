#include "service.h"

#include <sys/socket.h>
#include <linux/vm_sockets.h>

#include <string>
#include <thread>

#include "connection.h"
#include "console.h"
#include "io.h"

namespace movik::agent {
namespace {

void acceptForever(Fd listener, Console& console) {
  for (;;) {
    int client = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      console.line("control service: accept failed: " + errnoText());
      // A persistent failure (no memory, no descriptors) must not spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::thread([socket = Fd(client), &console]() mutable {
      Connection connection(std::move(socket));
      connection.serve(console);
    }).detach();
  }
}

}  // namespace

void startControlService(Console& console) {
  Fd listener(::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) {
    console.line("no control service: " + errnoText());
    return;
  }
  sockaddr_vm address{};
  address.svm_family = AF_VSOCK;
  address.svm_cid = VMADDR_CID_ANY;
  address.svm_port = kControlPort;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 64) != 0) {
    console.line("no control service: " + errnoText());
    return;
  }
  std::thread(acceptForever, std::move(listener), std::ref(console)).detach();
}

}  // namespace movik::agent
