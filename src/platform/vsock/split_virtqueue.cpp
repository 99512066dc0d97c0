#include "platform/vsock/split_virtqueue.h"

#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstring>

namespace movik {
namespace {

static_assert(std::endian::native == std::endian::little, "the rings are little-endian, as is this host");

constexpr uint16_t kDescriptorNext = 1;
constexpr uint16_t kDescriptorWrite = 2;
constexpr uint16_t kDescriptorIndirect = 4;
constexpr uint16_t kAvailableNoInterrupt = 1;
constexpr uint64_t kDescriptorBytes = 16;

struct Descriptor {
  uint64_t address;
  uint32_t length;
  uint16_t flags;
  uint16_t next;
};

// Values the guest may change at any moment are read once, whole.
uint16_t loadAcquire16(uint8_t* at) {
  return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(at)).load(std::memory_order_acquire);
}

uint16_t loadRelaxed16(uint8_t* at) {
  return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(at)).load(std::memory_order_relaxed);
}

void storeRelease16(uint8_t* at, uint16_t value) {
  std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(at)).store(value, std::memory_order_release);
}

Descriptor descriptorAt(uint8_t* table, uint16_t index) {
  Descriptor d;
  uint8_t raw[kDescriptorBytes];
  std::memcpy(raw, table + index * kDescriptorBytes, sizeof raw);
  std::memcpy(&d.address, raw, 8);
  std::memcpy(&d.length, raw + 8, 4);
  std::memcpy(&d.flags, raw + 12, 2);
  std::memcpy(&d.next, raw + 14, 2);
  return d;
}

}  // namespace

bool SplitVirtqueue::attach(const GuestMemory& memory, const VirtqueueLayout& layout, uint16_t nextAvailable,
                            std::string& why) {
  _descriptors = _available = _used = nullptr;
  _fault.clear();
  if (layout.size == 0 || layout.size > kMaxQueueSize || (layout.size & (layout.size - 1)) != 0) {
    why = "queue size " + std::to_string(layout.size) + " is not a power of two up to 32768";
    return false;
  }
  if (layout.descriptors % 16 != 0 || layout.available % 2 != 0 || layout.used % 4 != 0) {
    why = "queue parts are not aligned";
    return false;
  }
  uint8_t* descriptors = memory.emulatorRange(layout.descriptors, kDescriptorBytes * layout.size);
  uint8_t* available = memory.emulatorRange(layout.available, 6 + 2ull * layout.size);
  uint8_t* used = memory.emulatorRange(layout.used, 6 + 8ull * layout.size);
  if (!descriptors || !available || !used) {
    why = "queue parts lie outside the guest's memory";
    return false;
  }
  _memory = &memory;
  _size = layout.size;
  _descriptors = descriptors;
  _available = available;
  _used = used;
  _nextAvailable = nextAvailable;
  // The used ring is the device's own: its index starts where the guest's
  // consumption stands, whatever the guest may have written there.
  _nextUsed = nextAvailable;
  storeRelease16(_used + 2, _nextUsed);
  _usedSinceCall = false;
  return true;
}

void SplitVirtqueue::breakWith(std::string why) {
  if (_fault.empty()) _fault = why.empty() ? "broken" : std::move(why);
}

bool SplitVirtqueue::peek(DescriptorChain& chain) {
  if (!attached() || broken()) return false;
  uint16_t offered = loadAcquire16(_available + 2);
  uint16_t waiting = static_cast<uint16_t>(offered - _nextAvailable);
  if (waiting == 0) return false;
  if (waiting > _size) {
    breakWith("the guest offered " + std::to_string(waiting) + " chains on a queue of " + std::to_string(_size));
    return false;
  }
  uint16_t head = loadRelaxed16(_available + 4 + 2 * (_nextAvailable % _size));
  if (head >= _size) {
    breakWith("the guest offered descriptor " + std::to_string(head) + " on a queue of " + std::to_string(_size));
    return false;
  }
  return readChain(head, chain);
}

bool SplitVirtqueue::readChain(uint16_t head, DescriptorChain& chain) {
  chain.head = head;
  chain.readable.clear();
  chain.writable.clear();
  chain.readableBytes = chain.writableBytes = 0;
  uint16_t index = head;
  for (uint32_t count = 0;; ++count) {
    if (count == _size) {
      breakWith("a descriptor chain is longer than its queue (a loop)");
      return false;
    }
    Descriptor d = descriptorAt(_descriptors, index);
    if (d.flags & kDescriptorIndirect) {
      breakWith("the guest used an indirect descriptor, which was not offered");
      return false;
    }
    bool writable = (d.flags & kDescriptorWrite) != 0;
    if (!writable && !chain.writable.empty()) {
      breakWith("a device-readable descriptor follows a device-writable one");
      return false;
    }
    std::vector<iovec>& pieces = writable ? chain.writable : chain.readable;
    if (!_memory->guestRange(d.address, d.length, pieces)) {
      breakWith("a descriptor points outside the guest's memory");
      return false;
    }
    (writable ? chain.writableBytes : chain.readableBytes) += d.length;
    if (!(d.flags & kDescriptorNext)) return true;
    if (d.next >= _size) {
      breakWith("a descriptor chain runs past its queue");
      return false;
    }
    index = d.next;
  }
}

void SplitVirtqueue::complete(const DescriptorChain& chain, uint32_t written) {
  uint8_t* element = _used + 4 + 8 * (_nextUsed % _size);
  uint32_t id = chain.head;
  std::memcpy(element, &id, 4);
  std::memcpy(element + 4, &written, 4);
  ++_nextUsed;
  ++_nextAvailable;
  storeRelease16(_used + 2, _nextUsed);
  _usedSinceCall = true;
}

void SplitVirtqueue::notifyIfUsed(int callFd) {
  if (!_usedSinceCall || !attached()) return;
  _usedSinceCall = false;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (loadRelaxed16(_available) & kAvailableNoInterrupt) return;
  if (callFd < 0) return;
  uint64_t one = 1;
  // A full counter only means the guest has calls it has not yet seen.
  ssize_t written = write(callFd, &one, sizeof one);
  (void)written;
}

}  // namespace movik
