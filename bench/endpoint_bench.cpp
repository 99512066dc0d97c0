// Moves the same bytes (1 GiB unless told otherwise) in each direction
// through the host-side endpoints of the guest's streams, and for comparison
// straight over one unix socketpair and through socat between two unix
// sockets (tuned: 64 KiB and 256 KiB buffers, the faster of the two in each
// round the baseline; and socat's default). Both endpoints are the real
// socket device's on its thread, served over vhost-user by the front-end of
// its tests, with the lean guest driver on this process's main thread: the
// raw one as the device's loop serves control.sock's clients, and the
// framed one as it serves egress ports (a served listener of the bench's on
// an egress port, whose streams the device joins to a unix socket the bench
// listens on, the driver speaking the egress frame format). The host's
// writer and reader are processes of their own, as a user's programs and
// services are. Each round measures every contender once, one after the
// other, so that the machine's drifting load weighs on each figure and its
// baseline alike; the ratios are taken within each round and printed as the
// median of the rounds with their range. Last comes the memory that live
// framed streams hold in this process.
//
//   movik_endpoint_bench [MiB] [rounds]
#include <poll.h>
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
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/socket_address.h"
#include "bridge/socket_io.h"
#include "device_rig.h"
#include "lean_vsock_driver.h"
#include "platform/unique_fd.h"
#include "platform/virtual_machine.h"
#include "process_transfer.h"
#include "rounds.h"
#include "stream_pattern.h"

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
  return transferBetweenProcesses(std::move(a), std::move(b), total, expected);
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
// (8 KiB); tuned, with the pieces a program would pick for speed, it is the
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
      transferBetweenProcesses(std::move(in), std::move(out), total, expected);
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

constexpr uint32_t kGuestService = 5000;
constexpr uint32_t kDriverPacket = 65536;

// The digest of what the lean driver sends, total bytes in its packets.
uint64_t driverSentHash(uint64_t total) {
  SendBuffers buffers;
  StreamHash hash;
  uint64_t packet = 0;
  for (uint64_t at = 0; at < total; at += kDriverPacket, ++packet) {
    hash.add(buffers.contentOf(packet), static_cast<size_t>(std::min<uint64_t>(kDriverPacket, total - at)));
  }
  return hash.digest();
}

// The raw endpoint as control.sock's clients have it: the program's socket
// handed to the device, which joins it to a stream the guest accepts, and
// carries the bytes itself between guest memory and the socket. The relay's
// CPU is the device thread's.
TransferResult throughRawEndpoint(bool toGuest, uint64_t total, uint64_t sentHash) {
  Rig rig;
  // Shared with the device's callbacks, which may outlive a failed start.
  struct Serving {
    UniqueFd served;
    std::promise<bool> answered;
    std::promise<void> ended;
  };
  auto serving = std::make_shared<Serving>();
  UniqueFd program;
  socketPair(program, serving->served);
  auto answer = serving->answered.get_future();
  auto over = serving->ended.get_future();
  rig.queue.post([&rig, serving] {
    rig.device->serveClient(
        kGuestService, std::move(serving->served),
        [serving](std::optional<PlatformError> error) { serving->answered.set_value(!error); },
        [serving] { serving->ended.set_value(); });
  });
  LeanVsockDriver driver(*rig.frontEnd);
  if (!driver.accept(kGuestService) || answer.wait_for(std::chrono::seconds(15)) != std::future_status::ready ||
      !answer.get()) {
    std::printf("raw endpoint: the stream was not made\n");
    return {};
  }
  ThreadCpu before = cpuOf(rig.deviceThread);
  TransferResult result = transferWithProgram(
      std::move(program), toGuest ? ProgramSide::writer : ProgramSide::reader, total, sentHash,
      [&] { return toGuest ? driver.receive(total) : driver.send(total, kDriverPacket); });
  ThreadCpu after = cpuOf(rig.deviceThread);
  result.relayCpuSeconds = static_cast<double>(after.totalNs - before.totalNs) / 1e9;
  driver.reset();
  over.wait_for(std::chrono::seconds(15));
  return result;
}

// A unix socket the bench listens on, in a folder of its own, as an egress
// port's service does; both go with it.
class ServiceSocket {
 public:
  ServiceSocket() {
    char folder[] = "/tmp/mvk-bench.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    _folder = folder;
    _path = _folder + "/service.sock";
    _listening = listenAt(_path);
  }
  ~ServiceSocket() {
    _listening.reset();
    unlink(_path.c_str());
    rmdir(_folder.c_str());
  }
  ServiceSocket(const ServiceSocket&) = delete;
  ServiceSocket& operator=(const ServiceSocket&) = delete;
  const std::string& path() const { return _path; }
  // The device's next connection; none if it has not come within 15 s.
  UniqueFd accept() {
    pollfd waiting{_listening.get(), POLLIN, 0};
    if (poll(&waiting, 1, 15000) != 1) return UniqueFd();
    return UniqueFd(accept4(_listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  std::string _folder, _path;
  UniqueFd _listening;
};

// The bench's egress port: every guest stream to it is joined to the
// service socket, and the streams' ends are counted.
class BenchPort final : public ServedStreamHooks {
 public:
  explicit BenchPort(std::string path) : _path(std::move(path)) {}
  std::optional<std::string> shouldAcceptNewStream(uint64_t) override { return _path; }
  void serviceUnreachable(uint64_t, const std::string& why) override {
    std::printf("framed endpoint: the service was not reached: %s\n", why.c_str());
  }
  void streamEnded(uint64_t) override {
    std::lock_guard<std::mutex> held(_lock);
    ++_ended;
    _changed.notify_all();
  }
  bool awaitEnded(size_t count) {
    std::unique_lock<std::mutex> held(_lock);
    return _changed.wait_for(held, std::chrono::seconds(15), [&] { return _ended >= count; });
  }

 private:
  std::string _path;
  std::mutex _lock;
  std::condition_variable _changed;
  size_t _ended = 0;
};

constexpr uint32_t kEgressPort = 6000;
constexpr uint32_t kFramedGuestPort = 40000;

// The port's listener on the rig's device, at an egress port number. The
// port is held weakly there: the caller keeps it past the rig.
void servePort(Rig& rig, const std::shared_ptr<BenchPort>& port) {
  auto listener = std::make_shared<SocketListener>();
  listener->setServedHooks(port);
  rig.queue.runAndWait([&] { rig.device->setSocketListener(listener, kEgressPort); });
}

// The framed endpoint as egress ports have it: the guest's stream to the
// port, which the device joins to a new connection to the service socket,
// carrying the frames' data between guest memory and that connection
// itself. The program is the service's end of it. Its time is measured as
// the raw endpoint's; the ends in order (the host's end frame, the
// guest's, its close and the device's word that the stream is over) come
// after it, and a stream that does not end so counts as failed. The relay's
// CPU is the device thread's.
TransferResult throughFramedEndpoint(bool toGuest, uint64_t total, uint64_t sentHash) {
  ServiceSocket service;
  auto port = std::make_shared<BenchPort>(service.path());
  Rig rig;
  servePort(rig, port);
  LeanVsockDriver driver(*rig.frontEnd);
  UniqueFd program;
  if (driver.connect(kFramedGuestPort, kEgressPort, StreamFormat::framed)) program = service.accept();
  if (!program) {
    std::printf("framed endpoint: the stream was not made\n");
    return {};
  }
  bool moved = false;
  ThreadCpu before = cpuOf(rig.deviceThread);
  TransferResult result = transferWithProgram(
      std::move(program), toGuest ? ProgramSide::writer : ProgramSide::reader, total, sentHash, [&] {
        moved = toGuest ? driver.receiveFrames(total) : driver.sendFrames(total) && driver.endFrames();
        // A stream stuck halfway would hold the program up for good.
        if (!moved) driver.reset();
        return moved;
      });
  ThreadCpu after = cpuOf(rig.deviceThread);
  result.relayCpuSeconds = static_cast<double>(after.totalNs - before.totalNs) / 1e9;
  if (!moved) return result;
  bool inOrder = driver.awaitHostEnd() && (!toGuest || (driver.received() == total && driver.endFrames())) &&
                 driver.close() && port->awaitEnded(1);
  if (!inOrder) std::printf("framed endpoint: the stream did not end in order\n");
  result.exact = result.exact && inOrder;
  return result;
}

uint64_t residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    unsigned long long value = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %llu", &value) == 1) return value;
  }
  return 0;
}

// A service's program in a process of its own on the connection: it takes
// bytes from the guest, checking them, then sends as many of the pattern,
// and leaves; the connection stays open in this process.
pid_t serveTraffic(int connection, uint64_t bytes) {
  std::fflush(stdout);
  pid_t child = fork();
  if (child != 0) return child;
  SendBuffers sent;
  std::vector<uint8_t> buffer(kIoSize);
  for (uint64_t got = 0; got < bytes;) {
    ssize_t n = read(connection, buffer.data(), std::min<uint64_t>(buffer.size(), bytes - got));
    if (n <= 0 || !sent.matches(got, buffer.data(), static_cast<uint64_t>(n), kDriverPacket)) _exit(1);
    got += static_cast<uint64_t>(n);
  }
  bool wrote = sendPattern(bytes, kIoSize, [&](const uint8_t* data, uint64_t length) {
    return writeAll(connection, data, length);
  });
  _exit(wrote ? 0 : 1);
}

// Resident memory per live framed stream: many streams to the bench's port,
// each having moved 2 MiB each way (so that what the device keeps for it
// has been used), all still live when it is read. A first stream goes
// before, so that what the device and the driver touch once (the guest
// memory they map, their buffers) is not counted as the streams'. None if
// a stream failed.
std::optional<double> perFramedStreamKiB(int count) {
  constexpr uint64_t kTraffic = 2 << 20;
  pattern();  // built before the services' processes are forked
  ServiceSocket service;
  auto port = std::make_shared<BenchPort>(service.path());
  Rig rig;
  servePort(rig, port);
  LeanVsockDriver driver(*rig.frontEnd);
  std::vector<UniqueFd> connections;
  uint64_t before = 0;
  for (int i = 0; i <= count; ++i) {
    if (i == 1) before = residentKiB();
    UniqueFd connection;
    if (driver.connect(kFramedGuestPort + i, kEgressPort, StreamFormat::framed)) connection = service.accept();
    if (!connection) return std::nullopt;
    pid_t child = serveTraffic(connection.get(), kTraffic);
    bool moved = driver.sendFrames(kTraffic) && driver.receiveFrames(kTraffic);
    if (!moved) driver.reset();  // which the service's process sees, if it waits
    int status = 0;
    waitpid(child, &status, 0);
    if (!moved || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    connections.push_back(std::move(connection));
  }
  uint64_t after = residentKiB();
  return (static_cast<double>(after) - static_cast<double>(before)) / count;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

enum Contender {
  kDirect,
  kSocat64,
  kSocat256,
  kSocatDefault,
  kRawIn,
  kRawOut,
  kFramedIn,
  kFramedOut,
  kContenders
};

const char* const kNames[kContenders] = {"direct socketpair",       "socat -b 65536",
                                         "socat -b 262144",         "socat, default 8 KiB buffer",
                                         "raw, host to guest",      "raw, guest to host",
                                         "framed, host to guest",   "framed, guest to host"};

// What each endpoint should reach against tuned socat, both ways.
constexpr double kOverSocatTarget = 2.0;

int run(const RoundsPlan& plan) {
  const uint64_t mib = plan.mib;
  const int rounds = plan.rounds;
  signal(SIGPIPE, SIG_IGN);
  uint64_t total = mib << 20;
  uint64_t expected = expectedHash(total);
  uint64_t driverExpected = driverSentHash(total);
  bool allExact = true;
  bool socatRuns = true;
  std::vector<double> rate[kContenders];
  std::vector<double> cpuPerGiB[kContenders];
  // Ratios within each round: [endpoint][direction][over tuned socat, over direct]
  constexpr int kEndpoints = 2;
  std::vector<double> ratios[kEndpoints][2][2];
  std::printf("moving %llu MiB each time, %d rounds; writers and readers are processes of their own\n",
              static_cast<unsigned long long>(mib), rounds);
  runRounds(plan, [&](int round) {
    double r[kContenders];
    for (int c = 0; c < kContenders; ++c) {
      TransferResult result;
      switch (c) {
        case kDirect: result = direct(total, expected); break;
        case kSocat64:
        case kSocat256:
        case kSocatDefault: {
          auto measured = socat(total, expected, c == kSocat64 ? 65536 : c == kSocat256 ? 262144 : 0);
          socatRuns = socatRuns && measured.has_value();
          result = measured.value_or(TransferResult{});
          break;
        }
        case kRawIn: result = throughRawEndpoint(true, total, driverExpected); break;
        case kRawOut: result = throughRawEndpoint(false, total, driverExpected); break;
        case kFramedIn: result = throughFramedEndpoint(true, total, driverExpected); break;
        case kFramedOut: result = throughFramedEndpoint(false, total, driverExpected); break;
      }
      allExact = allExact && result.exact;
      if (!result.exact) std::printf("%s: CORRUPT or failed in round %d\n", kNames[c], round + 1);
      r[c] = result.mibPerSecond;
      rate[c].push_back(result.mibPerSecond);
      cpuPerGiB[c].push_back(result.relayCpuSeconds / (static_cast<double>(total) / (1 << 30)));
    }
    // Tuned socat: the faster of its two buffer sizes in this round.
    double tunedSocat = std::max(r[kSocat64], r[kSocat256]);
    const int first[kEndpoints] = {kRawIn, kFramedIn};
    for (int e = 0; e < kEndpoints; ++e) {
      for (int d = 0; d < 2; ++d) {
        ratios[e][d][0].push_back(ratio(r[first[e] + d], tunedSocat));
        ratios[e][d][1].push_back(ratio(r[first[e] + d], r[kDirect]));
      }
    }
    std::printf("round %d: over tuned socat, raw in %.2f out %.2f, framed in %.2f out %.2f\n", round + 1,
                ratios[0][0][0].back(), ratios[0][1][0].back(), ratios[1][0][0].back(), ratios[1][1][0].back());
    std::fflush(stdout);
  });
  if (!socatRuns) std::printf("socat could not be run\n");
  std::printf("%-30s %9s %21s %16s\n", "median of rounds", "MiB/s", "(range)", "relay CPU s/GiB");
  // The relay: socat's process, or the device's thread.
  for (int c = 0; c < kContenders; ++c) {
    Spread s = spreadOf(rate[c]);
    Spread cpu = spreadOf(cpuPerGiB[c]);
    std::printf("%-30s %9.1f  (%8.1f - %8.1f) %10.2f\n", kNames[c], s.median, s.low, s.high, cpu.median);
  }
  const char* endpoint[kEndpoints] = {"raw", "framed"};
  const char* direction[2] = {"host to guest", "guest to host"};
  std::printf("ratios, each taken within a round (tuned socat: the faster of -b 65536 and -b 262144):\n");
  for (int e = 0; e < kEndpoints; ++e) {
    for (int d = 0; d < 2; ++d) {
      Spread overSocat = spreadOf(ratios[e][d][0]);
      Spread overDirect = spreadOf(ratios[e][d][1]);
      std::printf("  %-6s %-13s  /tuned socat %.2f (%.2f-%.2f; target >= %.1f: %s)  /direct %.2f (%.2f-%.2f)\n",
                  endpoint[e], direction[d], overSocat.median, overSocat.low, overSocat.high, kOverSocatTarget,
                  overSocat.median >= kOverSocatTarget ? "met" : "NOT met", overDirect.median, overDirect.low,
                  overDirect.high);
    }
  }
  constexpr int kLiveStreams = 32;
  std::optional<double> perStream = perFramedStreamKiB(kLiveStreams);
  if (perStream) {
    std::printf("memory per live framed stream (%d live, each after 2 MiB each way): %.1f KiB resident\n",
                kLiveStreams, *perStream);
  } else {
    std::printf("memory per live framed stream: a stream FAILED\n");
  }
  return allExact && perStream ? 0 : 1;
}

}  // namespace
}  // namespace movik::bench

int main(int argc, char** argv) { return movik::bench::run(movik::bench::roundsPlan(argc, argv)); }
