// When the device and the guest tell each other of new ring entries: the
// event-index rule's arithmetic, and a queue that keeps to it (or to the
// flags without it) whatever the guest writes in its marks.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "platform/vsock/event_index.h"
#include "platform/vsock/split_virtqueue.h"

namespace movik {
namespace {

TEST(EventIndexTest, AnIndexPassesTheMarkOnlyWhenTheMarkLiesInTheStepItTook) {
  struct Case {
    uint16_t mark, now, before;
    bool passes;
  };
  const Case cases[] = {
      {0, 1, 0, true},            // the first entry after the mark
      {5, 6, 5, true},
      {5, 5, 4, false},           // not yet at the mark
      {5, 10, 0, true},           // a batch that crosses it
      {5, 10, 6, false},          // already past it before the batch
      {9, 10, 0, true},           // the batch's last entry
      {10, 10, 0, false},         // the mark is the next entry, still to come
      {65535, 0, 65535, true},    // wrap-around: 65535 → 0 passes 65535
      {65534, 2, 65530, true},    // a batch across the wrap
      {1, 2, 65530, true},        // mark after the wrap
      {65530, 2, 65533, false},   // a mark left well behind
      {0, 0, 0, false},           // no step, no call
      {40000, 7, 3, false},       // a mark far ahead (set wrong): never passed until the index gets there
      {7, 7, 7, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(passesEventIndex(c.mark, c.now, c.before), c.passes)
        << "mark " << c.mark << " now " << c.now << " before " << c.before;
  }
}

// One queue of 8 in plain memory, with the device's call descriptor.
class QueueNotifications : public ::testing::Test {
 protected:
  static constexpr uint32_t kSize = 8;
  static constexpr uint64_t kDescriptors = 0x0;
  static constexpr uint64_t kAvailable = 0x100;
  static constexpr uint64_t kUsed = 0x200;
  static constexpr uint64_t kBuffers = 0x400;

  void SetUp() override {
    GuestMemoryRegion region;
    region.size = _bytes.size();
    region.host = _bytes.data();
    ASSERT_TRUE(_memory.addRegion(region));
    for (uint16_t i = 0; i < kSize; ++i) {
      uint64_t address = kBuffers + 64 * i;
      uint32_t length = 64;
      uint16_t flags = 2;  // device-writable
      std::memcpy(&_bytes[kDescriptors + 16 * i], &address, 8);
      std::memcpy(&_bytes[kDescriptors + 16 * i + 8], &length, 4);
      std::memcpy(&_bytes[kDescriptors + 16 * i + 12], &flags, 2);
    }
  }

  void attach(bool eventIndex) {
    std::string why;
    _queue.useEventIndex(eventIndex);
    ASSERT_TRUE(_queue.attach(_memory, {kSize, kDescriptors, kAvailable, kUsed}, 0, why)) << why;
  }
  uint16_t at(uint64_t address) const {
    uint16_t value;
    std::memcpy(&value, &_bytes[address], 2);
    return value;
  }
  void put(uint64_t address, uint16_t value) { std::memcpy(&_bytes[address], &value, 2); }
  // The guest offers count more chains.
  void offer(uint16_t count) {
    uint16_t index = at(kAvailable + 2);
    for (uint16_t i = 0; i < count; ++i, ++index) put(kAvailable + 4 + 2 * (index % kSize), index % kSize);
    put(kAvailable + 2, index);
  }
  void setUsedEvent(uint16_t mark) { put(kAvailable + 4 + 2 * kSize, mark); }
  uint16_t availEvent() const { return at(kUsed + 4 + 8 * kSize); }
  uint16_t usedIndex() const { return at(kUsed + 2); }
  // Completes count chains and says whether the guest was called.
  bool completeAndNotify(uint16_t count) {
    for (uint16_t i = 0; i < count; ++i) {
      DescriptorChain chain;
      EXPECT_TRUE(_queue.peek(chain));
      _queue.complete(chain, 1);
    }
    _queue.notifyIfUsed(_call.get());
    uint64_t calls = 0;
    return read(_call.get(), &calls, sizeof calls) == sizeof calls && calls > 0;
  }

  std::vector<uint8_t> _bytes = std::vector<uint8_t>(0x1000, 0);
  GuestMemory _memory;
  SplitVirtqueue _queue;
  UniqueFd _call{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

TEST_F(QueueNotifications, WithTheEventIndexTheGuestIsCalledOnlyWhenTheUsedIndexPassesItsMark) {
  attach(true);
  offer(8);
  setUsedEvent(0);
  EXPECT_TRUE(completeAndNotify(1)) << "the first used entry passes mark 0";
  EXPECT_EQ(usedIndex(), 1);
  setUsedEvent(3);
  EXPECT_FALSE(completeAndNotify(1)) << "used index 2 has not passed mark 3";
  EXPECT_EQ(usedIndex(), 2) << "entries are published even when no call is due";
  EXPECT_TRUE(completeAndNotify(2)) << "used index 4 passed mark 3";
  // A mark the guest set wrong, far ahead: the guest loses its calls, the
  // queue goes on.
  setUsedEvent(40000);
  EXPECT_FALSE(completeAndNotify(2));
  EXPECT_EQ(usedIndex(), 6);
  offer(2);
  setUsedEvent(6);
  EXPECT_TRUE(completeAndNotify(2));
  EXPECT_EQ(usedIndex(), 8);
}

TEST_F(QueueNotifications, WithTheEventIndexTheDeviceAsksForAKickOnlyOnceItHasTakenEverything) {
  attach(true);
  EXPECT_EQ(availEvent(), 0) << "a new queue asks for a kick at the first chain";
  offer(3);
  _queue.holdKicks();
  completeAndNotify(3);
  EXPECT_EQ(availEvent(), 0) << "the mark stays behind while the device works";
  EXPECT_FALSE(_queue.armKicks());
  EXPECT_EQ(availEvent(), 3);
  // A chain offered as the device went idle is found by the arming.
  offer(1);
  EXPECT_TRUE(_queue.armKicks());
  EXPECT_EQ(at(kUsed), 0) << "the flags are not used with the event index";
}

TEST_F(QueueNotifications, WithoutTheEventIndexTheFlagsDecide) {
  attach(false);
  offer(4);
  put(kAvailable, 1);  // the guest wants no calls
  EXPECT_FALSE(completeAndNotify(1));
  EXPECT_EQ(usedIndex(), 1);
  put(kAvailable, 0);
  EXPECT_TRUE(completeAndNotify(1));
  _queue.holdKicks();
  EXPECT_EQ(at(kUsed), 1) << "kicks are held while the device works";
  completeAndNotify(2);
  EXPECT_FALSE(_queue.armKicks());
  EXPECT_EQ(at(kUsed), 0);
  EXPECT_EQ(availEvent(), 0) << "the mark is not written without the event index";
}

}  // namespace
}  // namespace movik
