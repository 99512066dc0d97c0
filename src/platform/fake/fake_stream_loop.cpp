#include "platform/fake/fake_stream_loop.h"

#include <pthread.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/platform_error.h"
#include "base/reporting.h"
#include "platform/vsock/stream_host_end.h"

namespace movik::fake {

namespace {

constexpr uint64_t kWakeTag = 1;

PlatformError loopError(const std::string& description) {
  long code = description == kStreamTableFull ? kErrorTooManyConnections : 1;
  return PlatformError{description, kPlatformErrorDomain, code};
}

Json refusedConnection(uint32_t hostPort, bool listener) {
  return Json{{"event", "connection"}, {"port", hostPort}, {"listener", listener}, {"accepted", false}};
}

}  // namespace

FakeStreamLoop::FakeStreamLoop(WorkQueue& machineQueue, ListenerFor listenerFor, Tell tell)
    : _machineQueue(machineQueue), _shared(std::make_shared<Shared>()) {
  _shared->listenerFor = std::move(listenerFor);
  _shared->tell = std::move(tell);
}

FakeStreamLoop::~FakeStreamLoop() {
  if (!_thread.joinable()) return;
  // Refused once the thread has ended on its own.
  _shared->inbox.post([this](VsockTransport&, uint64_t) { _stopping = true; });
  _thread.join();
}

bool FakeStreamLoop::start(std::string& why) {
  _epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!_epoll || _shared->inbox.wakeFd() < 0) {
    why = "cannot make the fake guest's stream loop: " + errnoText();
    return false;
  }
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeTag;
  ::epoll_ctl(_epoll.get(), EPOLL_CTL_ADD, _shared->inbox.wakeFd(), &wake);
  _kernel = std::make_unique<FakeGuestKernel>(_epoll.get(), _shared->tell);
  if (!_kernel->attach(why)) return false;
  _transport = std::make_unique<VsockTransport>(_epoll.get(), *this);
  _transport->useQueues(&_kernel->receiveQueue(), -1, &_kernel->transmitQueue(), -1);
  _thread = std::thread([this] { run(); });
  return true;
}

void FakeStreamLoop::serve(uint32_t port, UniqueFd client, ServeCompletion completion, std::function<void()> onEnd) {
  auto held = std::make_shared<UniqueFd>(std::move(client));
  uint64_t token = _shared->nextToken++;
  bool posted = _shared->inbox.post(
      [this, port, held, token, completion, onEnd = std::move(onEnd)](VsockTransport& transport, uint64_t nowNs) {
        _served[token] = Served{completion, onEnd};
        transport.serve(port, std::move(*held), token, nowNs);
      });
  if (!posted) _machineQueue.post([completion] { completion(loopError("the machine has ended")); });
}

void FakeStreamLoop::connectFromGuest(uint32_t hostPort) {
  bool posted = _shared->inbox.post([this, hostPort](VsockTransport&, uint64_t) { _kernel->connect(hostPort); });
  if (!posted) _shared->tell(refusedConnection(hostPort, true), UniqueFd());
}

void FakeStreamLoop::cutOff(uint64_t stream) {
  _shared->inbox.post([stream](VsockTransport& transport, uint64_t nowNs) { transport.cutOff(stream, nowNs); });
}

void FakeStreamLoop::run() {
  pthread_setname_np(pthread_self(), "movik-fakevsock");
  epoll_event events[64];
  bool busy = false;
  while (!_stopping) {
    uint64_t now = monotonicNs();
    int timeout = -1;
    if (busy) {
      timeout = 0;
    } else if (std::optional<uint64_t> due = _transport->nextDeadline()) {
      timeout = *due <= now ? 0 : static_cast<int>(std::min<uint64_t>((*due - now) / 1'000'000 + 1, 60'000));
    }
    int count = ::epoll_wait(_epoll.get(), events, 64, timeout);
    if (count < 0 && errno != EINTR) break;
    now = monotonicNs();
    for (int i = 0; i < std::max(count, 0); ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag & kStreamTag) {
        _transport->streamReady(tag, events[i].events, now);
      } else if (tag == kWakeTag) {
        for (DeviceInbox::Work& work : _shared->inbox.takeAll()) work(*_transport, now);
      } else if (tag & kProgramTag) {
        _kernel->programReady(tag, events[i].events);
      }
    }
    _kernel->beginTurn();
    busy = false;
    for (int round = 0; round < 8 && _transport->takeTransmitted(now); ++round) busy = true;
    _kernel->sendOwed();
    _transport->expire(now);
    _kernel->offerReceive();
    _transport->flush(now);
    _kernel->takeReceived();
    _kernel->sendOwed();
    busy = busy || _kernel->busy() || _transport->transmitResumable();
    _kernel->watchAll();
  }
  end();
}

void FakeStreamLoop::end() {
  // Decisions still to come find the loop gone and end their streams
  // themselves; those it took end with the others here.
  _shared->inbox.close();
  _ending = true;
  _transport->endAll("the machine has ended", true, monotonicNs());
  _transport.reset();
  _kernel.reset();
  // What served clients would tell the machine has no one left to hear it;
  // the listeners that kept guest streams count them, and hear that every
  // one is over.
  _shared->streams.tellAllEnded(_machineQueue);
}

// On the machine queue, as the real device decides: the served listener
// names the service, and the stream is kept under a new number until it
// ends.
void FakeStreamLoop::Shared::decide(WorkQueue& machineQueue, uint64_t stream, uint32_t hostPort, UniqueFd program) {
  std::shared_ptr<SocketListener> listener = listenerFor(hostPort);
  bool served = listener && listener->isServed();
  bool live = served && !listener->servedHooks().expired();
  bool kept = false;
  if (served) {
    kept = streams.answer(*listener, stream, nextToken++, inbox, machineQueue);
  } else {
    inbox.post([stream](VsockTransport& transport, uint64_t nowNs) { transport.decide(stream, UniqueFd(), nowNs); });
  }
  tell(Json{{"event", "connection"}, {"port", hostPort}, {"listener", live}, {"accepted", kept}}, std::move(program));
}

// --- the transport's hooks ---

void FakeStreamLoop::guestConnects(uint64_t stream, uint32_t hostPort) {
  std::optional<uint32_t> guestPort = _transport->guestPortOf(stream);
  UniqueFd program = guestPort ? _kernel->takeProgramEnd(*guestPort, hostPort) : UniqueFd();
  if (!program) {
    // Not a request of the fake guest's own.
    _transport->decide(stream, UniqueFd(), monotonicNs());
    return;
  }
  auto held = std::make_shared<UniqueFd>(std::move(program));
  _machineQueue.post([weak = std::weak_ptr<Shared>(_shared), &queue = _machineQueue, stream, hostPort, held] {
    if (std::shared_ptr<Shared> shared = weak.lock()) shared->decide(queue, stream, hostPort, std::move(*held));
  });
}

void FakeStreamLoop::connectDone(uint64_t token, UniqueFd hostEnd, std::string error) {
  (void)hostEnd;
  auto found = _served.find(token);
  if (found == _served.end() || _ending) return;
  ServeCompletion completion = std::move(found->second.completion);
  if (!error.empty()) _served.erase(found);
  _machineQueue.post([completion = std::move(completion), error = std::move(error)] {
    completion(error.empty() ? std::nullopt : std::optional<PlatformError>(loopError(error)));
  });
}

void FakeStreamLoop::servedEnded(uint64_t token) {
  if (_shared->streams.tellEnded(_machineQueue, token)) return;
  auto found = _served.find(token);
  if (found == _served.end() || _ending) return;
  std::function<void()> onEnd = std::move(found->second.onEnd);
  _served.erase(found);
  _machineQueue.post(std::move(onEnd));
}

void FakeStreamLoop::serviceConnectFailed(uint64_t token, const std::string& why) {
  _shared->streams.tellUnreachable(_machineQueue, token, why);
}

}  // namespace movik::fake
