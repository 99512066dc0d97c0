// The socket device's one thread: an epoll loop over the vhost-user socket,
// the queues' kick descriptors, the device's ends of the stream socket pairs
// and a wake-up descriptor for work handed in from other threads. Nothing on
// it blocks; it sleeps in epoll until something is ready or a time limit
// falls due.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/vsock/vhost_user_server.h"
#include "platform/vsock/vsock_transport.h"
#include "platform/unique_fd.h"

namespace movik {

// Work for the device thread, from any thread.
class DeviceInbox {
 public:
  using Work = std::function<void(VsockTransport&, uint64_t nowNs)>;
  DeviceInbox();
  // False when the thread has ended: the work is dropped.
  bool post(Work work);
  std::vector<Work> takeAll();
  void close();
  int wakeFd() const { return _wake.get(); }

 private:
  std::mutex _lock;
  std::vector<Work> _work;
  bool _open = true;
  UniqueFd _wake;
};

// What the device's owner hears of its streams. Called on the device
// thread; each must only hand the work on.
class DeviceLoopHooks {
 public:
  virtual ~DeviceLoopHooks() = default;
  virtual void guestConnects(uint64_t stream, uint32_t hostPort) = 0;
  virtual void connectDone(uint64_t token, UniqueFd hostEnd, std::string error) = 0;
  // A served client's stream has ended on both sides, or a served egress
  // stream is over.
  virtual void servedEnded(uint64_t token) = 0;
  // A served egress stream's service could not be connected.
  virtual void serviceConnectFailed(uint64_t token, const std::string& why) = 0;
};

class VsockDeviceLoop final : public TransportHooks, public VhostUserServerHooks {
 public:
  // Serves the back-end end of the vhost-user socket at once, on a new thread.
  static std::unique_ptr<VsockDeviceLoop> start(UniqueFd backendEnd, uint64_t cid, std::shared_ptr<DeviceInbox> inbox,
                                                std::unique_ptr<DeviceLoopHooks> hooks, std::string& error);
  ~VsockDeviceLoop();

  // Ends every stream and the thread, and waits for it up to limit: false
  // when the thread did not end by then (the guest may have found a way to
  // hold it), and it is let go of, to end whenever it can. Only the first
  // call acts.
  bool stop(std::chrono::milliseconds limit);

  // For tests: work the device's thread runs as its next turn.
  void runOnThread(std::function<void()> work);

 private:
  VsockDeviceLoop(std::shared_ptr<DeviceInbox> inbox, std::unique_ptr<DeviceLoopHooks> hooks);
  void run();
  void runInbox(uint64_t nowNs);
  void guestConnects(uint64_t stream, uint32_t hostPort) override;
  void connectDone(uint64_t token, UniqueFd hostEnd, std::string error) override;
  void servedEnded(uint64_t token) override;
  void serviceConnectFailed(uint64_t token, const std::string& why) override;
  void queuesChanged() override;
  void queuesStopping() override;

  std::shared_ptr<DeviceInbox> _inbox;
  std::unique_ptr<DeviceLoopHooks> _hooks;
  UniqueFd _epoll;
  std::unique_ptr<VsockTransport> _transport;
  std::unique_ptr<VhostUserServer> _server;
  bool _stopping = false;  // device thread only
  std::thread _thread;
  std::promise<void> _ended;  // set when the thread has nothing more to do
  std::future<void> _endedSeen = _ended.get_future();
  std::once_flag _stopped;
  bool _stoppedInTime = true;
};

}  // namespace movik
