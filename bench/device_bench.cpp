// The socket device's own ceiling: the real VsockDevice on its thread, served
// over vhost-user by the in-process front-end the device's tests use, and a
// lean guest driver (lean_vsock_driver.h) on a thread of its own, moving 1 GiB
// (or the MiB given) through one stream per case: guest to host in 64 KiB and
// in 4 KiB packets, and host to guest into 4 KiB receive buffers. The host
// side is a program's thread on the stream's socket, which checks every byte;
// the driver checks every byte it receives. Each case is measured side by
// side, in each round, with a unix socketpair moving the same bytes in 64 KiB
// pieces (the kernel's ceiling for a socket hop, which a device that gathers
// a stream's packets into one send, or reads into several receive buffers at
// once, can approach: the ratio is taken against it), with the same
// socketpair in pieces of the packet size (what one system call per packet
// can reach), and with a memcpy of them (with the same check); the figures
// are the medians of the rounds.
// CPU is given per GiB for the device's thread (with its system share), for
// the driver and for the host program, so that a driver that costs much
// shows as such.
//
//   movik_device_bench [MiB] [rounds]
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/socket_io.h"
#include "lean_vsock_driver.h"
#include "platform/queues.h"
#include "platform/unique_fd.h"
#include "platform/virtual_machine.h"
#include "platform/vsock/vsock_device.h"
#include "device_rig.h"
#include "rounds.h"
#include "stream_pattern.h"
#include "support/vhost_user_front_end.h"

namespace movik::bench {
namespace {

constexpr size_t kHostIo = 256 * 1024;
constexpr uint32_t kGuestPort = 40000;
constexpr uint32_t kHostPort = 6000;
constexpr uint32_t kGuestService = 5000;

int64_t nowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

int64_t threadCpuNs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

enum class Case { toHost64, toHost4, toGuest4 };

struct CaseInfo {
  const char* name;
  bool toHost;
  uint32_t packetSize;
};

CaseInfo infoOf(Case c) {
  switch (c) {
    case Case::toHost64: return {"guest to host, 64 KiB packets", true, 65536};
    case Case::toHost4: return {"guest to host, 4 KiB packets", true, 4096};
    case Case::toGuest4: return {"host to guest, 4 KiB buffers", false, 4096};
  }
  return {};
}

struct Measured {
  double mibPerSecond = 0;
  bool exact = false;
  double deviceCpuPerGiB = 0;
  double deviceSystemShare = 0;
  double driverCpuPerGiB = 0;
  double hostCpuPerGiB = 0;
  double kicksPerMiB = 0;  // the driver's kicks of the device
  double callsPerMiB = 0;  // the device's calls the driver woke to
};

void setBlockingFd(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

// Reads total bytes as a host program does and checks each against what the
// guest's packets carry; the time its last byte came, or 0 if any differed.
int64_t readAndCheck(int fd, uint64_t total, uint32_t packetSize, int64_t& cpuNs) {
  SendBuffers expected;
  std::vector<uint8_t> buffer(kHostIo);
  uint64_t at = 0;
  bool same = true;
  int64_t cpuStart = threadCpuNs();
  while (at < total) {
    ssize_t n = read(fd, buffer.data(), std::min<uint64_t>(buffer.size(), total - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    same = same && expected.matches(at, buffer.data(), static_cast<uint64_t>(n), packetSize);
    at += static_cast<uint64_t>(n);
  }
  cpuNs = threadCpuNs() - cpuStart;
  return same && at == total ? nowNs() : 0;
}

Measured throughDevice(Case c, uint64_t total) {
  CaseInfo info = infoOf(c);
  Rig rig;
  std::promise<void> ready, go;
  std::shared_future<void> started = go.get_future().share();
  std::atomic<bool> driverOk{false};
  std::atomic<int64_t> driverEnded{0}, driverCpu{0};
  std::atomic<uint64_t> kicks{0}, calls{0};
  std::shared_ptr<Connection> connection;
  auto acceptor = std::make_shared<Acceptor>();
  auto listener = std::make_shared<SocketListener>();
  listener->setHooks(acceptor);
  if (info.toHost) rig.queue.runAndWait([&] { rig.device->setSocketListener(listener, kHostPort); });
  std::thread driverThread([&] {
    LeanVsockDriver driver(*rig.frontEnd);
    bool joined = info.toHost ? driver.connect(kGuestPort, kHostPort) : driver.accept(kGuestService);
    ready.set_value();
    started.wait();
    if (!joined) return;
    int64_t cpuStart = threadCpuNs();
    bool ok = info.toHost ? driver.send(total, info.packetSize) : driver.receive(total);
    driverEnded = nowNs();
    driverCpu = threadCpuNs() - cpuStart;
    driverOk = ok;
    kicks = driver.kicks();
    calls = driver.calls();
    driver.reset();
  });
  if (info.toHost) {
    connection = acceptor->await();
  } else {
    std::promise<std::shared_ptr<Connection>> answer;
    auto future = answer.get_future();
    rig.queue.post([&] {
      rig.device->connectToPort(kGuestService, [&answer](std::shared_ptr<Connection> made, std::optional<PlatformError>) {
        answer.set_value(std::move(made));
      });
    });
    if (future.wait_for(std::chrono::seconds(15)) == std::future_status::ready) connection = future.get();
  }
  ready.get_future().wait();
  Measured out;
  if (connection == nullptr) {
    go.set_value();
    driverThread.join();
    return out;
  }
  int fd = connection->fileDescriptor();
  setBlockingFd(fd);
  ThreadCpu deviceBefore = cpuOf(rig.deviceThread);
  int64_t hostCpu = 0;
  int64_t start = nowNs();
  go.set_value();
  int64_t ended;
  if (info.toHost) {
    ended = readAndCheck(fd, total, info.packetSize, hostCpu);
    driverThread.join();
  } else {
    int64_t cpuStart = threadCpuNs();
    sendPattern(total, kHostIo, [fd](const uint8_t* data, uint64_t length) { return writeAll(fd, data, length); });
    hostCpu = threadCpuNs() - cpuStart;
    driverThread.join();
    ended = driverOk ? driverEnded.load() : 0;
  }
  ThreadCpu deviceAfter = cpuOf(rig.deviceThread);
  connection->close();
  double gib = static_cast<double>(total) / (1 << 30);
  out.exact = ended != 0 && driverOk;
  out.mibPerSecond = out.exact ? static_cast<double>(total) / (1 << 20) / (static_cast<double>(ended - start) / 1e9) : 0;
  double deviceNs = static_cast<double>(deviceAfter.totalNs - deviceBefore.totalNs);
  out.deviceCpuPerGiB = deviceNs / 1e9 / gib;
  double systemNs = static_cast<double>(deviceAfter.systemTicks - deviceBefore.systemTicks) * 1e9 /
                    static_cast<double>(sysconf(_SC_CLK_TCK));
  out.deviceSystemShare = deviceNs > 0 ? std::min(1.0, systemNs / deviceNs) : 0;
  out.driverCpuPerGiB = static_cast<double>(driverCpu.load()) / 1e9 / gib;
  out.hostCpuPerGiB = static_cast<double>(hostCpu) / 1e9 / gib;
  out.kicksPerMiB = static_cast<double>(kicks.load()) / (gib * 1024);
  out.callsPerMiB = static_cast<double>(calls.load()) / (gib * 1024);
  return out;
}

// The same bytes over a socketpair, written and read in pieces of pieceSize:
// guest to host the packets' contents, gathered into one write where a piece
// holds several (as a device that gathers the packets of a stream would);
// to the guest the host's writes as above, read as the receive side reads.
Measured throughSocketpair(Case c, uint64_t total, uint32_t pieceSize) {
  CaseInfo info = infoOf(c);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  UniqueFd writeEnd(fds[0]), readEnd(fds[1]);
  int64_t start = nowNs();
  std::thread writer([&] {
    if (!info.toHost) {
      sendPattern(total, kHostIo, [&](const uint8_t* d, uint64_t n) { return writeAll(writeEnd.get(), d, n); });
      return;
    }
    SendBuffers buffers;
    std::vector<iovec> parts;
    uint64_t packet = 0;
    for (uint64_t at = 0; at < total;) {
      parts.clear();
      for (uint64_t inPiece = 0; inPiece < pieceSize && at < total; ++packet) {
        uint64_t length = std::min<uint64_t>(info.packetSize, total - at);
        parts.push_back({const_cast<uint8_t*>(buffers.contentOf(packet)), length});
        inPiece += length;
        at += length;
      }
      if (!writeAllParts(writeEnd.get(), parts.data(), parts.size())) return;
    }
  });
  SendBuffers expected;
  std::vector<uint8_t> buffer(pieceSize);
  uint64_t at = 0;
  bool same = true;
  while (at < total) {
    ssize_t n = read(readEnd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    same = same && (info.toHost ? expected.matches(at, buffer.data(), static_cast<uint64_t>(n), info.packetSize)
                                : matchesPattern(at, buffer.data(), static_cast<uint64_t>(n)));
    at += static_cast<uint64_t>(n);
  }
  int64_t ended = same && at == total ? nowNs() : 0;
  writer.join();
  Measured out;
  out.exact = ended != 0;
  out.mibPerSecond = out.exact ? static_cast<double>(total) / (1 << 20) / (static_cast<double>(ended - start) / 1e9) : 0;
  return out;
}

// A memcpy of the same bytes in the same pieces into a buffer the size of
// one, each piece checked there as the receiver checks it.
Measured throughMemcpy(Case c, uint64_t total) {
  CaseInfo info = infoOf(c);
  SendBuffers buffers;
  std::vector<uint8_t> into(info.packetSize);
  int64_t start = nowNs();
  bool same = true;
  uint64_t packet = 0;
  for (uint64_t at = 0; at < total; at += info.packetSize, ++packet) {
    uint64_t length = std::min<uint64_t>(info.packetSize, total - at);
    const uint8_t* from = buffers.contentOf(packet);
    std::memcpy(into.data(), from, length);
    same = same && buffers.matches(at, into.data(), length, info.packetSize);
  }
  Measured out;
  out.exact = same;
  out.mibPerSecond = static_cast<double>(total) / (1 << 20) / (static_cast<double>(nowNs() - start) / 1e9);
  return out;
}

int run(const RoundsPlan& plan) {
  const uint64_t mib = plan.mib;
  const int rounds = plan.rounds;
  signal(SIGPIPE, SIG_IGN);
  uint64_t total = mib << 20;
  const Case cases[] = {Case::toHost64, Case::toHost4, Case::toGuest4};
  constexpr int kCases = 3;
  std::vector<double> device[kCases], pair[kCases], piecePair[kCases], copy[kCases], ratio[kCases], deviceCpu[kCases],
      systemShare[kCases], driverCpu[kCases], hostCpu[kCases], kicks[kCases], calls[kCases];
  bool allExact = true;
  std::printf("moving %llu MiB per case, %d rounds; every byte checked\n", static_cast<unsigned long long>(mib), rounds);
  runRounds(plan, [&](int round) {
    for (int k = 0; k < kCases; ++k) {
      Measured d = throughDevice(cases[k], total);
      Measured s = throughSocketpair(cases[k], total, 65536);
      Measured p = infoOf(cases[k]).packetSize == 65536 ? s : throughSocketpair(cases[k], total, infoOf(cases[k]).packetSize);
      Measured m = throughMemcpy(cases[k], total);
      if (!d.exact || !s.exact || !p.exact || !m.exact) {
        std::printf("%s: a transfer failed or arrived altered in round %d\n", infoOf(cases[k]).name, round + 1);
        allExact = false;
      }
      device[k].push_back(d.mibPerSecond);
      pair[k].push_back(s.mibPerSecond);
      piecePair[k].push_back(p.mibPerSecond);
      copy[k].push_back(m.mibPerSecond);
      ratio[k].push_back(s.mibPerSecond > 0 ? d.mibPerSecond / s.mibPerSecond : 0);
      deviceCpu[k].push_back(d.deviceCpuPerGiB);
      systemShare[k].push_back(d.deviceSystemShare);
      driverCpu[k].push_back(d.driverCpuPerGiB);
      hostCpu[k].push_back(d.hostCpuPerGiB);
      kicks[k].push_back(d.kicksPerMiB);
      calls[k].push_back(d.callsPerMiB);
      std::printf("round %d, %s: device/socketpair %.2f\n", round + 1, infoOf(cases[k]).name, ratio[k].back());
      std::fflush(stdout);
    }
  });
  std::printf("\nmedians of %d rounds (MiB/s; CPU in seconds per GiB moved)\n", rounds);
  std::printf("%-31s %8s %10s %8s %8s %22s %17s %7s %7s\n", "", "device", "socketpair", "(pieces)", "memcpy",
              "device/socketpair", "device CPU", "driver", "host");
  for (int k = 0; k < kCases; ++k) {
    Spread r = spreadOf(ratio[k]);
    std::printf("%-31s %8.0f %10.0f %8.0f %8.0f %8.2f (%.2f-%.2f) %6.2f (%2.0f%% sys) %7.2f %7.2f\n", infoOf(cases[k]).name,
                spreadOf(device[k]).median, spreadOf(pair[k]).median, spreadOf(piecePair[k]).median,
                spreadOf(copy[k]).median, r.median, r.low,
                r.high, spreadOf(deviceCpu[k]).median, 100 * spreadOf(systemShare[k]).median,
                spreadOf(driverCpu[k]).median, spreadOf(hostCpu[k]).median);
  }
  std::printf("\nnotifications per MiB moved, medians: the driver's kicks and the device's calls it woke to\n");
  for (int k = 0; k < kCases; ++k) {
    std::printf("%-31s kicks %6.2f  calls %6.2f\n", infoOf(cases[k]).name, spreadOf(kicks[k]).median,
                spreadOf(calls[k]).median);
  }
  return allExact ? 0 : 1;
}

}  // namespace
}  // namespace movik::bench

int main(int argc, char** argv) { return movik::bench::run(movik::bench::roundsPlan(argc, argv)); }
