// Moves the same bytes (1 GiB unless told otherwise) through a raw and a
// framed bridge in each direction, and for comparison straight over one unix
// socketpair and through socat between two unix sockets (with the bridges'
// own 64 KiB buffer, the baseline, and with socat's default); checks each arrival
// by its hash and prints throughputs, their ratios, and the memory that live
// bridges hold.
//
//   movik_bridge_bench [MiB]
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/socket_address.h"
#include "bridge/bridge.h"
#include "bridge/socket_io.h"
#include "platform/stream_connection.h"
#include "platform/unique_fd.h"
#include "support/frame_peer.h"

extern char** environ;

namespace movik::bench {
namespace {

constexpr size_t kIoSize = 256 * 1024;
// Odd-sized, so that no two consecutive copies line up with any buffer.
constexpr size_t kPatternSize = (4 << 20) + 1;

const std::vector<uint8_t>& pattern() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> out(kPatternSize);
    std::mt19937_64 generator(2026);
    for (auto& byte : out) byte = static_cast<uint8_t>(generator());
    return out;
  }();
  return bytes;
}

uint64_t rotl(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

// A position-sensitive hash of a byte stream, whatever pieces it comes in:
// four independent lanes over 32-byte blocks, fast enough not to be what
// any measurement here waits for.
class StreamHash {
 public:
  void add(const uint8_t* data, size_t length) {
    _total += length;
    if (_fill > 0) {
      size_t take = std::min(length, sizeof _pending - _fill);
      std::memcpy(_pending + _fill, data, take);
      _fill += take;
      data += take;
      length -= take;
      if (_fill < sizeof _pending) return;
      block(_pending);
      _fill = 0;
    }
    while (length >= 32) {
      block(data);
      data += 32;
      length -= 32;
    }
    std::memcpy(_pending, data, length);
    _fill = length;
  }
  uint64_t digest() const {
    uint64_t h = _total;
    for (uint64_t lane : _lanes) h = rotl(h ^ lane, 27) * kPrime1;
    for (size_t i = 0; i < _fill; ++i) h = (h ^ _pending[i]) * kPrime2;
    return h;
  }
  uint64_t total() const { return _total; }

 private:
  static constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
  static constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
  void block(const uint8_t* data) {
    for (int i = 0; i < 4; ++i) {
      uint64_t word;
      std::memcpy(&word, data + 8 * i, 8);
      _lanes[i] = rotl(_lanes[i] + word * kPrime2, 31) * kPrime1;
    }
  }
  uint64_t _lanes[4] = {1, 2, 3, 4};
  uint8_t _pending[32] = {};
  size_t _fill = 0;
  uint64_t _total = 0;
};

// Calls send with consecutive slices of the repeated pattern, total bytes in all.
bool sendPattern(uint64_t total, const std::function<bool(const uint8_t*, uint64_t)>& send) {
  const auto& bytes = pattern();
  uint64_t at = 0;
  while (at < total) {
    uint64_t offset = at % kPatternSize;
    uint64_t piece = std::min<uint64_t>({total - at, kIoSize, kPatternSize - offset});
    if (!send(bytes.data() + offset, piece)) return false;
    at += piece;
  }
  return true;
}

uint64_t expectedHash(uint64_t total) {
  StreamHash hash;
  sendPattern(total, [&](const uint8_t* data, uint64_t length) {
    hash.add(data, length);
    return true;
  });
  return hash.digest();
}

// The sender of every measurement stays at most kAhead bytes ahead of what
// has arrived. A raw bridge queues what the guest sends without holding the
// guest back until 8 MiB wait; on two shared cores a descheduled reader
// would otherwise turn the measure into one of that queue's limit. A guest behind a virtual machine's vsock never gets this far ahead of
// a local reader; the same pacing applies to every contender alike.
constexpr uint64_t kAhead = 4 << 20;

class Progress {
 public:
  void arrived(uint64_t length) {
    _arrived.fetch_add(length);
    std::lock_guard<std::mutex> held(_lock);
    _changed.notify_one();
  }
  void awaitRoom(uint64_t sent) {
    if (sent < kAhead + _arrived.load()) return;
    std::unique_lock<std::mutex> held(_lock);
    _changed.wait(held, [&] { return sent < kAhead + _arrived.load(); });
  }

 private:
  std::atomic<uint64_t> _arrived{0};
  std::mutex _lock;
  std::condition_variable _changed;
};

bool sendPaced(uint64_t total, Progress& progress, const std::function<bool(const uint8_t*, uint64_t)>& send) {
  uint64_t sent = 0;
  return sendPattern(total, [&](const uint8_t* data, uint64_t length) {
    progress.awaitRoom(sent);
    sent += length;
    return send(data, length);
  });
}

void writePattern(int fd, uint64_t total, bool shutdownAfter, Progress& progress) {
  sendPaced(total, progress, [fd](const uint8_t* data, uint64_t length) { return writeAll(fd, data, length); });
  if (shutdownAfter) shutdown(fd, SHUT_WR);
}

void writePattern(int fd, uint64_t total, bool shutdownAfter) {
  Progress unpaced;
  unpaced.arrived(total);
  writePattern(fd, total, shutdownAfter, unpaced);
}

StreamHash readToEnd(int fd, Progress& progress) {
  StreamHash hash;
  std::vector<uint8_t> buffer(kIoSize);
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return hash;
    hash.add(buffer.data(), static_cast<size_t>(n));
    progress.arrived(static_cast<uint64_t>(n));
  }
}

void socketPair(UniqueFd& a, UniqueFd& b) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("socketpair");
    std::exit(1);
  }
  a.reset(fds[0]);
  b.reset(fds[1]);
}

struct Result {
  double mibPerSecond = 0;
  bool exact = false;
};

using Clock = std::chrono::steady_clock;

Result finish(Clock::time_point started, const StreamHash& hash, uint64_t total, uint64_t expected) {
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return {static_cast<double>(total) / (1 << 20) / seconds, hash.total() == total && hash.digest() == expected};
}

Result direct(uint64_t total, uint64_t expected) {
  UniqueFd a, b;
  socketPair(a, b);
  Progress progress;
  auto started = Clock::now();
  std::thread writer([&] { writePattern(a.get(), total, true, progress); });
  StreamHash hash = readToEnd(b.get(), progress);
  writer.join();
  return finish(started, hash, total, expected);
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
// and come out at the other.
// bufferSize 0 leaves socat at its default (8 KiB); the bridges read 64 KiB
// at a time, and socat with the same is the fair baseline.
std::optional<Result> socat(uint64_t total, uint64_t expected, size_t bufferSize) {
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
  Progress progress;
  auto started = Clock::now();
  std::thread writer([&] { writePattern(in.get(), total, true, progress); });
  StreamHash hash = readToEnd(out.get(), progress);
  writer.join();
  Result result = finish(started, hash, total, expected);
  in.reset();
  out.reset();
  int status;
  waitpid(child, &status, 0);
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

  explicit LiveBridge(bool raw) {
    UniqueFd hostEnd, guestEnd;
    socketPair(hostClient, hostEnd);
    socketPair(guestPeer, guestEnd);
    bridge = Bridge::initWithConnection(std::make_shared<StreamConnection>(std::move(guestEnd)), raw);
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

Result rawBridge(uint64_t total, uint64_t expected, bool toGuest) {
  LiveBridge live(true);
  int from = toGuest ? live.hostClient.get() : live.guestPeer.get();
  int to = toGuest ? live.guestPeer.get() : live.hostClient.get();
  Progress progress;
  auto started = Clock::now();
  std::thread writer([&] { writePattern(from, total, true, progress); });
  StreamHash hash = readToEnd(to, progress);
  Result result = finish(started, hash, total, expected);
  writer.join();
  shutdown(to, SHUT_WR);
  live.waitForEnd();
  return result;
}

Result framedBridge(uint64_t total, uint64_t expected, bool toGuest) {
  LiveBridge live(false);
  if (toGuest) {
    StreamHash hash;
    Progress progress;
    test::FramePeer peer(std::move(live.guestPeer), true, [&](const uint8_t* data, uint64_t length) {
      hash.add(data, length);
      progress.arrived(length);
    });
    auto started = Clock::now();
    std::thread writer([&] { writePattern(live.hostClient.get(), total, true, progress); });
    peer.waitForHostEnd();
    Result result = finish(started, hash, total, expected);
    writer.join();
    peer.sendEnd();
    peer.closeNow();
    live.waitForEnd();
    return result;
  }
  test::FramePeer peer(std::move(live.guestPeer));
  Progress progress;
  auto started = Clock::now();
  std::thread writer([&] {
    sendPaced(total, progress, [&](const uint8_t* data, uint64_t length) { return peer.send(data, length); });
    peer.sendEnd();
  });
  StreamHash hash = readToEnd(live.hostClient.get(), progress);
  Result result = finish(started, hash, total, expected);
  writer.join();
  shutdown(live.hostClient.get(), SHUT_WR);
  peer.waitForHostEnd();
  peer.closeNow();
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

// Memory per live bridge: many bridges, each having moved 2 MiB each way
// (so that its ring and its stacks have been touched), all still running.
Memory perBridge(bool raw, int count) {
  Memory before = processMemory();
  std::vector<std::unique_ptr<LiveBridge>> bridges;
  std::vector<std::unique_ptr<test::FramePeer>> peers;
  constexpr uint64_t kTraffic = 2 << 20;
  for (int i = 0; i < count; ++i) {
    auto live = std::make_unique<LiveBridge>(raw);
    std::thread toGuest([&] { writePattern(live->hostClient.get(), kTraffic, false); });
    if (raw) {
      std::thread toHost([&] { writePattern(live->guestPeer.get(), kTraffic, false); });
      std::vector<uint8_t> buffer(kIoSize);
      for (uint64_t got = 0; got < kTraffic;) got += std::max<ssize_t>(0, read(live->guestPeer.get(), buffer.data(), buffer.size()));
      for (uint64_t got = 0; got < kTraffic;) got += std::max<ssize_t>(0, read(live->hostClient.get(), buffer.data(), buffer.size()));
      toHost.join();
    } else {
      auto peer = std::make_unique<test::FramePeer>(std::move(live->guestPeer), true,
                                                    [](const uint8_t*, uint64_t) {});
      std::thread toHost([&] { sendPattern(kTraffic, [&](const uint8_t* d, uint64_t n) { return peer->send(d, n); }); });
      std::vector<uint8_t> buffer(kIoSize);
      for (uint64_t got = 0; got < kTraffic;) got += std::max<ssize_t>(0, read(live->hostClient.get(), buffer.data(), buffer.size()));
      toHost.join();
      peer->waitForReceived(kTraffic);
      peers.push_back(std::move(peer));
    }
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

int run(uint64_t mib) {
  signal(SIGPIPE, SIG_IGN);
  uint64_t total = mib << 20;
  uint64_t expected = expectedHash(total);
  bool allExact = true;
  // Best of three runs each: the machine is shared, and a slow run says more
  // about its neighbours than about the contender.
  auto best = [](auto measure) {
    Result result = measure();
    for (int run = 1; run < 3; ++run) {
      Result next = measure();
      bool exact = result.exact && next.exact;
      if (next.mibPerSecond > result.mibPerSecond) result = next;
      result.exact = exact;
    }
    return result;
  };
  auto show = [&](const char* name, const Result& result) {
    std::printf("%-28s %9.1f MiB/s  %s\n", name, result.mibPerSecond, result.exact ? "exact" : "CORRUPT");
    std::fflush(stdout);
    allExact = allExact && result.exact;
    return result.mibPerSecond;
  };
  std::printf("moving %llu MiB each time\n", static_cast<unsigned long long>(mib));
  double directRate = show("direct socketpair", best([&] { return direct(total, expected); }));
  bool socatRuns = true;
  auto socatWith = [&](size_t bufferSize) {
    return [&, bufferSize] {
      std::optional<Result> result = socat(total, expected, bufferSize);
      socatRuns = socatRuns && result.has_value();
      return result.value_or(Result{});
    };
  };
  // socat is symmetric: the same relay serves as the baseline both ways.
  double socatRate = show("socat -b 65536 (baseline)", best(socatWith(kBridgeReadSize)));
  double socatDefaultRate = show("socat, default 8 KiB buffer", best(socatWith(0)));
  if (!socatRuns) std::printf("socat could not be run\n");
  double rawRate[2] = {show("raw bridge, host to guest", best([&] { return rawBridge(total, expected, true); })),
                       show("raw bridge, guest to host", best([&] { return rawBridge(total, expected, false); }))};
  double framedRate[2] = {
      show("framed bridge, host to guest", best([&] { return framedBridge(total, expected, true); })),
      show("framed bridge, guest to host", best([&] { return framedBridge(total, expected, false); }))};
  const char* direction[2] = {"host to guest", "guest to host"};
  for (int d = 0; d < 2; ++d) {
    std::printf("%s: raw/socat %.2f  framed/socat %.2f  framed/raw %.2f  raw/direct %.2f  (raw/default socat %.2f)\n",
                direction[d], ratio(rawRate[d], socatRate), ratio(framedRate[d], socatRate),
                ratio(framedRate[d], rawRate[d]), ratio(rawRate[d], directRate),
                ratio(rawRate[d], socatDefaultRate));
  }
  constexpr int kBridges = 32;
  Memory raw = perBridge(true, kBridges);
  Memory framed = perBridge(false, kBridges);
  // Resident: what the process holds more per bridge, measured. Reserved:
  // the address space of the bridge's own thread stacks (and ring), which
  // the system backs only where touched.
  uint64_t rawStacksKiB = 3 * bridgeThreadStackSize(false) / 1024;
  uint64_t framedStacksKiB = (bridgeThreadStackSize(true) + 2 * bridgeThreadStackSize(false)) / 1024;
  std::printf("memory per live bridge (%d live, each after 2 MiB each way): raw %llu KiB resident, framed %llu KiB "
              "resident; reserved: raw %llu KiB of stacks, framed %llu KiB of stacks + %llu KiB ring\n",
              kBridges, static_cast<unsigned long long>(raw.residentKiB),
              static_cast<unsigned long long>(framed.residentKiB), static_cast<unsigned long long>(rawStacksKiB),
              static_cast<unsigned long long>(framedStacksKiB), static_cast<unsigned long long>(kRingSize / 1024));
  return allExact ? 0 : 1;
}

}  // namespace
}  // namespace movik::bench

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  if (mib == 0) mib = 1024;
  return movik::bench::run(mib);
}
