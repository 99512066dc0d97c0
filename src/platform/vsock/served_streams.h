// The streams that served listeners kept, by number, as a socket device
// tells their listeners of them: the listener's answer to a guest's request
// goes to the device's thread from here, work the device's thread hands to
// the machine queue finds the listener's hooks here, and a device that ends
// tells every listener of the streams it still had. The real device and the
// fake's loop keep their served streams alike.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/queues.h"
#include "platform/virtual_machine.h"
#include "platform/vsock/vsock_device_loop.h"

namespace movik {

class ServedStreams {
 public:
  // Machine queue: the served listener's answer to the guest's request
  // (the transport's stream), handed to the device's thread: a stream the
  // listener keeps goes, numbered token, to the service it names; one it
  // refuses, or a listener gone, is refused. True when it was kept and the
  // device's thread took the answer.
  bool answer(const SocketListener& listener, uint64_t stream, uint64_t token, DeviceInbox& inbox, WorkQueue& queue);
  // The stream's service was not reached; it stays until it ends.
  void tellUnreachable(WorkQueue& queue, uint64_t stream, const std::string& why);
  // The stream is over: its listener hears of it on the queue. False when
  // the number is not one of these streams.
  bool tellEnded(WorkQueue& queue, uint64_t stream);
  // Every stream is over (the device has ended).
  void tellAllEnded(WorkQueue& queue);

 private:
  std::mutex _lock;
  std::map<uint64_t, std::weak_ptr<ServedStreamHooks>> _streams;
};

}  // namespace movik
