// The running helper as the command channel and its commands see it: the
// small part of it they act on, so that they never reach for the rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/queues.h"
#include "platform/virtual_machine.h"

namespace movik {

class EgressPort;

// The open egress ports by number.
using EgressPortTable = std::map<int64_t, std::shared_ptr<EgressPort>>;

class CommandHost {
 public:
  virtual ~CommandHost() = default;

  // The queue every command runs on, in the order of its lines.
  virtual WorkQueue& machineQueue() = 0;

  // The folder that egress socket names are taken in.
  virtual const std::string& runDir() const = 0;

  // Machine queue only from here on.

  // The guest's socket device; none when the machine has none.
  virtual SocketDevice* socketDevice() = 0;

  // The egress ports the parent opened and has not closed.
  virtual EgressPortTable& egressPorts() = 0;

  // A stop has begun; the end has been reported.
  virtual bool stopping() const = 0;
  virtual bool reported() const = 0;

  // Begins a stop that the guest has grace to complete by powering off.
  virtual void stopAfterGrace(std::chrono::milliseconds grace) = 0;

  // Queues a forced stop for the reason; callable from any thread.
  virtual void stopNow(std::string reason) = 0;
};

}  // namespace movik
