// One split virtqueue in the guest's memory, as the device sees it: the
// guest offers descriptor chains through the available ring, the device
// gives them back through the used ring and tells the guest through the call
// descriptor. Everything the guest wrote is read once into local values and
// checked before use: an index out of range, a chain longer than the queue
// (which is also how a loop shows), a range outside the guest's memory or
// buffers in the wrong direction make the queue broken, and a broken queue
// hands out nothing more.
//
// Notifications are kept few both ways. Used entries are written as chains
// complete but published with one index store when the guest is told, and
// the guest is called only when it asked to be (its flag, or with the event
// index its used-event mark). The guest is asked to kick only once the
// device has taken everything (with the event index: the avail-event mark;
// without: the no-notify flag cleared), so that a guest adding to a queue
// the device is still working through does not kick at all.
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
  // Whether the driver took the event index feature.
  void useEventIndex(bool on) { _eventIndex = on; }
  bool attached() const { return _descriptors != nullptr; }
  bool broken() const { return !_fault.empty(); }
  const std::string& fault() const { return _fault; }

  // The chain the guest offered ahead places after the next one, without
  // taking it: false when there is none or the queue is (now) broken.
  bool peek(DescriptorChain& chain, uint16_t ahead = 0);

  // Takes the next chain, which the caller peeked, and gives it back as used
  // with the count of bytes the device wrote into it. The guest sees it once
  // the used index is published.
  void complete(uint16_t head, uint32_t written);
  void complete(const DescriptorChain& chain, uint32_t written) { complete(chain.head, written); }

  // Publishes the used entries, then calls the guest if it wants to hear of
  // them.
  void notifyIfUsed(int callFd);
  // Publishes the used entries without calling the guest.
  void publishUsed();

  // The device is taking chains: the guest's kicks can wait.
  void holdKicks();
  // The device has taken every chain and asks for a kick at the next one;
  // true when the guest offered more meanwhile, which the caller must take
  // as no kick will come for them.
  bool armKicks();

  uint16_t nextAvailable() const { return _nextAvailable; }

  // Marks the queue broken with the reason, as its checks do.
  void breakWith(std::string why);

 private:
  bool readChain(uint16_t head, DescriptorChain& chain);
  uint8_t* usedRingEnd() const;

  const GuestMemory* _memory = nullptr;
  uint32_t _size = 0;
  uint8_t* _descriptors = nullptr;
  uint8_t* _available = nullptr;
  uint8_t* _used = nullptr;
  uint16_t _nextAvailable = 0;
  uint16_t _nextUsed = 0;
  uint16_t _usedPublished = 0;
  uint16_t _usedSignalled = 0;   // the used index when the guest was last considered for a call
  bool _signalledValid = false;  // no call was considered since the queue was placed
  bool _eventIndex = false;
  bool _kicksHeld = false;
  std::string _fault;
};

}  // namespace movik
