/*
 * Runs the socket device on a thread of its own around one epoll descriptor, which gathers the
 * inbox's wake-ups, the emulator's socket, the queue kicks and the streams' host ends, told apart
 * by tag. Once the thread runs, the transport and the server are its alone, and other threads
 * reach them by posting work to the inbox. A turn waits, handles the events, takes the guest's
 * packets, expires time limits and flushes. A stop is itself posted work: the thread ends the
 * streams, drains them for a bounded time, releases what it holds and then signals that it has
 * ended.
 */
#include "platform/vsock/vsock_device_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cerrno>

#include "base/reporting.h"
#include "platform/vsock/device_diagnostics.h"

namespace movik {
namespace {

// These small tags cannot meet a stream's tag, which has bit 63 set. A kick's tag is kKickTag plus
// the queue index: 3 for receive, 4 for transmit.
constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kSocketTag = 2;
constexpr uint64_t kKickTag = 3;  // and 4
constexpr int kEventsPerWait = 64;
// How long a stop lets ended streams hand their last bytes to the host.
constexpr uint64_t kStopDrainNs = 2'000'000'000ULL;

}  // namespace

DeviceInbox::DeviceInbox() : _wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// True means queued, not run: close may still drop the work. False means the inbox is closed and
// the work will not run.
bool DeviceInbox::post(Work work) {
  {
    std::lock_guard<std::mutex> held(_lock);
    if (!_open) return false;
    _work.push_back(std::move(work));
  }
  uint64_t one = 1;
  // Written after the work is in the list, so the thread this wakes finds it. The result can be
  // ignored: a write refused because the counter is full leaves the descriptor readable anyway.
  ssize_t n = write(_wake.get(), &one, sizeof one);
  (void)n;
  return true;
}

std::vector<DeviceInbox::Work> DeviceInbox::takeAll() {
  uint64_t count;
  // The counter is cleared before the list is taken. A post in between costs one empty turn at
  // worst; the other way round, this read could swallow the wake-up of work left in the list,
  // which would then wait for some other event.
  ssize_t n = read(_wake.get(), &count, sizeof count);
  (void)n;
  std::lock_guard<std::mutex> held(_lock);
  return std::exchange(_work, {});
}

void DeviceInbox::close() {
  // Declared outside the locked block, so the dropped closures and what they own are destroyed
  // after the lock is released.
  std::vector<Work> dropped;
  {
    std::lock_guard<std::mutex> held(_lock);
    _open = false;
    dropped = std::exchange(_work, {});
  }
}

VsockDeviceLoop::VsockDeviceLoop(std::shared_ptr<DeviceInbox> inbox, std::unique_ptr<DeviceLoopHooks> hooks)
    : _inbox(std::move(inbox)), _hooks(std::move(hooks)) {}

std::unique_ptr<VsockDeviceLoop> VsockDeviceLoop::start(UniqueFd backendEnd, uint64_t cid,
                                                        std::shared_ptr<DeviceInbox> inbox,
                                                        std::unique_ptr<DeviceLoopHooks> hooks, std::string& error) {
  std::unique_ptr<VsockDeviceLoop> loop(new VsockDeviceLoop(std::move(inbox), std::move(hooks)));
  loop->_epoll.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!loop->_epoll || loop->_inbox->wakeFd() < 0) {
    error = "cannot make the socket device's event loop: " + errnoText();
    return nullptr;
  }
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeTag;
  epoll_ctl(loop->_epoll.get(), EPOLL_CTL_ADD, loop->_inbox->wakeFd(), &wake);
  loop->_transport = std::make_unique<VsockTransport>(loop->_epoll.get(), *loop);
  VhostUserTags tags{kSocketTag, {kKickTag, kKickTag + 1}};
  loop->_server = std::make_unique<VhostUserServer>(std::move(backendEnd), cid, loop->_epoll.get(), tags, *loop);
  // Started last, since run uses the epoll descriptor, transport and server without a lock. It
  // holds a bare pointer, so the loop must stay in place until the thread has ended.
  loop->_thread = std::thread([raw = loop.get()] { raw->run(); });
  return loop;
}

// The hour counts only if stop was not called before; otherwise this returns at once.
VsockDeviceLoop::~VsockDeviceLoop() { stop(std::chrono::hours(1)); }

bool VsockDeviceLoop::stop(std::chrono::milliseconds limit) {
  // The first call's limit decides; later calls do nothing more and return the same result.
  std::call_once(_stopped, [this, limit] {
    // The flag is set by the device thread itself, so run can read it without a lock.
    _inbox->post([this](VsockTransport&, uint64_t) { _stopping = true; });
    if (!_thread.joinable()) return;
    // Waits on the future because a join cannot be given a time limit. After false the detached
    // thread may still use this object, so the caller must not destroy it.
    if (_endedSeen.wait_for(limit) != std::future_status::ready) {
      _stoppedInTime = false;
      _thread.detach();
      return;
    }
    _thread.join();
    _inbox->close();
  });
  return _stoppedInTime;
}

void VsockDeviceLoop::runOnThread(std::function<void()> work) {
  _inbox->post([work = std::move(work)](VsockTransport&, uint64_t) { work(); });
}

void VsockDeviceLoop::guestConnects(uint64_t stream, uint32_t hostPort) { _hooks->guestConnects(stream, hostPort); }

void VsockDeviceLoop::connectDone(uint64_t token, UniqueFd hostEnd, std::string error) {
  _hooks->connectDone(token, std::move(hostEnd), std::move(error));
}

void VsockDeviceLoop::servedEnded(uint64_t token) {
  _hooks->servedEnded(token);
}

void VsockDeviceLoop::serviceConnectFailed(uint64_t token, const std::string& why) {
  _hooks->serviceConnectFailed(token, why);
}

void VsockDeviceLoop::queuesChanged() {
  _transport->useQueues(_server->runningQueue(kReceiveQueue), _server->callFd(kReceiveQueue),
                        _server->runningQueue(kTransmitQueue), _server->callFd(kTransmitQueue));
  if (_server->queueRefused(kReceiveQueue) || _server->queueRefused(kTransmitQueue)) _transport->halt(monotonicNs());
}

void VsockDeviceLoop::queuesStopping() {
  uint64_t now = monotonicNs();
  if (SplitVirtqueue* running = _server->runningQueue(kTransmitQueue)) {
    // Packets the guest sent before the stop still reach their streams; a
    // queue's worth at most, so that the guest cannot keep the stop waiting.
    _transport->useQueues(nullptr, -1, running, _server->callFd(kTransmitQueue));
    // Stops when takeTransmitted returns false or the limit is reached: a kMaxQueueSize of 1024,
    // for instance, would allow four rounds.
    for (int round = 0; round * 256 < static_cast<int>(kMaxQueueSize) && _transport->takeTransmitted(now); ++round) {
    }
  } else if (SplitVirtqueue* disabled = _server->startedQueue(kTransmitQueue)) {
    // A started ring that is disabled is passed over without effect: its
    // packets are given back unread.
    DescriptorChain chain;
    for (uint32_t taken = 0; taken < kMaxQueueSize && disabled->peek(chain); ++taken) disabled->complete(chain, 0);
    disabled->notifyIfUsed(_server->callFd(kTransmitQueue));
  }
  _transport->endAll("the guest's socket driver went away", false, monotonicNs());
  // The queues lie inside the server's rings, so the transport must let go of them before the stop
  // goes on.
  _transport->useQueues(nullptr, -1, nullptr, -1);
}

void VsockDeviceLoop::runInbox(uint64_t nowNs) {
  // The whole list is taken first and run without the inbox's lock, so work may itself post; what
  // it posts waits for the next turn.
  for (DeviceInbox::Work& work : _inbox->takeAll()) work(*_transport, nowNs);
}

void VsockDeviceLoop::run() {
  pthread_setname_np(pthread_self(), "movik-vsock");
  epoll_event events[kEventsPerWait];
  bool moreToTake = false;
  uint64_t stopBegan = 0;
  for (;;) {
    uint64_t now = monotonicNs();
    if (_stopping) {
      if (!stopBegan) {
        // The machine has ended: streams end, and the host ends still get
        // what the guest sent, for a short while.
        stopBegan = now;
        // Comes before the server is reset, because the queues the transport points to are part of
        // the server.
        _transport->useQueues(nullptr, -1, nullptr, -1);
        _transport->endAll("the machine has ended", true, now);
        _server.reset();
      }
      if (!_transport->draining() || now - stopBegan >= kStopDrainNs) break;
    }
    int timeout = -1;
    if (moreToTake) {
      timeout = 0;
    } else if (std::optional<uint64_t> due = _transport->nextDeadline()) {
      // Rounded up, so that the wait does not end just short of the limit and spin: 2.5 ms left
      // gives 2 + 1 = 3 ms. The cap of 60,000 ms keeps the value within int; a more distant limit
      // simply takes several waits.
      timeout = *due <= now ? 0 : static_cast<int>(std::min<uint64_t>((*due - now) / 1'000'000 + 1, 60'000));
    }
    if (stopBegan) {
      // Cannot wrap below zero, since the loop has already left once kStopDrainNs had passed. A
      // timeout of -1 is replaced and not passed to min, which would pick the -1 and wait without
      // end.
      uint64_t left = stopBegan + kStopDrainNs - now;
      timeout = timeout < 0 ? static_cast<int>(left / 1'000'000 + 1)
                            : std::min(timeout, static_cast<int>(left / 1'000'000 + 1));
    }
    int count = epoll_wait(_epoll.get(), events, kEventsPerWait, timeout);
    // An interrupted wait gives a count of -1, so no event is handled, but the rest of the turn
    // still runs.
    if (count < 0 && errno != EINTR) {
      reportDeviceProblem("the device's event loop failed: " + errnoText());
      break;
    }
    // Read again because the wait may have been long, and the time limits below are measured
    // against it.
    now = monotonicNs();
    for (int i = 0; i < count; ++i) {
      uint64_t tag = events[i].data.u64;
      uint32_t what = events[i].events;
      if (tag & kStreamTag) {
        _transport->streamReady(tag, what, now);
      } else if (tag == kWakeTag) {
        runInbox(now);
      } else if (tag == kSocketTag) {
        // The server is tested because a stop, or an earlier event in this same batch, may have
        // reset it.
        if (_server && !_server->serve(what)) {
          // The emulator is gone, or unusable: so is the guest's device.
          _transport->useQueues(nullptr, -1, nullptr, -1);
          _transport->endAll("the guest's socket device is gone", true, now);
          _server.reset();
        }
      } else if (_server && (tag == kKickTag || tag == kKickTag + 1)) {
        _server->drainKick(static_cast<int>(tag - kKickTag));
        if (tag == kKickTag + 1) moreToTake = true;
      }
    }
    if (_server) moreToTake = _transport->takeTransmitted(now);
    _transport->expire(now);
    // Follows the packets and the expiries, so that what they leave to send can go out in this
    // turn.
    _transport->flush(now);
    moreToTake = moreToTake || _transport->transmitResumable();
  }
  // Everything the device holds goes with the thread, before the stop
  // returns: the guest's memory, the emulator's socket and descriptors, the
  // streams' ends.
  _server.reset();
  _transport.reset();
  // Last, because stop may then join and the loop be destroyed; nothing of this object may be
  // touched after it.
  _ended.set_value();
}

}  // namespace movik
