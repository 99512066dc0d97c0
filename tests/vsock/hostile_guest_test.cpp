// The socket device against a guest that means harm, through the in-process
// front-end and driver: buffers too small to use, driver resets without end,
// queues of its own choosing, floods of requests, and the device ending its
// streams while the guest still has bytes in them.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/socket_harness.h"
#include "platform/vsock/device_diagnostics.h"
#include "platform/vsock/vsock_device.h"
#include "platform/vsock/vsock_transport.h"
#include "vsock/vsock_rig.h"

namespace movik {
namespace {

using test::GuestKey;
using test::GuestStream;
using test::Rig;
using test::deviceLines;
using test::StderrCapture;
using test::VhostUserFrontEnd;
using test::VsockGuestDriver;

// The device thread's id, found by its name; 0 when there is none.
pid_t deviceThread() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return 0;
  pid_t found = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "movik-vsock") found = static_cast<pid_t>(std::stol(entry->d_name));
  }
  closedir(tasks);
  return found;
}

// The CPU time a thread of this process has used, by its own clock.
uint64_t threadCpuNs(pid_t tid) {
  clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return 0;
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t wallNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(t.tv_nsec);
}

size_t lineCount(const std::string& text) {
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

// A guest that posts one receive buffer with room for a header and no
// payload, while the host has bytes for it and it has credit: nothing can go
// out until a larger buffer comes, and the device waits for it asleep.
TEST(VsockHostileGuestTest, AHeaderOnlyReceiveBufferWithDataWaitingLeavesTheDeviceIdle) {
  VsockGuestDriver::Options options;
  options.receiveBuffers = 1;
  options.receiveBufferBytes = kPacketHeaderBytes;
  Rig rig(options);
  ASSERT_TRUE(rig.started);
  rig.guest->listen(5000);
  std::shared_ptr<Connection> connection = rig.connect(5000);
  ASSERT_TRUE(connection);
  GuestKey key = rig.acceptedOn(5000);
  ASSERT_EQ(send(connection->fileDescriptor(), "hello", 5, MSG_NOSIGNAL), 5);
  pid_t thread = deviceThread();
  ASSERT_NE(thread, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  uint64_t cpuBefore = threadCpuNs(thread);
  uint64_t wallBefore = wallNs();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  uint64_t cpu = threadCpuNs(thread) - cpuBefore;
  uint64_t wall = wallNs() - wallBefore;
  EXPECT_LT(cpu * 10, wall) << cpu << " ns of CPU in " << wall << " ns";

  std::vector<uint8_t> reply;
  std::string why;
  EXPECT_TRUE(rig.frontEnd->getConfig(8, reply, why)) << why;
  EXPECT_EQ(rig.guest->snapshot(key).received, "");
  StderrCapture errors;
  rig.guest.reset();
  rig.device->shutDown();
  std::string said = deviceLines(errors);
  EXPECT_EQ(said.find("did not stop"), std::string::npos) << said;
}

TEST(VsockHostileGuestTest, AReceiveBufferWithRoomForOneByteCarriesOneByteAPacket) {
  VsockGuestDriver::Options options;
  options.receiveBuffers = 1;
  options.receiveBufferBytes = kPacketHeaderBytes + 1;
  Rig rig(options);
  ASSERT_TRUE(rig.started);
  rig.guest->listen(5000);
  std::shared_ptr<Connection> connection = rig.connect(5000);
  ASSERT_TRUE(connection);
  GuestKey key = rig.acceptedOn(5000);
  ASSERT_EQ(send(connection->fileDescriptor(), "hello", 5, MSG_NOSIGNAL), 5);
  EXPECT_TRUE(rig.guest->waitFor([&](VsockGuestDriver& g) { return g.stream(key)->received == "hello"; }))
      << rig.guest->snapshot(key).received;
  EXPECT_EQ(rig.guest->snapshot(key).largestData, 1u);
}

// Offers on the transmit queue a chain whose buffer lies outside the guest's
// memory, with the driver gone: the ring is broken at that index.
void offerBrokenHead(VhostUserFrontEnd& f) {
  uint8_t* d = f.guest(f.descriptorTable(1)) + 16 * 127;
  uint64_t address = VhostUserFrontEnd::kMemoryBytes - 10;
  uint32_t length = 44;
  std::memset(d, 0, 16);
  std::memcpy(d, &address, 8);
  std::memcpy(d + 8, &length, 4);
  uint8_t* ring = f.guest(f.availableRing(1));
  uint16_t offered = std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(ring + 2)).load();
  uint16_t head = 127;
  std::memcpy(ring + 4 + 2 * (offered % VhostUserFrontEnd::kQueueSize), &head, 2);
  std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(ring + 2)).store(offered + 1, std::memory_order_release);
  uint64_t one = 1;
  ASSERT_EQ(write(f.kickFd(1), &one, sizeof one), 8);
}

// Restarts both queues as the emulator does on a reset of the guest's
// driver, each where it stood.
bool restartQueues(VhostUserFrontEnd& f, std::string& why) {
  uint32_t base[2];
  for (uint32_t q = 0; q < 2; ++q) {
    if (!f.stopQueue(q, base[q], why)) return false;
  }
  for (uint32_t q = 0; q < 2; ++q) {
    if (!f.setUpQueue(q, VhostUserFrontEnd::kQueueSize, static_cast<uint16_t>(base[q]), why)) return false;
  }
  uint64_t one = 1;
  return write(f.kickFd(1), &one, sizeof one) == 8;
}

TEST(VsockHostileGuestTest, AThousandDriverResetsOverABrokenHeadSayLittle) {
  Rig rig;
  ASSERT_TRUE(rig.started);
  rig.guest.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  StderrCapture errors;
  uint64_t began = wallNs();
  offerBrokenHead(*rig.frontEnd);
  for (int reset = 0; reset < 1000; ++reset) {
    std::string why;
    ASSERT_TRUE(restartQueues(*rig.frontEnd, why)) << why;
  }
  std::vector<uint8_t> reply;
  std::string why;
  EXPECT_TRUE(rig.frontEnd->getConfig(8, reply, why)) << why;
  uint64_t seconds = (wallNs() - began) / 1'000'000'000ULL + 1;
  std::string said = deviceLines(errors);
  EXPECT_NE(said.find("outside the guest's memory"), std::string::npos) << said;
  // A line a second at most for each kind of fault.
  EXPECT_LE(lineCount(said), seconds * kGuestFaultKinds) << said;
}

TEST(VsockHostileGuestTest, AQueueOfTheGuestsChoosingThatCannotBeServedWaitsForANewSetUp) {
  Rig rig;
  ASSERT_TRUE(rig.started);
  rig.guest.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  StderrCapture errors;
  std::string why;
  uint32_t base;
  ASSERT_TRUE(rig.frontEnd->stopQueue(0, base, why)) << why;
  ASSERT_TRUE(rig.frontEnd->stopQueue(1, base, why)) << why;
  ASSERT_TRUE(rig.frontEnd->setUpQueue(0, VhostUserFrontEnd::kQueueSize, 0, why)) << why;
  ASSERT_TRUE(rig.frontEnd->setUpQueue(1, 100, 0, why)) << why;
  std::string said = deviceLines(errors);
  EXPECT_NE(said.find("vsock: the guest's queue 1"), std::string::npos) << said;
  EXPECT_NE(said.find("size 100"), std::string::npos) << said;
  EXPECT_EQ(said.find("emulator"), std::string::npos) << said;

  // The guest's driver starts afresh, and is served.
  ASSERT_TRUE(rig.frontEnd->stopQueue(0, base, why)) << why;
  ASSERT_TRUE(rig.frontEnd->stopQueue(1, base, why)) << why;
  ASSERT_TRUE(rig.frontEnd->setUpQueue(0, VhostUserFrontEnd::kQueueSize, 0, why)) << why;
  ASSERT_TRUE(rig.frontEnd->setUpQueue(1, VhostUserFrontEnd::kQueueSize, 0, why)) << why;
  rig.guest = std::make_unique<VsockGuestDriver>(*rig.frontEnd, VsockGuestDriver::Options{});
  rig.guest->listen(5000);
  std::shared_ptr<Connection> connection = rig.connect(5000);
  ASSERT_TRUE(connection);
  GuestKey key = rig.acceptedOn(5000);
  rig.guest->send(key, "served again", true);
  EXPECT_EQ(test::readToEnd(connection->fileDescriptor()), "served again");
}

// The stream table filled with requests the machine queue has not decided
// on, then more: each of those is answered with a reset, however few
// receive buffers the guest gives for the answers.
TEST(VsockHostileGuestTest, EveryRequestOverAFullTableIsReset) {
  VsockGuestDriver::Options options;
  options.receiveBuffers = 8;
  Rig rig(options);
  ASSERT_TRUE(rig.started);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  rig.queue.post([released] { released.wait(); });

  std::vector<GuestKey> held, over;
  for (size_t i = 0; i < kMaxStreams; ++i) held.push_back(rig.guest->connect(6001));
  for (int i = 0; i < 127; ++i) over.push_back(rig.guest->connect(6001));
  bool allReset = rig.guest->waitFor(
      [&](VsockGuestDriver& g) {
        for (GuestKey key : over) {
          if (!g.stream(key)->reset) return false;
        }
        return true;
      },
      60000);
  size_t reset = 0, heldReset = 0;
  for (GuestKey key : over) reset += rig.guest->snapshot(key).reset;
  for (GuestKey key : held) heldReset += rig.guest->snapshot(key).reset;
  release.set_value();
  EXPECT_TRUE(allReset) << reset << " of 127 reset";
  EXPECT_EQ(heldReset, 0u);
}

// The guest sent within its credit while the host end did not read; then
// its driver goes away. The host end gets every byte, then the end.
TEST(VsockHostileGuestTest, ABacklogIsDeliveredWholeWhenTheQueuesStop) {
  Rig rig;
  ASSERT_TRUE(rig.started);
  rig.guest->listen(5000);
  std::shared_ptr<Connection> connection = rig.connect(5000);
  ASSERT_TRUE(connection);
  GuestKey key = rig.acceptedOn(5000);
  std::string bytes = test::pattern(250000, 11);
  rig.guest->send(key, bytes);
  ASSERT_TRUE(rig.guest->waitFor(
      [&](VsockGuestDriver& g) { return g.stream(key)->toSend.empty() && g.allTransmitted(); }));
  rig.guest.reset();
  uint32_t base;
  std::string why;
  ASSERT_TRUE(rig.frontEnd->stopQueue(0, base, why)) << why;
  ASSERT_TRUE(rig.frontEnd->stopQueue(1, base, why)) << why;
  std::string got = test::readToEnd(connection->fileDescriptor());
  EXPECT_TRUE(got == bytes) << got.size() << " of " << bytes.size() << " bytes";
}

// A shut-down device lets go of the emulator's socket, the guest's memory
// and its descriptors at once, not when it is destroyed.
TEST(VsockHostileGuestTest, AShutDownDeviceClosesTheEmulatorsSocket) {
  Rig rig;
  ASSERT_TRUE(rig.started);
  rig.guest.reset();
  rig.device->shutDown();
  pollfd p{rig.frontEnd->channel(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char byte;
  EXPECT_EQ(recv(rig.frontEnd->channel(), &byte, 1, MSG_DONTWAIT), 0);
}

// The emulator hands a running queue a new kick descriptor: the queue goes
// on where it stands, and the chains it served are not served again.
TEST(VsockHostileGuestTest, ANewKickDescriptorGoesOnWhereTheQueueStands) {
  Rig rig;
  ASSERT_TRUE(rig.started);
  rig.guest->listen(5000);
  std::shared_ptr<Connection> connection = rig.connect(5000);
  ASSERT_TRUE(connection);
  GuestKey key = rig.acceptedOn(5000);
  rig.guest->send(key, "first");
  char got[5];
  ASSERT_EQ(recv(connection->fileDescriptor(), got, 5, MSG_WAITALL), 5);
  ASSERT_TRUE(rig.guest->waitFor([&](VsockGuestDriver& g) { return g.allTransmitted(); }));
  std::vector<uint8_t> payload(8, 0);
  payload[0] = 1;
  std::string why;
  ASSERT_TRUE(rig.frontEnd->request(12, payload, {rig.frontEnd->kickFd(1)}, nullptr, why)) << why;
  rig.guest->send(key, "second", true);
  EXPECT_EQ(test::readToEnd(connection->fileDescriptor()), "second");
  EXPECT_FALSE(rig.guest->snapshot(key).reset);
}

// What the guest offered on a transmit queue the emulator had disabled
// before stopping it is given back unread.
TEST(VsockHostileGuestTest, ADisabledQueueIsStoppedWithoutEffect) {
  Rig rig;
  ASSERT_TRUE(rig.started);
  rig.guest->listen(5000);
  std::shared_ptr<Connection> connection = rig.connect(5000);
  ASSERT_TRUE(connection);
  GuestKey key = rig.acceptedOn(5000);
  std::vector<uint8_t> disable(8, 0);
  disable[0] = 1;
  std::string why;
  ASSERT_TRUE(rig.frontEnd->request(18, disable, {}, nullptr, why)) << why;
  std::vector<uint8_t> reply;
  ASSERT_TRUE(rig.frontEnd->request(1, {}, {}, &reply, why)) << why;
  rig.guest->send(key, "never taken");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  rig.guest.reset();
  uint32_t base;
  ASSERT_TRUE(rig.frontEnd->stopQueue(0, base, why)) << why;
  ASSERT_TRUE(rig.frontEnd->stopQueue(1, base, why)) << why;
  EXPECT_EQ(test::readToEnd(connection->fileDescriptor()), "");
  EXPECT_EQ(base, 2u);  // the response and the data: both given back
}

// A request the machine queue cannot decide on (it is busy, here held) is
// refused after a while rather than left waiting for good.
TEST(VsockHostileGuestTest, ARequestNobodyDecidesOnIsRefusedInTime) {
  Rig rig;
  ASSERT_TRUE(rig.started);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  rig.queue.post([released] { released.wait(); });
  GuestKey key = rig.guest->connect(6001);
  bool reset = rig.guest->waitFor([&](VsockGuestDriver& g) { return g.stream(key)->reset; },
                                  static_cast<int>(kDecisionNs / 1'000'000) + 10000);
  release.set_value();
  EXPECT_TRUE(reset);
}

// A device thread held on purpose: shutDown says so and returns, rather
// than keep the machine queue (and so every stop) waiting.
TEST(VsockHostileGuestTest, AShutDownDoesNotWaitForAHeldDeviceThreadForGood) {
  Rig rig;
  ASSERT_TRUE(rig.started);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  rig.device->runOnDeviceThread([released, &holding] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  rig.guest.reset();
  StderrCapture errors;
  rig.device->shutDown();
  std::string said = deviceLines(errors);
  release.set_value();
  EXPECT_NE(said.find("vsock: the socket device's thread did not stop within 3 s"), std::string::npos) << said;
}

}  // namespace
}  // namespace movik
