// Plays the emulator's half of vhost-user for the socket device's tests: the
// handshake QEMU 7.2 runs for vhost-user-vsock-device, a memfd guest memory
// shared as two regions, and the two queues with their kick and call
// eventfds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace movik::test {

class VhostUserFrontEnd {
 public:
  static constexpr uint64_t kMemoryBytes = 16 << 20;
  static constexpr uint64_t kRegionSplit = 8 << 20;  // the second region starts here
  static constexpr uint16_t kQueueSize = 128;

  explicit VhostUserFrontEnd(UniqueFd channel);
  ~VhostUserFrontEnd();

  // The handshake and the start of both queues; false with the reason. With
  // eventIndex the driver takes the event index feature when offered, as
  // Linux does.
  bool start(std::string& why, bool eventIndex = false);
  bool eventIndex() const { return _eventIndex; }

  // One request; with a reply wanted, waits up to 5 s for it.
  bool request(uint32_t number, const std::vector<uint8_t>& payload, const std::vector<int>& fds,
               std::vector<uint8_t>* reply, std::string& why);
  bool getConfig(uint32_t size, std::vector<uint8_t>& reply, std::string& why);
  // Stops a queue as the emulator does at the guest's power-off; the base.
  bool stopQueue(uint32_t index, uint32_t& base, std::string& why);
  // Sets a stopped queue up again as the emulator does when the guest's
  // driver starts afresh: its size, base and place, its kick descriptor, and
  // enabled; then a round trip, so that every request has been taken.
  bool setUpQueue(uint32_t index, uint32_t size, uint16_t base, std::string& why);

  // Where guest-physical addresses lie here.
  uint8_t* guest(uint64_t address) const { return _memory + address; }
  uint64_t descriptorTable(int queue) const { return 0x1000 + queue * 0x10000; }
  uint64_t availableRing(int queue) const { return descriptorTable(queue) + 0x1000; }
  uint64_t usedRing(int queue) const { return descriptorTable(queue) + 0x2000; }
  int kickFd(int queue) const { return _kick[queue].get(); }
  int callFd(int queue) const { return _call[queue].get(); }
  int channel() const { return _channel.get(); }
  uint64_t features() const { return _features; }

 private:
  UniqueFd _channel;
  UniqueFd _memfd;
  uint8_t* _memory = nullptr;
  UniqueFd _kick[2], _call[2], _err[2];
  uint64_t _features = 0;
  bool _eventIndex = false;
};

}  // namespace movik::test
