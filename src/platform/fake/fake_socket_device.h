// The fake platform's virtio socket device. The host's connects reach the
// fake guest's services as the script names them; streams the device
// carries itself (served clients, and the guest's streams to a served
// listener's port) go through the real device's transport on the fake's
// stream loop, which starts with the first of them. The program's listeners
// are all served ones; a guest connection to a port with none is refused.
// The test hears of each stream through tell, with the guest program's end.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/fake/fake_control.h"
#include "platform/fake/fake_stream_loop.h"
#include "platform/queues.h"
#include "platform/virtual_machine.h"

namespace movik::fake {

class FakeSocketDevice final : public SocketDevice {
 public:
  // Completions and hooks run on the queue, the machine's, on which the
  // device is used and destroyed.
  explicit FakeSocketDevice(WorkQueue& queue, Tell tell = tellTheTest());

  void connectToPort(uint32_t port, ConnectCompletion completion) override;
  void serveClient(uint32_t port, UniqueFd client, ServeCompletion completion, std::function<void()> onEnd) override;
  void setSocketListener(std::shared_ptr<SocketListener> listener, uint32_t port) override;
  void removeSocketListener(uint32_t port) override;
  void cutOffStream(uint64_t stream) override;

  // A guest program connects to the host port; on the machine queue. The
  // test hears {"event":"connection","port","listener","accepted"}, with the
  // program's end of the stream.
  void guestConnects(uint32_t port);

 private:
  using Listeners = std::map<uint32_t, std::shared_ptr<SocketListener>>;

  bool startLoop(std::string& why);

  WorkQueue& _queue;
  Tell _tell;
  // The loop's decisions look listeners up on the machine queue, as long
  // as the device lives.
  std::shared_ptr<Listeners> _listeners = std::make_shared<Listeners>();
  std::unique_ptr<FakeStreamLoop> _loop;
};

}  // namespace movik::fake
