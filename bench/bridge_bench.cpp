// Moves the same bytes (1 GiB unless told otherwise) through a bridge (as
// egress connections use, framed toward the guest) in each direction, and
// for comparison straight over one unix socketpair and through socat between
// two unix sockets (with the bridge's own 64 KiB buffer, the baseline, and
// with socat's default). The writer and
// the reader of every transfer are processes of their own, as a user's
// programs are; only the relay (a bridge) runs in this one. Each round
// measures every contender once, one after the other, so that the machine's
// drifting load weighs on each figure and its baseline alike; the ratios
// are taken within each round and printed as the median of the rounds with
// their range, next to the memory that live bridges hold.
//
//   movik_bridge_bench [MiB] [rounds]
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/socket_address.h"
#include "bridge/bridge.h"
#include "bridge/socket_io.h"
#include "platform/stream_connection.h"
#include "platform/unique_fd.h"
#include "process_transfer.h"
#include "rounds.h"
#include "stream_pattern.h"
#include "support/frame_peer.h"

extern char** environ;

namespace movik::bench {
namespace {

constexpr size_t kIoSize = 256 * 1024;

void socketPair(UniqueFd& a, UniqueFd& b) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("socketpair");
    std::exit(1);
  }
  a.reset(fds[0]);
  b.reset(fds[1]);
}

TransferResult direct(uint64_t total, uint64_t expected) {
  UniqueFd a, b;
  socketPair(a, b);
  return transferBetweenProcesses(std::move(a), Speech::plain, std::move(b), Speech::plain, total, expected);
}

UniqueFd listenAt(const std::string& path) {
  sockaddr_un address;
  fillAddress(address, path);
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd.get(), 1) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

// socat joins two unix sockets the bench listens on; the bytes go in at one
// and come out at the other. bufferSize 0 leaves socat at its default
// (8 KiB); the bridges read 64 KiB at a time, and socat with the same is the
// fair baseline. Its CPU time is socat's own.
std::optional<TransferResult> socat(uint64_t total, uint64_t expected, size_t bufferSize) {
  char folder[] = "/tmp/mvk-bench.XXXXXX";
  if (mkdtemp(folder) == nullptr) return std::nullopt;
  std::string first = std::string(folder) + "/a.sock", second = std::string(folder) + "/b.sock";
  UniqueFd listenA = listenAt(first), listenB = listenAt(second);
  std::string left = "UNIX-CONNECT:" + first, right = "UNIX-CONNECT:" + second;
  std::string size = std::to_string(bufferSize);
  std::vector<char*> argv = {const_cast<char*>("socat")};
  if (bufferSize > 0) {
    argv.push_back(const_cast<char*>("-b"));
    argv.push_back(size.data());
  }
  argv.insert(argv.end(), {left.data(), right.data(), nullptr});
  pid_t child;
  if (posix_spawnp(&child, "socat", nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  UniqueFd in(accept4(listenA.get(), nullptr, nullptr, SOCK_CLOEXEC));
  UniqueFd out(accept4(listenB.get(), nullptr, nullptr, SOCK_CLOEXEC));
  listenA.reset();
  listenB.reset();
  TransferResult result =
      transferBetweenProcesses(std::move(in), Speech::plain, std::move(out), Speech::plain, total, expected);
  int status;
  rusage usage;
  wait4(child, &status, 0, &usage);
  result.relayCpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  unlink(first.c_str());
  unlink(second.c_str());
  rmdir(folder);
  return result;
}

// One bridge over two socketpairs, and a wait for its end.
struct LiveBridge {
  UniqueFd hostClient;
  UniqueFd guestPeer;
  std::shared_ptr<Bridge> bridge;
  std::mutex lock;
  std::condition_variable endedChanged;
  bool ended = false;

  LiveBridge() {
    UniqueFd hostEnd, guestEnd;
    socketPair(hostClient, hostEnd);
    socketPair(guestPeer, guestEnd);
    bridge = Bridge::initWithConnection(std::make_shared<StreamConnection>(std::move(guestEnd)));
    bridge->setOnEnd([this](const std::shared_ptr<Bridge>&) {
      std::lock_guard<std::mutex> held(lock);
      ended = true;
      endedChanged.notify_all();
    });
    bridge->startWithHostSocket(hostEnd.release());
  }
  void waitForEnd() {
    std::unique_lock<std::mutex> held(lock);
    endedChanged.wait(held, [this] { return ended; });
  }
  ~LiveBridge() {
    bridge->abort();
    waitForEnd();
  }
};

// Both ends of the transfer go to the child processes; the bridge ends by
// itself once they have ended their streams in order.
TransferResult throughBridge(bool toGuest, uint64_t total, uint64_t expected) {
  LiveBridge live;
  TransferResult result =
      toGuest ? transferBetweenProcesses(std::move(live.hostClient), Speech::plain, std::move(live.guestPeer),
                                         Speech::framed, total, expected)
              : transferBetweenProcesses(std::move(live.guestPeer), Speech::framed, std::move(live.hostClient),
                                         Speech::plain, total, expected);
  live.waitForEnd();
  return result;
}

struct Memory {
  uint64_t residentKiB = 0;
};

Memory processMemory() {
  std::ifstream status("/proc/self/status");
  Memory memory;
  std::string line;
  while (std::getline(status, line)) {
    unsigned long long value = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %llu", &value) == 1) memory.residentKiB = value;
  }
  return memory;
}

void writePattern(int fd, uint64_t total) {
  sendPattern(total, kIoSize, [fd](const uint8_t* data, uint64_t length) { return writeAll(fd, data, length); });
}

void readCount(int fd, uint64_t total) {
  std::vector<uint8_t> buffer(kIoSize);
  for (uint64_t got = 0; got < total;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n <= 0) return;
    got += static_cast<uint64_t>(n);
  }
}

// Memory per live bridge: many bridges, each having moved 2 MiB each way
// (so that its ring and its stacks have been touched), all still running.
Memory perBridge(int count) {
  Memory before = processMemory();
  std::vector<std::unique_ptr<LiveBridge>> bridges;
  std::vector<std::unique_ptr<test::FramePeer>> peers;
  constexpr uint64_t kTraffic = 2 << 20;
  for (int i = 0; i < count; ++i) {
    auto live = std::make_unique<LiveBridge>();
    std::thread toGuest([&] { writePattern(live->hostClient.get(), kTraffic); });
    auto peer =
        std::make_unique<test::FramePeer>(std::move(live->guestPeer), true, [](const uint8_t*, uint64_t) {});
    std::thread toHost([&] {
      sendPattern(kTraffic, kIoSize, [&](const uint8_t* d, uint64_t n) { return peer->send(d, n); });
    });
    readCount(live->hostClient.get(), kTraffic);
    toHost.join();
    peer->waitForReceived(kTraffic);
    peers.push_back(std::move(peer));
    toGuest.join();
    bridges.push_back(std::move(live));
  }
  Memory after = processMemory();
  for (auto& live : bridges) live->bridge->abort();
  peers.clear();
  bridges.clear();
  return {(after.residentKiB - before.residentKiB) / count};
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

enum Contender { kDirect, kSocat, kSocatDefault, kBridgeIn, kBridgeOut, kContenders };

const char* const kNames[kContenders] = {"direct socketpair", "socat -b 65536 (baseline)",
                                         "socat, default 8 KiB buffer", "bridge, host to guest",
                                         "bridge, guest to host"};

int run(const RoundsPlan& plan) {
  const uint64_t mib = plan.mib;
  const int rounds = plan.rounds;
  signal(SIGPIPE, SIG_IGN);
  uint64_t total = mib << 20;
  uint64_t expected = expectedHash(total);
  bool allExact = true;
  bool socatRuns = true;
  std::vector<double> rate[kContenders];
  std::vector<double> cpuPerGiB[kContenders];
  // Ratios within each round: [direction][bridge/socat, bridge/direct]
  std::vector<double> ratios[2][2];
  std::printf("moving %llu MiB each time, %d rounds; writers and readers are processes of their own\n",
              static_cast<unsigned long long>(mib), rounds);
  runRounds(plan, [&](int round) {
    double r[kContenders];
    for (int c = 0; c < kContenders; ++c) {
      TransferResult result;
      switch (c) {
        case kDirect: result = direct(total, expected); break;
        case kSocat:
        case kSocatDefault: {
          auto measured = socat(total, expected, c == kSocat ? kBridgeReadSize : 0);
          socatRuns = socatRuns && measured.has_value();
          result = measured.value_or(TransferResult{});
          break;
        }
        case kBridgeIn: result = throughBridge(true, total, expected); break;
        case kBridgeOut: result = throughBridge(false, total, expected); break;
      }
      allExact = allExact && result.exact;
      if (!result.exact) std::printf("%s: CORRUPT or failed in round %d\n", kNames[c], round + 1);
      r[c] = result.mibPerSecond;
      rate[c].push_back(result.mibPerSecond);
      cpuPerGiB[c].push_back(result.relayCpuSeconds / (static_cast<double>(total) / (1 << 30)));
    }
    for (int d = 0; d < 2; ++d) {
      double bridgeRate = r[kBridgeIn + d];
      ratios[d][0].push_back(ratio(bridgeRate, r[kSocat]));
      ratios[d][1].push_back(ratio(bridgeRate, r[kDirect]));
    }
    std::printf("round %d: bridge/socat in %.2f out %.2f\n", round + 1, ratios[0][0].back(), ratios[1][0].back());
    std::fflush(stdout);
  });
  if (!socatRuns) std::printf("socat could not be run\n");
  std::printf("%-30s %9s %21s %16s\n", "median of rounds", "MiB/s", "(range)", "relay CPU s/GiB");
  for (int c = 0; c < kContenders; ++c) {
    Spread s = spreadOf(rate[c]);
    Spread cpu = spreadOf(cpuPerGiB[c]);
    std::printf("%-30s %9.1f  (%8.1f - %8.1f) %10.2f\n", kNames[c], s.median, s.low, s.high, cpu.median);
  }
  const char* direction[2] = {"host to guest", "guest to host"};
  const char* ratioNames[2] = {"bridge/socat", "bridge/direct"};
  for (int d = 0; d < 2; ++d) {
    std::printf("%s:", direction[d]);
    for (int k = 0; k < 2; ++k) {
      Spread s = spreadOf(ratios[d][k]);
      std::printf("  %s %.2f (%.2f-%.2f)", ratioNames[k], s.median, s.low, s.high);
    }
    std::printf("\n");
  }
  constexpr int kBridges = 32;
  Memory bridge = perBridge(kBridges);
  // Resident: what the process holds more per bridge, measured. Reserved:
  // the address space of the bridge's own thread stacks and ring, which the
  // system backs only where touched.
  uint64_t stacksKiB = (bridgeThreadStackSize(true) + 2 * bridgeThreadStackSize(false)) / 1024;
  std::printf("memory per live bridge (%d live, each after 2 MiB each way): %llu KiB resident; reserved: %llu KiB "
              "of stacks + %llu KiB ring\n",
              kBridges, static_cast<unsigned long long>(bridge.residentKiB),
              static_cast<unsigned long long>(stacksKiB), static_cast<unsigned long long>(kRingSize / 1024));
  return allExact ? 0 : 1;
}

}  // namespace
}  // namespace movik::bench

int main(int argc, char** argv) { return movik::bench::run(movik::bench::roundsPlan(argc, argv)); }
