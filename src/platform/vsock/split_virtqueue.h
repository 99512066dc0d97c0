// One split virtqueue in the guest's memory, as the device sees it: the
// guest offers descriptor chains through the available ring, the device
// gives them back through the used ring and tells the guest through the call
// descriptor. Everything the guest wrote is read once into local values and
// checked before use: an index out of range, a chain longer than the queue
// (which is also how a loop shows), a range outside the guest's memory or
// buffers in the wrong direction make the queue broken, and a broken queue
// hands out nothing more.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/vsock/guest_memory.h"

namespace movik {

inline constexpr uint32_t kMaxQueueSize = 32768;

// Where the three parts of a queue lie, in the emulator's addresses.
struct VirtqueueLayout {
  uint32_t size = 0;
  uint64_t descriptors = 0;
  uint64_t available = 0;
  uint64_t used = 0;
};

// One chain the guest offered: the device-readable bytes, then the
// device-writable ones.
struct DescriptorChain {
  uint16_t head = 0;
  std::vector<iovec> readable;
  std::vector<iovec> writable;
  uint64_t readableBytes = 0;
  uint64_t writableBytes = 0;
};

class SplitVirtqueue {
 public:
  SplitVirtqueue() = default;

  // Finds the queue's parts in memory; false with the reason when the layout
  // does not fit the memory or the size is not a power of two up to 32768.
  bool attach(const GuestMemory& memory, const VirtqueueLayout& layout, uint16_t nextAvailable, std::string& why);
  bool attached() const { return _descriptors != nullptr; }
  bool broken() const { return !_fault.empty(); }
  const std::string& fault() const { return _fault; }

  // The next chain the guest offered, without taking it: false when there is
  // none or the queue is (now) broken.
  bool peek(DescriptorChain& chain);

  // Takes the chain last peeked and gives it back as used, with the count of
  // bytes the device wrote into it.
  void complete(const DescriptorChain& chain, uint32_t written);

  // Calls the guest if chains were given back since the last call and the
  // guest has not asked to be left alone.
  void notifyIfUsed(int callFd);

  uint16_t nextAvailable() const { return _nextAvailable; }

  // Marks the queue broken with the reason, as its checks do.
  void breakWith(std::string why);

 private:
  bool readChain(uint16_t head, DescriptorChain& chain);

  const GuestMemory* _memory = nullptr;
  uint32_t _size = 0;
  uint8_t* _descriptors = nullptr;
  uint8_t* _available = nullptr;
  uint8_t* _used = nullptr;
  uint16_t _nextAvailable = 0;
  uint16_t _nextUsed = 0;
  bool _usedSinceCall = false;
  std::string _fault;
};

}  // namespace movik
