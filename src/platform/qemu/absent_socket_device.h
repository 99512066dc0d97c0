// The socket device of a guest that has none yet: the program finds a
// device, every connection to the guest fails, and listeners are kept
// without a guest ever reaching them.
#pragma once

#include <map>
#include <memory>

#include "platform/queues.h"
#include "platform/virtual_machine.h"

namespace movik {

class AbsentSocketDevice final : public SocketDevice {
 public:
  explicit AbsentSocketDevice(WorkQueue& queue) : _queue(queue) {}

  void connectToPort(uint32_t port, ConnectCompletion completion) override;
  void serveClient(uint32_t port, UniqueFd client, ServeCompletion completion, std::function<void()> onEnd) override;
  void setSocketListener(std::shared_ptr<SocketListener> listener, uint32_t port) override;
  void removeSocketListener(uint32_t port) override;
  // It has no streams to cut off.
  void cutOffStream(uint64_t) override {}

 private:
  WorkQueue& _queue;
  std::map<uint32_t, std::shared_ptr<SocketListener>> _listeners;  // the machine queue's
};

}  // namespace movik
