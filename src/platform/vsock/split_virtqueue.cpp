#include "platform/vsock/split_virtqueue.h"

#include "platform/vsock/event_index.h"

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
constexpr uint16_t kUsedNoNotify = 1;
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
  _nextUsed = _usedPublished = nextAvailable;
  storeRelease16(_used + 2, _nextUsed);
  _signalledValid = false;
  _kicksHeld = false;
  // Whatever the guest offers from here on is worth a kick.
  storeRelease16(_used, 0);
  storeRelease16(usedRingEnd(), _nextAvailable);
  return true;
}

void SplitVirtqueue::breakWith(std::string why) {
  if (_fault.empty()) _fault = why.empty() ? "broken" : std::move(why);
}

bool SplitVirtqueue::peek(DescriptorChain& chain, uint16_t ahead) {
  if (!attached() || broken()) return false;
  uint16_t offered = loadAcquire16(_available + 2);
  uint16_t waiting = static_cast<uint16_t>(offered - _nextAvailable);
  if (waiting > _size) {
    breakWith("the guest offered " + std::to_string(waiting) + " chains on a queue of " + std::to_string(_size));
    return false;
  }
  if (waiting <= ahead) return false;
  uint16_t place = static_cast<uint16_t>(_nextAvailable + ahead);
  uint16_t head = loadRelaxed16(_available + 4 + 2 * (place % _size));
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

void SplitVirtqueue::complete(uint16_t head, uint32_t written) {
  uint8_t* element = _used + 4 + 8 * (_nextUsed % _size);
  uint32_t id = head;
  std::memcpy(element, &id, 4);
  std::memcpy(element + 4, &written, 4);
  ++_nextUsed;
  ++_nextAvailable;
}

void SplitVirtqueue::publishUsed() {
  if (!attached() || _usedPublished == _nextUsed) return;
  // The entries are written before the index that shows them.
  storeRelease16(_used + 2, _nextUsed);
  _usedPublished = _nextUsed;
}

void SplitVirtqueue::notifyIfUsed(int callFd) {
  if (!attached() || _usedPublished == _nextUsed) return;
  publishUsed();
  // The guest's wish is read only after the index is visible to it: a guest
  // that asks for calls and then looks at the index sees one or the other.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  bool wanted;
  if (_eventIndex) {
    uint16_t mark = loadRelaxed16(_available + 4 + 2 * _size);
    wanted = !_signalledValid || passesEventIndex(mark, _nextUsed, _usedSignalled);
    _usedSignalled = _nextUsed;
    _signalledValid = true;
  } else {
    wanted = !(loadRelaxed16(_available) & kAvailableNoInterrupt);
  }
  if (!wanted || callFd < 0) return;
  uint64_t one = 1;
  // A full counter only means the guest has calls it has not yet seen.
  ssize_t written = write(callFd, &one, sizeof one);
  (void)written;
}

uint8_t* SplitVirtqueue::usedRingEnd() const { return _used + 4 + 8 * _size; }

void SplitVirtqueue::holdKicks() {
  // With the event index, the mark left behind where the device last went
  // idle already holds the guest's kicks back.
  if (!attached() || _eventIndex || _kicksHeld) return;
  storeRelease16(_used, kUsedNoNotify);
  _kicksHeld = true;
}

bool SplitVirtqueue::armKicks() {
  if (!attached() || broken()) return false;
  if (_eventIndex) {
    storeRelease16(usedRingEnd(), _nextAvailable);
  } else if (_kicksHeld) {
    storeRelease16(_used, 0);
    _kicksHeld = false;
  }
  // A chain offered before the guest could see the request for a kick came
  // with no kick: look again after the request is visible.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return loadAcquire16(_available + 2) != _nextAvailable;
}

}  // namespace movik
