// The streams that served listeners kept, by number, as a socket device
// tells their listeners of them: work the device's thread hands to the
// machine queue finds the listener's hooks here, and a device that ends
// tells every listener of the streams it still had.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/queues.h"
#include "platform/virtual_machine.h"

namespace movik {

class ServedStreams {
 public:
  // Machine queue: the served listener's answer to a guest's new stream,
  // numbered stream: the path of the service to join it to, and the stream
  // kept here; or none, when the listener refuses it or is gone.
  std::optional<std::string> ask(const SocketListener& listener, uint64_t stream);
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
