/*
 * Joins the machine's work queue to the device's thread. A request such as connectToPort stores
 * its completion in Shared under a fresh token and posts work to the inbox; the device thread
 * answers with that token through MachineQueueHooks, which takes the completion out of Shared and
 * posts it to the work queue. A guest's connect goes the other way: the hooks post it to the work
 * queue, a listener decides there, and the decision returns through the inbox. shutDown stops the
 * thread and then answers whatever is still stored.
 */
#include "platform/vsock/vsock_device.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <map>
#include <vector>
#include <mutex>

#include "base/reporting.h"
#include "platform/vsock/vsock_device_loop.h"
#include "platform/vsock/vsock_transport.h"
#include "platform/vsock/served_streams.h"
#include "platform/stream_connection.h"

namespace movik {

// What the machine queue's work shares with the device after the device
// itself may be gone.
struct VsockDevice::Shared {
  std::shared_ptr<DeviceInbox> inbox = std::make_shared<DeviceInbox>();
  // Guards the maps of listeners, connects and served clients, nextToken and ended. The inbox and
  // servedStreams are used without it.
  std::mutex lock;
  std::map<uint32_t, std::shared_ptr<SocketListener>> listeners;
  std::map<uint64_t, ConnectCompletion> connects;
  // Served clients: the completion until the guest answered, then the end.
  struct Served {
    ServeCompletion completion;
    std::function<void()> onEnd;
  };
  std::map<uint64_t, Served> served;
  // Guest streams that served listeners kept; numbered as the clients.
  ServedStreams servedStreams;
  // Starts at 1, so that connectToPort and serveClient can use 0 for a request that was not
  // stored.
  uint64_t nextToken = 1;

  // Takes the lock, which is not recursive: code that already holds it must advance nextToken
  // itself, as connectToPort does.
  uint64_t newToken() {
    std::lock_guard<std::mutex> held(lock);
    return nextToken++;
  }
  // Set once, under the lock, by shutDown. Connects and served clients are stored only while it is
  // unset, so nothing is added behind the sweep at the end of shutDown.
  bool ended = false;

  // An unknown or already answered token gives an empty function, which callers test for. The
  // completion is handed out so that it is posted after the lock is released.
  ConnectCompletion takeConnect(uint64_t token) {
    std::lock_guard<std::mutex> held(lock);
    auto found = connects.find(token);
    if (found == connects.end()) return nullptr;
    ConnectCompletion completion = std::move(found->second);
    connects.erase(found);
    return completion;
  }

  // The served client's completion, taken; its end stays until it ends
  // unless the answer is a failure.
  ServeCompletion takeServeCompletion(uint64_t token, bool failed) {
    std::lock_guard<std::mutex> held(lock);
    auto found = served.find(token);
    if (found == served.end()) return nullptr;
    ServeCompletion completion = std::move(found->second.completion);
    // A client that failed hears of it through its completion alone; its onEnd is discarded with
    // the entry.
    if (failed) served.erase(found);
    return completion;
  }

  // The entry goes with the call, so a second end for the same token finds nothing to run.
  std::function<void()> takeServedEnd(uint64_t token) {
    std::lock_guard<std::mutex> held(lock);
    auto found = served.find(token);
    if (found == served.end()) return nullptr;
    std::function<void()> onEnd = std::move(found->second.onEnd);
    served.erase(found);
    return onEnd;
  }

  // Returns a reference of its own, so a listener taken off its port meanwhile lives on until the
  // caller is done with it.
  std::shared_ptr<SocketListener> listenerFor(uint32_t port) {
    std::lock_guard<std::mutex> held(lock);
    auto found = listeners.find(port);
    return found == listeners.end() ? nullptr : found->second;
  }
};

namespace {

// The code depends on the exact text: only a description equal to kStreamTableFull gets
// kErrorTooManyConnections, and any added words would turn it into 1. The reason from the device
// thread must therefore be passed on unaltered.
PlatformError deviceError(std::string description) {
  long code = description == kStreamTableFull ? kErrorTooManyConnections : 1;
  return PlatformError{std::move(description), kPlatformErrorDomain, code};
}

// On the machine queue: the listener for the port decides on the guest's
// request, and the device answers the guest accordingly. A served
// listener's stream is carried by the device to the service it names.
void decideOnGuestRequest(const std::shared_ptr<VsockDevice::Shared>& shared, WorkQueue& queue, uint64_t stream,
                          uint32_t hostPort) {
  std::shared_ptr<SocketListener> listener = shared->listenerFor(hostPort);
  // The answer for a served listener goes through servedStreams, with no socket pair made here;
  // returning keeps a second decision from being posted for the same stream.
  if (listener && listener->isServed()) {
    shared->servedStreams.answer(*listener, stream, shared->newToken(), *shared->inbox, queue);
    return;
  }
  // deviceEnd stays empty when the port has no listener, the listener has no hooks or the socket
  // pair cannot be made, and is emptied again when the hooks decline. The decision is posted in
  // all these cases, so the guest's request does not go without one.
  std::shared_ptr<SocketListenerHooks> hooks = listener ? listener->hooks() : nullptr;
  UniqueFd deviceEnd;
  int ends[2];
  if (hooks && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
    deviceEnd.reset(ends[0]);
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    auto connection = std::make_shared<StreamConnection>(UniqueFd(ends[1]));
    if (!hooks->shouldAcceptNewConnection(connection)) {
      connection->close();
      deviceEnd.reset();
    }
  }
  // Copies of the closure share the one descriptor through this pointer, and decide moves it out
  // when the work runs.
  auto answer = std::make_shared<UniqueFd>(std::move(deviceEnd));
  shared->inbox->post([stream, answer](VsockTransport& transport, uint64_t nowNs) {
    transport.decide(stream, std::move(*answer), nowNs);
  });
}

// The device's streams as the machine queue hears of them: each event is
// posted there, and dropped once the device has gone.
class MachineQueueHooks final : public DeviceLoopHooks {
 public:
  MachineQueueHooks(const std::shared_ptr<VsockDevice::Shared>& shared, WorkQueue& queue)
      : _shared(shared), _queue(queue) {}

  void guestConnects(uint64_t stream, uint32_t hostPort) override {
    // The weak pointer is locked when the work runs, not when it is posted, because the device may
    // go away in between.
    _queue.post([weak = _shared, &queue = _queue, stream, hostPort] {
      if (std::shared_ptr<VsockDevice::Shared> alive = weak.lock()) decideOnGuestRequest(alive, queue, stream, hostPort);
    });
  }

  void connectDone(uint64_t token, UniqueFd hostEnd, std::string why) override {
    std::shared_ptr<VsockDevice::Shared> alive = _shared.lock();
    if (!alive) return;
    // Connects and served clients draw tokens from one counter, so a token belongs to at most one
    // of the two maps and asking served first cannot hide a connect. An empty why means success:
    // token 5 from serveClient then gets no error and keeps its entry for onEnd, whereas a reason
    // removes the entry.
    if (ServeCompletion serve = alive->takeServeCompletion(token, !why.empty())) {
      _queue.post([serve = std::move(serve), why = std::move(why)] {
        serve(why.empty() ? std::nullopt : std::optional<PlatformError>(deviceError(why)));
      });
      return;
    }
    ConnectCompletion completion = alive->takeConnect(token);
    if (!completion) return;
    auto end = std::make_shared<UniqueFd>(std::move(hostEnd));
    _queue.post([completion = std::move(completion), end, why = std::move(why)] {
      // Success is judged by the descriptor, not by why: without a host end there is nothing to
      // build a connection on.
      if (!*end) return completion(nullptr, deviceError(why));
      completion(std::make_shared<StreamConnection>(std::move(*end)), std::nullopt);
    });
  }

  void servedEnded(uint64_t token) override {
    std::shared_ptr<VsockDevice::Shared> alive = _shared.lock();
    // The end may concern a guest stream kept by a served listener, which servedStreams reports,
    // or a client from serveClient, whose onEnd is stored here.
    if (!alive || alive->servedStreams.tellEnded(_queue, token)) return;
    std::function<void()> onEnd = alive->takeServedEnd(token);
    if (onEnd) _queue.post(std::move(onEnd));
  }

  void serviceConnectFailed(uint64_t token, const std::string& why) override {
    if (std::shared_ptr<VsockDevice::Shared> alive = _shared.lock()) {
      alive->servedStreams.tellUnreachable(_queue, token, why);
    }
  }

 private:
  // Weak, because a loop left behind by shutDown keeps these hooks and must not keep Shared alive
  // with them.
  std::weak_ptr<VsockDevice::Shared> _shared;
  // Held by reference, so the queue must outlive the thread that calls these hooks.
  WorkQueue& _queue;
};

}  // namespace

VsockDevice::VsockDevice(WorkQueue& queue, std::shared_ptr<Shared> shared) : _queue(queue), _shared(std::move(shared)) {}

std::unique_ptr<VsockDevice> VsockDevice::make(WorkQueue& queue, UniqueFd& qemuEnd, PlatformError& error) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    error = deviceError("cannot make the socket device's channel: " + errnoText());
    return nullptr;
  }
  // Both ends are owned from here on, so the failure returns below close them.
  UniqueFd backendEnd(ends[0]);
  UniqueFd emulatorEnd(ends[1]);
  fcntl(backendEnd.get(), F_SETFL, fcntl(backendEnd.get(), F_GETFL) | O_NONBLOCK);

  auto shared = std::make_shared<Shared>();
  std::unique_ptr<VsockDevice> device(new VsockDevice(queue, shared));
  std::string why;
  device->_loop = VsockDeviceLoop::start(std::move(backendEnd), kGuestCid, shared->inbox,
                                        std::make_unique<MachineQueueHooks>(shared, queue), why);
  if (!device->_loop) {
    error = deviceError(why);
    return nullptr;
  }
  // Set only once the loop runs; after a failure the caller's descriptor is as it was.
  qemuEnd = std::move(emulatorEnd);
  return device;
}

VsockDevice::~VsockDevice() { shutDown(); }

void VsockDevice::connectToPort(uint32_t port, ConnectCompletion completion) {
  uint64_t token;
  {
    std::lock_guard<std::mutex> held(_shared->lock);
    if (!_shared->ended) {
      token = _shared->nextToken++;
      // Stored before the work is posted, since the device thread may answer before post returns.
      // The completion is copied because it is needed again below if the post fails.
      _shared->connects[token] = completion;
    } else {
      token = 0;
    }
  }
  bool posted = token != 0 && _shared->inbox->post([port, token](VsockTransport& transport, uint64_t nowNs) {
    transport.connect(port, token, nowNs);
  });
  if (!posted) {
    if (token) _shared->takeConnect(token);
    _queue.post([completion] { completion(nullptr, deviceError("the machine has ended")); });
  }
}

void VsockDevice::serveClient(uint32_t port, UniqueFd client, ServeCompletion completion,
                              std::function<void()> onEnd) {
  uint64_t token = 0;
  {
    std::lock_guard<std::mutex> held(_shared->lock);
    if (!_shared->ended) {
      token = _shared->nextToken++;
      // onEnd is moved in with no copy kept: a client whose work cannot be posted gets an error
      // through its completion, not an onEnd.
      _shared->served[token] = Shared::Served{completion, std::move(onEnd)};
    }
  }
  auto held = std::make_shared<UniqueFd>(std::move(client));
  bool posted = token != 0 && _shared->inbox->post([port, token, held](VsockTransport& transport, uint64_t nowNs) {
    transport.serve(port, std::move(*held), token, nowNs);
  });
  if (!posted) {
    if (token) _shared->takeServeCompletion(token, true);
    // Closes the client now, before its failure is posted to the queue.
    held->reset();
    _queue.post([completion] { completion(deviceError("the machine has ended")); });
  }
}

void VsockDevice::setSocketListener(std::shared_ptr<SocketListener> listener, uint32_t port) {
  std::lock_guard<std::mutex> held(_shared->lock);
  // Replaces the listener the port had, if any; a request being decided still holds the old one.
  _shared->listeners[port] = std::move(listener);
}

void VsockDevice::removeSocketListener(uint32_t port) {
  std::lock_guard<std::mutex> held(_shared->lock);
  _shared->listeners.erase(port);
}

void VsockDevice::cutOffStream(uint64_t stream) {
  _shared->inbox->post([stream](VsockTransport& transport, uint64_t nowNs) { transport.cutOff(stream, nowNs); });
}

void VsockDevice::runOnDeviceThread(std::function<void()> work) {
  if (_loop) _loop->runOnThread(std::move(work));
}

void VsockDevice::shutDown() {
  {
    // The lock is released before the stop below: the thread's last answers take it in the hooks,
    // and holding it here would block them until the time limit ran out.
    std::lock_guard<std::mutex> held(_shared->lock);
    if (_shared->ended) return;
    _shared->ended = true;
  }
  if (_loop && !_loop->stop(kDeviceStopLimit)) {
    diagnose("vsock: the socket device's thread did not stop within " + std::to_string(kDeviceStopLimit.count()) +
             " s; it is left behind");
    // Its thread may still use it: it is kept for good, where it stays
    // reachable.
    static std::vector<std::unique_ptr<VsockDeviceLoop>>* const abandoned =
        new std::vector<std::unique_ptr<VsockDeviceLoop>>;
    // The vector is allocated and not deleted, so static destruction at exit does not free a loop
    // under its running thread.
    abandoned->push_back(std::move(_loop));
  }
  // Connects the thread never took fail now, and served clients it left
  // behind are over.
  std::map<uint64_t, ConnectCompletion> left;
  std::map<uint64_t, Shared::Served> leftServed;
  {
    // Swapped out under the lock and posted without it. A late answer from a thread left behind
    // then finds no token and is dropped.
    std::lock_guard<std::mutex> held(_shared->lock);
    left.swap(_shared->connects);
    leftServed.swap(_shared->served);
  }
  for (auto& [token, completion] : left) {
    _queue.post([completion = std::move(completion)] { completion(nullptr, deviceError("the machine has ended")); });
  }
  _shared->servedStreams.tellAllEnded(_queue);
  for (auto& [token, served] : leftServed) {
    // One or the other is told: a client still waiting for its answer gets the error, and one
    // already answered gets its onEnd.
    if (served.completion) {
      _queue.post([completion = std::move(served.completion)] { completion(deviceError("the machine has ended")); });
    } else if (served.onEnd) {
      _queue.post(std::move(served.onEnd));
    }
  }
}

}  // namespace movik
