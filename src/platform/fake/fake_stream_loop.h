// The fake guest's streams, carried by the same transport as the real
// socket device's: the fake guest kernel (fake_guest_kernel.h) speaks the
// virtio socket packets through queues in a fake guest memory, and the
// transport serves them, all on one thread for every stream. Clients the
// host serves and streams the guest asks for alike; the test holds the
// guest program's end of each.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/fake/fake_control.h"
#include "platform/fake/fake_guest_kernel.h"
#include "platform/queues.h"
#include "platform/vsock/served_streams.h"
#include "platform/unique_fd.h"
#include "platform/virtual_machine.h"
#include "platform/vsock/vsock_device_loop.h"
#include "platform/vsock/vsock_transport.h"

namespace movik::fake {

class FakeStreamLoop final : public TransportHooks {
 public:
  // On the machine queue: the listener for the host port, if any.
  using ListenerFor = std::function<std::shared_ptr<SocketListener>(uint32_t hostPort)>;

  // Callbacks go to the machine queue; the test hears through tell.
  FakeStreamLoop(WorkQueue& machineQueue, ListenerFor listenerFor, Tell tell);
  // Stops the thread; streams still open end with it, and every stream a
  // served listener kept is told over.
  ~FakeStreamLoop() override;
  FakeStreamLoop(const FakeStreamLoop&) = delete;
  FakeStreamLoop& operator=(const FakeStreamLoop&) = delete;

  // Starts the thread; false with why when it cannot.
  bool start(std::string& why);

  // As SocketDevice::serveClient, for a port the fake guest serves: the
  // guest program's end of the stream goes to the test once the guest
  // accepts.
  void serve(uint32_t port, UniqueFd client, ServeCompletion completion, std::function<void()> onEnd);
  // A guest program connects to a served listener's host port. The
  // listener decides on the machine queue, as on the real device; the test
  // then hears of the connection, with the program's end of the stream.
  void connectFromGuest(uint32_t hostPort);
  // As SocketDevice::cutOffStream.
  void cutOff(uint64_t stream);

  // TransportHooks, on the loop's thread.
  void guestConnects(uint64_t stream, uint32_t hostPort) override;
  void connectDone(uint64_t token, UniqueFd hostEnd, std::string error) override;
  void servedEnded(uint64_t token) override;
  void serviceConnectFailed(uint64_t token, const std::string& why) override;

 private:
  // What work on the machine queue shares with the loop, which may be gone
  // by the time it runs.
  struct Shared {
    DeviceInbox inbox;
    // Guest streams that served listeners kept.
    ServedStreams streams;
    // Served clients and the guest's streams are numbered alike.
    std::atomic<uint64_t> nextToken{1};
    ListenerFor listenerFor;
    Tell tell;

    void decide(WorkQueue& machineQueue, uint64_t stream, uint32_t hostPort, UniqueFd program);
  };
  struct Served {
    ServeCompletion completion;
    std::function<void()> onEnd;
  };

  void run();
  void end();

  WorkQueue& _machineQueue;
  std::shared_ptr<Shared> _shared;
  std::thread _thread;
  UniqueFd _epoll;

  // The loop thread's own.
  std::unique_ptr<FakeGuestKernel> _kernel;
  std::unique_ptr<VsockTransport> _transport;
  std::map<uint64_t, Served> _served;
  bool _stopping = false;
  bool _ending = false;
};

}  // namespace movik::fake
