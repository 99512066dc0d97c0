// A helper lives as long as its guest, and many run side by side: memory that
// a burst of streams took must come back once they have ended, not stay with
// the allocator or with buffers kept for streams that are gone or resting.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_machine.h"
#include "support/frame_peer.h"
#include "unix_sockets.h"

namespace movik {
namespace {

using test::FakeEvent;
using test::FakeMachine;
using test::FramePeer;
using test::HostService;
using Clock = std::chrono::steady_clock;

constexpr int kStreams = 64;
constexpr size_t kBlock = 256 * 1024;
// What a helper may keep above its resting size once a burst is over:
// allocator pages not yet given back, buffers kept for the next streams.
constexpr uint64_t kSlack = 8ull << 20;

uint64_t statusValue(pid_t pid, const char* name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::string format = std::string(name) + ": %llu";
  while (std::getline(status, line)) {
    unsigned long long value = 0;
    if (std::sscanf(line.c_str(), format.c_str(), &value) == 1) return value;
  }
  return 0;
}

// Sanitizers' allocators keep memory of their own: only the plain build tells
// what the helper gives back.
bool sanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

uint64_t residentBytes(pid_t pid) { return statusValue(pid, "VmRSS") * 1024; }
uint64_t threadCount(pid_t pid) { return statusValue(pid, "Threads"); }

uint64_t descriptorCount(pid_t pid) {
  uint64_t count = 0;
  if (DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* entry = readdir(folder)) count += entry->d_name[0] != '.';
    closedir(folder);
  }
  return count;
}

// Polls until the condition holds or a minute has passed: the helper is
// given every chance, and what the test checks is where it ends up.
bool eventually(const std::function<bool()>& condition) {
  auto until = Clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void writeBlocks(int fd, uint64_t total) {
  const std::string block(kBlock, 'x');
  for (uint64_t at = 0; at < total; at += kBlock) {
    if (!test::writeBytes(fd, block)) return;
  }
}

uint64_t readToEnd(int fd) {
  std::vector<char> buffer(kBlock);
  uint64_t total = 0;
  for (;;) {
    if (!test::readableWithin(fd, "readToEnd")) return total;
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return total;
    total += static_cast<uint64_t>(n);
  }
}

// Control streams, by i % 3: one that moves its bytes and ends in order; one
// whose client reads nothing until the guest is held back at the stream's
// credit, and then vanishes; one whose guest cuts it off in the middle of the
// client's data.
void controlStream(int i, UniqueFd client, UniqueFd guest) {
  switch (i % 3) {
    case 0: {
      std::thread toHost([&] {
        writeBlocks(guest.get(), 4 << 20);
        ::shutdown(guest.get(), SHUT_WR);
      });
      readToEnd(client.get());
      toHost.join();
      break;
    }
    case 1:
      test::writeUntilHeldBack(guest.get());
      client.reset();
      break;
    case 2: {
      std::thread toGuest([&] { writeBlocks(client.get(), 4 << 20); });
      test::readBytes(guest.get(), 1 << 20);
      ::shutdown(guest.get(), SHUT_RDWR);
      toGuest.join();
      break;
    }
  }
}

// Waits until what waits unread at fd has stopped growing for a while.
void waitUntilStill(int fd) {
  int before = -1;
  for (int still = 0; still < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int now = 0;
    ::ioctl(fd, FIONREAD, &now);
    still = now == before ? still + 1 : 0;
    before = now;
  }
}

// Egress streams, by i % 3: both ways in order; a host service that reads
// nothing while the guest sends all the helper takes, and then vanishes; a guest that
// breaks the frame format.
void egressStream(int i, UniqueFd guestEnd, UniqueFd host) {
  FramePeer guest(std::move(guestEnd), true, [](const uint8_t*, uint64_t) {});
  switch (i % 3) {
    case 0: {
      std::thread fromHost([&] {
        readToEnd(host.get());
        writeBlocks(host.get(), 1 << 20);
        ::shutdown(host.get(), SHUT_WR);
      });
      const std::string block(kBlock, 'g');
      for (int k = 0; k < 16 && guest.send(block); ++k) {
      }
      guest.sendEnd();
      guest.waitForHostEnd();
      fromHost.join();
      break;
    }
    case 1: {
      // The guest sends until the helper takes no more; the service then
      // vanishes, and the guest's stream is cut off.
      std::thread toHost([&] { guest.send(std::string(1 << 20, 's')); });
      waitUntilStill(host.get());
      host.reset();
      toHost.join();
      guest.waitForHostEnd();
      break;
    }
    case 2:
      guest.sendRaw(std::string("\x7f\xff\xff\xff", 4) + std::string(1000, 'b'));
      readToEnd(host.get());
      break;
  }
}

TEST(BurstMemory, ResidentMemoryComesBackOnceABurstOfStreamsHasEnded) {
  FakeMachine fake;
  HostService service(fake.runDir() + "/web.sock");
  ASSERT_TRUE(service.listening());
  fake.script["guestPorts"] = {5000};
  fake.launchRun();
  ASSERT_FALSE(fake.waitLine("booted").is_null()) << fake.err();
  fake.writeInput(R"({"op":"egress.open","port":6001,"socket":"web.sock"})" "\n");
  ASSERT_FALSE(fake.waitLine("egress.ready").is_null()) << fake.out();
  // Clients that stay through the burst, as a parent's own connections do:
  // the memory must come back while streams still live, not only once none
  // is left.
  constexpr int kStaying = 2;
  UniqueFd stays[kStaying];
  UniqueFd staysGuest[kStaying];
  for (int k = 0; k < kStaying; ++k) {
    stays[k] = test::connectClient(fake.runDir() + "/control.sock");
    ASSERT_TRUE(stays[k]);
    FakeEvent guest = fake.waitFake("guestConnection");
    ASSERT_TRUE(guest);
    staysGuest[k] = std::move(guest.fd);
    ASSERT_TRUE(test::writeBytes(staysGuest[k].get(), "hello"));
    ASSERT_EQ(test::readBytes(stays[k].get(), 5), "hello");
  }
  // The writer of the device's diagnostic lines starts with its first line
  // and stays for good: a guest that breaks the frame format says one
  // before the count.
  {
    FakeEvent connection = fake.connectGuest(6001);
    ASSERT_TRUE(connection && connection.line.value("accepted", false)) << connection.line;
    UniqueFd host = service.accept();
    ASSERT_TRUE(host);
    egressStream(2, std::move(connection.fd), std::move(host));
    ASSERT_TRUE(fake.waitErr("the connection is closed")) << fake.err();
  }
  const pid_t helper = fake.pid();
  const uint64_t baseline = residentBytes(helper);
  // Threads and descriptors with only the staying streams: the device's
  // thread runs already, and the burst may add to neither for good.
  const uint64_t threads = threadCount(helper);
  const uint64_t descriptors = descriptorCount(helper);

  std::atomic<bool> sampling{true};
  std::atomic<uint64_t> peak{baseline};
  std::thread sampler([&] {
    while (sampling.load()) {
      peak.store(std::max(peak.load(), residentBytes(helper)));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<std::thread> streams;
  for (int i = 0; i < kStreams; ++i) {
    UniqueFd client = test::connectClient(fake.runDir() + "/control.sock");
    ASSERT_TRUE(client);
    FakeEvent guest = fake.waitFake("guestConnection");
    ASSERT_TRUE(guest && guest.line.value("served", false)) << guest.line;
    streams.emplace_back(controlStream, i, std::move(client), std::move(guest.fd));
  }
  // The staying clients take at once all that waited for them while the
  // guest was held back, and then rest: what the helper kept for them goes
  // back while they live.
  for (int k = 0; k < kStaying; ++k) {
    streams.emplace_back([&, k] {
      const uint64_t held = test::writeUntilHeldBack(staysGuest[k].get());
      EXPECT_EQ(test::readBytes(stays[k].get(), held).size(), held);
    });
  }
  for (int i = 0; i < kStreams; ++i) {
    FakeEvent connection = fake.connectGuest(6001);
    ASSERT_TRUE(connection && connection.line.value("accepted", false)) << connection.line;
    UniqueFd host = service.accept();
    ASSERT_TRUE(host);
    streams.emplace_back(egressStream, i, std::move(connection.fd), std::move(host));
  }
  for (auto& stream : streams) stream.join();
  const auto ended = Clock::now();
  sampling.store(false);
  sampler.join();
  if (!sanitizedBuild()) {
    // The burst took more than the slack, or the check below would prove nothing.
    EXPECT_GT(peak.load(), baseline + kSlack);
    EXPECT_TRUE(eventually([&] { return residentBytes(helper) <= baseline + kSlack; }))
        << residentBytes(helper) / 1024 << " KiB resident, " << baseline / 1024 << " KiB before the burst";
    const double seconds = std::chrono::duration<double>(Clock::now() - ended).count();
    std::cout << "resident: " << baseline / 1024 << " KiB before, at least " << peak.load() / 1024
              << " KiB in the burst, " << residentBytes(helper) / 1024 << " KiB " << seconds << " s after its end\n";
  }
  for (int k = 0; k < kStaying; ++k) {
    ASSERT_TRUE(test::writeBytes(stays[k].get(), "still here"));
    EXPECT_EQ(test::readBytes(staysGuest[k].get(), 10), "still here");
  }
  // Every stream of the burst has ended: the helper's threads and
  // descriptors are back.
  EXPECT_TRUE(eventually([&] { return threadCount(helper) <= threads; })) << threadCount(helper) << " threads";
  EXPECT_TRUE(eventually([&] { return descriptorCount(helper) <= descriptors; }))
      << descriptorCount(helper) << " descriptors";
}

}  // namespace
}  // namespace movik
