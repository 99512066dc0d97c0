// Measures the guest's socket device, served by the helper, against two
// baselines on the same guest kernel and disks, in one run:
//
//   - through the helper: guest-to-host and host-to-guest throughput through
//     control.sock (the agent's source and sink) and through an egress port
//     (the agent's egress send and recv against a service in the run
//     folder), the one-byte round trip to the agent's echo, the helper's
//     CPU per GiB moved, its memory per live stream, idle and with both
//     directions stalled, and its threads with the most streams it allows
//     live at once;
//   - the guest's own sequential write to its data disk (virtio-blk, direct);
//   - QEMU's own host-guest byte channel: a virtio-serial port wired to a
//     unix socket, on a QEMU the benchmark starts itself with the backend's
//     machine arguments, over which the agent speaks the same protocol.
//
// Every transfer is checked by its hash; the program exits 1 if one arrived
// altered or failed.
//
//   movik_guest_bench [--mib N] [--disk-mib N] [--round-trips N] [--streams N] [--rounds N]
//
// The measurements run in rounds, each of every figure, with both guests up
// and the device's figures taken next to their baselines'; each figure is
// the median of its rounds.
//
// The guest's files come from MOVIK_TEST_KERNEL and MOVIK_TEST_ROOTFS
// (scripts/bench-guest sets them from guest/build).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_streams.h"
#include "machine/configuration.h"
#include "platform/host_checks.h"
#include "platform/qemu/host_tsc.h"
#include "platform/qemu/qemu_arguments.h"
#include "platform/vsock/vsock_transport.h"
#include "ports/control_socket.h"
#include "platform/unique_fd.h"
#include "support/guest_run.h"
#include "support/temp_dir.h"

extern char** environ;

namespace movik::bench {
namespace {

using test::acceptWithin;
using test::connectUnix;
using test::hashText;
using test::listenUnix;
using test::patternHash;
using test::readHashed;
using test::readLine;
using test::sendAll;
using test::sendLine;
using test::sendPattern;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kEgressPort = 6001;
constexpr double kAdvertisedCreditKiB = kStreamBuffer / 1024.0;
// What a live stream may hold in the helper: idle, little beyond its entry;
// stalled both ways, the credit it advertised and what waits for the client.
constexpr double kIdleStreamKiB = 32;
constexpr double kStalledStreamKiB = 300;

struct Options {
  uint64_t mebibytes = 64;
  uint64_t diskMebibytes = 256;
  int roundTrips = 2000;
  int streams = 32;
  int rounds = 5;
};

struct Transfer {
  double mebibytesPerSecond = 0;
  bool exact = false;
  // The helper's CPU (all its threads, user and system) while it ran.
  double helperCpuSeconds = 0;
};

struct RoundTrips {
  double medianMicroseconds = 0;
  double p99Microseconds = 0;
  bool ok = false;
};

double seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// A fresh connection to the agent: through control.sock, or a new session on
// the virtio-serial port.
using Connector = std::function<UniqueFd()>;

// A connection whose agent answers a ping: the first tries may come before
// the agent serves.
UniqueFd agentClient(const Connector& connect) {
  for (int attempt = 0; attempt < 120; ++attempt) {
    UniqueFd fd = connect();
    if (fd && sendLine(fd.get(), "ping") && readLine(fd.get(), 30s) == "pong") return fd;
    std::this_thread::sleep_for(500ms);
  }
  return UniqueFd();
}

Transfer guestToHost(const Connector& connect, uint64_t bytes) {
  UniqueFd fd = agentClient(connect);
  if (!fd) return {};
  auto start = Clock::now();
  if (!sendLine(fd.get(), "source " + std::to_string(bytes) + " 31") || readLine(fd.get()) != "ok") return {};
  auto [count, hash] = readHashed(fd.get(), bytes);
  double elapsed = seconds(Clock::now() - start);
  bool exact = count == bytes && hash == patternHash(31, bytes);
  if (!exact) std::fprintf(stderr, "guest-to-host: %llu of %llu bytes arrived%s\n", static_cast<unsigned long long>(count),
                           static_cast<unsigned long long>(bytes), count == bytes ? ", altered" : "");
  return {static_cast<double>(count) / (1 << 20) / elapsed, exact};
}

Transfer hostToGuest(const Connector& connect, uint64_t bytes) {
  UniqueFd fd = agentClient(connect);
  if (!fd) return {};
  auto start = Clock::now();
  if (!sendLine(fd.get(), "sink " + std::to_string(bytes)) || readLine(fd.get()) != "ok") return {};
  if (!sendPattern(fd.get(), 32, bytes)) return {};
  std::string reply = readLine(fd.get());
  double elapsed = seconds(Clock::now() - start);
  return {static_cast<double>(bytes) / (1 << 20) / elapsed,
          reply == "sunk " + std::to_string(bytes) + " " + hashText(patternHash(32, bytes))};
}

RoundTrips roundTrips(const Connector& connect, int count) {
  UniqueFd fd = agentClient(connect);
  if (!fd || !sendLine(fd.get(), "echo") || readLine(fd.get()) != "ok") return {};
  constexpr int kWarmUp = 50;
  std::vector<double> micros;
  for (int i = 0; i < kWarmUp + count; ++i) {
    char byte = static_cast<char>('a' + i % 26);
    char back = 0;
    auto start = Clock::now();
    if (!sendAll(fd.get(), &byte, 1)) return {};
    pollfd p{fd.get(), POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0 || read(fd.get(), &back, 1) != 1 || back != byte) return {};
    if (i >= kWarmUp) micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  size_t p99 = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(micros.size()))) - 1;
  return {micros[micros.size() / 2], micros[p99], true};
}

Transfer egressToHost(int service, const Connector& connect, uint64_t bytes) {
  UniqueFd client = agentClient(connect);
  if (!client) return {};
  auto start = Clock::now();
  if (!sendLine(client.get(), "egress " + std::to_string(kEgressPort) + " send " + std::to_string(bytes) + " 41")) return {};
  UniqueFd up = acceptWithin(service, 60s);
  if (!up) return {};
  auto [count, hash] = readHashed(up.get());
  double elapsed = seconds(Clock::now() - start);
  up.reset();  // the host's end: the guest then has both end frames
  bool replied = readLine(client.get()) == "sent " + std::to_string(bytes);
  return {static_cast<double>(count) / (1 << 20) / elapsed, replied && count == bytes && hash == patternHash(41, bytes)};
}

Transfer egressToGuest(int service, const Connector& connect, uint64_t bytes) {
  UniqueFd client = agentClient(connect);
  if (!client) return {};
  auto start = Clock::now();
  if (!sendLine(client.get(), "egress " + std::to_string(kEgressPort) + " recv")) return {};
  UniqueFd down = acceptWithin(service, 60s);
  if (!down || !sendPattern(down.get(), 42, bytes)) return {};
  shutdown(down.get(), SHUT_WR);
  std::string reply = readLine(client.get());
  double elapsed = seconds(Clock::now() - start);
  return {static_cast<double>(bytes) / (1 << 20) / elapsed,
          reply == "received " + std::to_string(bytes) + " " + hashText(patternHash(42, bytes))};
}

std::optional<double> diskWrite(const Connector& connect, uint64_t mebibytes) {
  UniqueFd fd = agentClient(connect);
  if (!fd || !sendLine(fd.get(), "disk-speed " + std::to_string(mebibytes))) return std::nullopt;
  std::istringstream reply(readLine(fd.get()));
  std::string word;
  uint64_t bytes = 0, nanoseconds = 0;
  if (!(reply >> word >> bytes >> nanoseconds) || word != "wrote" || nanoseconds == 0) return std::nullopt;
  return static_cast<double>(bytes) / (1 << 20) / (static_cast<double>(nanoseconds) / 1e9);
}

// The CPU a process has used so far, all its threads, user and system, in
// seconds (from /proc/<pid>/stat, in clock ticks).
double processCpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // After the name: state (3), then fields 4 to 13, then utime (14) and stime (15).
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (number == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs a transfer through the helper and adds the helper's CPU over it.
Transfer withHelperCpu(pid_t helper, const std::function<Transfer()>& transfer) {
  double before = processCpuSeconds(helper);
  Transfer result = transfer();
  result.helperCpuSeconds = processCpuSeconds(helper) - before;
  return result;
}

size_t threadCount(pid_t pid) {
  size_t count = 0;
  if (DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

// The helper's resident memory in KiB: its own (anonymous and file pages),
// and the pages of the guest's memory it has touched through its mapping of
// it, which the emulator holds in any case and the system counts for both.
struct Resident {
  uint64_t ownKiB = 0;
  uint64_t guestKiB = 0;
};

Resident residentOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  unsigned long long value = 0;
  Resident resident;
  while (std::getline(status, line)) {
    if (std::sscanf(line.c_str(), "RssAnon: %llu", &value) == 1) resident.ownKiB += value;
    if (std::sscanf(line.c_str(), "RssFile: %llu", &value) == 1) resident.ownKiB += value;
    if (std::sscanf(line.c_str(), "RssShmem: %llu", &value) == 1) resident.guestKiB = value;
  }
  return resident;
}

struct StreamMemory {
  double idleKiB = 0;
  double stalledKiB = 0;
  double stalledGuestKiB = 0;  // of the guest's memory, touched besides
};

// The helper's resident memory per live echo stream: with the streams open
// and idle, then with up to 1 MiB written into each and nothing read back,
// so that each direction stands still at whatever its credit and buffers
// let through; less the memory with no stream open.
StreamMemory streamMemory(pid_t helper, const Connector& connect, int streams) {
  std::this_thread::sleep_for(1s);
  Resident none = residentOf(helper);
  std::vector<UniqueFd> clients;
  for (int i = 0; i < streams; ++i) {
    UniqueFd fd = agentClient(connect);
    if (!fd || !sendLine(fd.get(), "echo") || readLine(fd.get()) != "ok") return {};
    clients.push_back(std::move(fd));
  }
  std::this_thread::sleep_for(2s);
  Resident idle = residentOf(helper);
  std::vector<unsigned char> chunk(64 << 10, 'x');
  for (UniqueFd& fd : clients) {
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    for (size_t written = 0; written < (1u << 20);) {
      ssize_t n = send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
  }
  std::this_thread::sleep_for(5s);
  Resident stalled = residentOf(helper);
  double count = static_cast<double>(streams);
  auto perStream = [count](uint64_t now, uint64_t before) {
    return (static_cast<double>(now) - static_cast<double>(before)) / count;
  };
  return {perStream(idle.ownKiB, none.ownKiB), perStream(stalled.ownKiB, none.ownKiB),
          perStream(stalled.guestKiB, none.guestKiB)};
}

// The next byte from fd, or -1 if none came within a minute.
int byteWithin(int fd) {
  pollfd p{fd, POLLIN, 0};
  unsigned char byte = 0;
  if (poll(&p, 1, 60000) != 1 || read(fd, &byte, 1) != 1) return -1;
  return byte;
}

struct StreamThreads {
  size_t withNone = 0;
  size_t withAll = 0;
  size_t streams = 0;  // how many were live when counted
};

// The helper's threads with no stream, then with as many control.sock
// clients as it serves at once, each relaying through an egress connection
// of its own to the service (so two streams each), every one having carried
// a byte each way.
StreamThreads liveStreamThreads(pid_t helper, const Connector& connect, int service) {
  std::this_thread::sleep_for(2s);
  StreamThreads threads;
  threads.withNone = threadCount(helper);
  struct Relay {
    UniqueFd client, host;
  };
  std::vector<Relay> relays;
  for (uint64_t i = 0; i < kMostControlConnections; ++i) {
    Relay relay;
    relay.client = agentClient(connect);
    if (!relay.client || !sendLine(relay.client.get(), "egress " + std::to_string(kEgressPort) + " relay") ||
        readLine(relay.client.get()) != "ok") {
      break;
    }
    relay.host = acceptWithin(service, 60s);
    if (!relay.host || !sendAll(relay.client.get(), "u", 1) || byteWithin(relay.host.get()) != 'u' ||
        !sendAll(relay.host.get(), "d", 1) || byteWithin(relay.client.get()) != 'd') {
      std::fprintf(stderr, "relay %llu through an egress connection did not carry its bytes\n",
                   static_cast<unsigned long long>(i + 1));
      break;
    }
    relays.push_back(std::move(relay));
  }
  threads.streams = 2 * relays.size();
  threads.withAll = threadCount(helper);
  // The service ends first, then each client: the agent ends its relay once
  // both ends have ended.
  for (Relay& relay : relays) shutdown(relay.host.get(), SHUT_WR);
  for (Relay& relay : relays) shutdown(relay.client.get(), SHUT_WR);
  std::this_thread::sleep_for(1s);
  return threads;
}

// The helper's guest, booted and answering through control.sock, with the
// egress port open to a service in its run folder.
struct HelperGuest {
  pid_t pid = -1;
  Connector connect;
  UniqueFd service;
  bool egressOpen = false;
};

std::optional<HelperGuest> bootHelper(movik::test::GuestRun& run) {
  run.writeActions({});
  run.launch();
  if (run.waitEvent("booted").is_null() || !run.waitConsole("movik-init: ready")) {
    std::fprintf(stderr, "the helper's guest did not boot:\n%s\n", run.err().c_str());
    return std::nullopt;
  }
  HelperGuest guest;
  guest.pid = run.pid();
  std::string control = run.runDir() + "/control.sock";
  guest.connect = [control] { return connectUnix(control); };
  if (!agentClient(guest.connect)) {
    std::fprintf(stderr, "the agent did not answer through control.sock\n");
    return std::nullopt;
  }
  guest.service = listenUnix(run.runDir() + "/bench.sock");
  run.writeInput(R"({"op":"egress.open","port":)" + std::to_string(kEgressPort) + R"(,"socket":"bench.sock"})" "\n");
  guest.egressOpen = guest.service && !run.waitEvent("egress.ready").is_null();
  return guest;
}

void stopHelper(movik::test::GuestRun& run, const HelperGuest& guest) {
  UniqueFd last = guest.connect();
  if (last) sendLine(last.get(), "poweroff");
  run.wait();
}

// QEMU started by the benchmark with the backend's machine arguments, no
// socket device, and a virtio-serial port named "bench" on a unix socket.
class SerialGuest {
 public:
  ~SerialGuest() { stop(); }

  bool start(const movik::test::GuestFiles& files, const std::string& data, const std::string& folder) {
    std::optional<std::string> emulator = findQemuSystem();
    if (!emulator) return fail("no QEMU system emulator found");
    _serialPath = folder + "/serial.sock";
    _consolePath = folder + "/serial-console.log";
    // Inherited at their own numbers: opened without close-on-exec, and
    // closed here once the emulator has them.
    std::vector<UniqueFd> inherited;
    auto keep = [&](int fd) {
      inherited.emplace_back(fd);
      return fd;
    };
    int kernel = keep(open(files.kernel.c_str(), O_RDONLY));
    int rootfs = keep(open(files.rootfs.c_str(), O_RDONLY));
    int disk = keep(open(data.c_str(), O_RDWR));
    int diskRead = keep(open(data.c_str(), O_RDONLY));
    int console = keep(open(_consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return fail("socketpair failed");
    _qmp.reset(pair[0]);
    fcntl(pair[0], F_SETFD, FD_CLOEXEC);
    int qmpChild = keep(pair[1]);
    if (kernel < 0 || rootfs < 0 || disk < 0 || diskRead < 0 || console < 0) return fail("cannot open the guest's files");

    QemuMachineLayout layout;
    layout.emulator = *emulator;
    layout.accelerator = hostHasKvm() && mayUseKvm() ? Accelerator::kvm : Accelerator::tcg;
    layout.cpuCount = 1;
    layout.memoryMiB = 256;
    layout.kernelFd = kernel;
    layout.commandLine = kCommandLine;
    layout.tscKhz = hostTscKhz();  // as the helper tells an emulated guest
    layout.disks = {QemuDisk{rootfs, std::nullopt}, QemuDisk{diskRead, disk}};
    layout.qmpFd = qmpChild;
    layout.consoleFd = console;
    layout.entropy = true;
    std::vector<std::string> args = qemuArguments(layout);
    args.insert(args.end(), {"-device", "virtserialport,chardev=bench,name=bench",
                             "-chardev", "socket,id=bench,path=" + _serialPath + ",server=on,wait=off"});
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string log = folder + "/qemu.log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int spawned = posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      _pid = -1;
      return fail(std::string("cannot start QEMU: ") + std::strerror(spawned));
    }
    // Paused until told: the monitor's greeting, its capabilities, then "cont".
    if (!monitor("") || !monitor(R"({"execute":"qmp_capabilities"})") || !monitor(R"({"execute":"cont"})")) {
      return fail("QEMU's monitor did not answer; see " + log);
    }
    return true;
  }

  bool waitReady() const {
    auto deadline = Clock::now() + 180s;
    while (Clock::now() < deadline) {
      std::ifstream file(_consolePath);
      std::stringstream text;
      text << file.rdbuf();
      if (text.str().find("movik-init: ready") != std::string::npos) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // One session at a time: the agent takes the next once it has seen the
  // previous one end, so each new one waits a little first.
  Connector connector() const {
    return [path = _serialPath] {
      std::this_thread::sleep_for(300ms);
      return connectUnix(path);
    };
  }

  void stop() {
    if (_pid < 0) return;
    if (_qmp) monitor(R"({"execute":"quit"})");
    for (int i = 0; i < 100 && waitpid(_pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
    if (waitpid(_pid, nullptr, WNOHANG) == 0) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
    _pid = -1;
  }

 private:
  bool fail(const std::string& text) {
    std::fprintf(stderr, "virtio-serial guest: %s\n", text.c_str());
    return false;
  }

  // Sends a command (none: just reads the greeting) and waits for its
  // answer, skipping events.
  bool monitor(const std::string& command) {
    if (!command.empty() && !sendLine(_qmp.get(), command)) return false;
    for (;;) {
      std::string line = readLine(_qmp.get(), 60s);
      if (line.empty()) return false;
      if (command.empty() ? line.find("\"QMP\"") != std::string::npos : line.find("\"return\"") != std::string::npos) {
        return true;
      }
      if (line.find("\"error\"") != std::string::npos) return false;
    }
  }

  pid_t _pid = -1;
  UniqueFd _qmp;
  std::string _serialPath;
  std::string _consolePath;
};

// Figures of every round, reported by their median: the rounds alternate
// between the device and its baselines, so that the machine's load, which
// drifts over a run, weighs on both sides of each ratio alike.
class Series {
 public:
  void add(double value) { _values.push_back(value); }
  bool empty() const { return _values.empty(); }
  double median() const {
    if (_values.empty()) return 0;
    std::vector<double> sorted = _values;
    std::sort(sorted.begin(), sorted.end());
    size_t middle = sorted.size() / 2;
    return sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  }
  double lowest() const { return _values.empty() ? 0 : *std::min_element(_values.begin(), _values.end()); }
  double highest() const { return _values.empty() ? 0 : *std::max_element(_values.begin(), _values.end()); }

 private:
  std::vector<double> _values;
};

struct Figures {
  Series controlToHost, controlToGuest, egressToHost, egressToGuest, deviceTripMedian, deviceTripP99;
  Series disk;
  Series serialToHost, serialToGuest, serialTripMedian, serialTripP99;
  // Ratios taken within each round.
  Series controlToHostOverDisk, controlToGuestOverDisk, egressToHostOverDisk, egressToGuestOverDisk;
  Series controlToHostOverSerial, controlToGuestOverSerial, egressToHostOverSerial, egressToGuestOverSerial;
  Series tripMedianOverSerial, tripP99OverSerial;
  // The helper's CPU over every round's transfer, and the bytes they moved:
  // the system counts CPU in clock ticks, too coarse for one round's.
  struct CpuTally {
    double seconds = 0;
    uint64_t bytes = 0;
  };
  CpuTally controlToHostCpu, controlToGuestCpu, egressToHostCpu, egressToGuestCpu;
  bool allExact = true;
};

void addTransfer(Series& series, const Transfer& transfer, bool& allExact) {
  if (!transfer.exact) {
    allExact = false;
    return;
  }
  series.add(transfer.mebibytesPerSecond);
}

void addCpu(Figures::CpuTally& tally, const Transfer& transfer, uint64_t bytes) {
  if (!transfer.exact) return;
  tally.seconds += transfer.helperCpuSeconds;
  tally.bytes += bytes;
}

void printCpu(const char* name, const Figures::CpuTally& tally) {
  if (tally.bytes == 0) {
    std::printf("  %-34s FAILED\n", name);
    return;
  }
  std::printf("  %-34s %9.2f s/GiB\n", name, tally.seconds / (static_cast<double>(tally.bytes) / (1 << 30)));
}

void addRatio(Series& series, double a, double b) {
  if (a > 0 && b > 0) series.add(a / b);
}

void measureRound(const HelperGuest& helper, const Connector& serial, const Options& options, Figures& f) {
  uint64_t bytes = options.mebibytes << 20;
  std::fprintf(stderr, "  guest to host\n");
  Transfer controlToHost = withHelperCpu(helper.pid, [&] { return guestToHost(helper.connect, bytes); });
  Transfer serialToHost = guestToHost(serial, bytes);
  std::fprintf(stderr, "  host to guest\n");
  Transfer controlToGuest = withHelperCpu(helper.pid, [&] { return hostToGuest(helper.connect, bytes); });
  Transfer serialToGuest = hostToGuest(serial, bytes);
  std::fprintf(stderr, "  round trips\n");
  RoundTrips deviceTrip = roundTrips(helper.connect, options.roundTrips);
  RoundTrips serialTrip = roundTrips(serial, options.roundTrips);
  std::fprintf(stderr, "  disk write\n");
  std::optional<double> disk = diskWrite(helper.connect, options.diskMebibytes);
  std::fprintf(stderr, "  egress\n");
  Transfer egressUp, egressDown;
  if (helper.egressOpen) {
    egressUp = withHelperCpu(helper.pid, [&] { return egressToHost(helper.service.get(), helper.connect, bytes); });
    egressDown =
        withHelperCpu(helper.pid, [&] { return egressToGuest(helper.service.get(), helper.connect, bytes); });
  }

  addTransfer(f.controlToHost, controlToHost, f.allExact);
  addTransfer(f.controlToGuest, controlToGuest, f.allExact);
  addTransfer(f.egressToHost, egressUp, f.allExact);
  addTransfer(f.egressToGuest, egressDown, f.allExact);
  addCpu(f.controlToHostCpu, controlToHost, bytes);
  addCpu(f.controlToGuestCpu, controlToGuest, bytes);
  addCpu(f.egressToHostCpu, egressUp, bytes);
  addCpu(f.egressToGuestCpu, egressDown, bytes);
  addTransfer(f.serialToHost, serialToHost, f.allExact);
  addTransfer(f.serialToGuest, serialToGuest, f.allExact);
  if (deviceTrip.ok && serialTrip.ok) {
    f.deviceTripMedian.add(deviceTrip.medianMicroseconds);
    f.deviceTripP99.add(deviceTrip.p99Microseconds);
    f.serialTripMedian.add(serialTrip.medianMicroseconds);
    f.serialTripP99.add(serialTrip.p99Microseconds);
    addRatio(f.tripMedianOverSerial, deviceTrip.medianMicroseconds, serialTrip.medianMicroseconds);
    addRatio(f.tripP99OverSerial, deviceTrip.p99Microseconds, serialTrip.p99Microseconds);
  } else {
    f.allExact = false;
  }
  if (disk) {
    f.disk.add(*disk);
    addRatio(f.controlToHostOverDisk, controlToHost.exact ? controlToHost.mebibytesPerSecond : 0, *disk);
    addRatio(f.controlToGuestOverDisk, controlToGuest.exact ? controlToGuest.mebibytesPerSecond : 0, *disk);
    addRatio(f.egressToHostOverDisk, egressUp.exact ? egressUp.mebibytesPerSecond : 0, *disk);
    addRatio(f.egressToGuestOverDisk, egressDown.exact ? egressDown.mebibytesPerSecond : 0, *disk);
  } else {
    f.allExact = false;
  }
  if (serialToHost.exact) {
    addRatio(f.controlToHostOverSerial, controlToHost.exact ? controlToHost.mebibytesPerSecond : 0,
             serialToHost.mebibytesPerSecond);
    addRatio(f.egressToHostOverSerial, egressUp.exact ? egressUp.mebibytesPerSecond : 0,
             serialToHost.mebibytesPerSecond);
  }
  if (serialToGuest.exact) {
    addRatio(f.controlToGuestOverSerial, controlToGuest.exact ? controlToGuest.mebibytesPerSecond : 0,
             serialToGuest.mebibytesPerSecond);
    addRatio(f.egressToGuestOverSerial, egressDown.exact ? egressDown.mebibytesPerSecond : 0,
             serialToGuest.mebibytesPerSecond);
  }
}

void printFigure(const char* name, const Series& series, const char* unit) {
  if (series.empty()) {
    std::printf("  %-34s FAILED\n", name);
    return;
  }
  std::printf("  %-34s %9.2f %-6s (rounds %.2f to %.2f)\n", name, series.median(), unit, series.lowest(),
              series.highest());
}

void printRatio(const char* name, const Series& series, double target, bool atLeast) {
  if (series.empty()) {
    std::printf("  %-52s FAILED\n", name);
    return;
  }
  double value = series.median();
  bool met = atLeast ? value >= target : value <= target;
  std::printf("  %-52s %6.2f   (rounds %.2f to %.2f; target %s %.2f: %s)\n", name, value, series.lowest(),
              series.highest(), atLeast ? ">=" : "<=", target, met ? "met" : "NOT met");
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    char* end = nullptr;
    unsigned long long value = std::strtoull(argv[++i], &end, 10);
    if (*end != '\0' || value == 0) return std::nullopt;
    if (name == "--mib") options.mebibytes = value;
    else if (name == "--disk-mib") options.diskMebibytes = value;
    else if (name == "--round-trips") options.roundTrips = static_cast<int>(std::min(value, 10000000ull));
    else if (name == "--streams") options.streams = static_cast<int>(std::min(value, 1000ull));
    else if (name == "--rounds") options.rounds = static_cast<int>(std::min(value, 100ull));
    else return std::nullopt;
  }
  return options;
}

int run(int argc, char** argv) {
  std::optional<Options> options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: movik_guest_bench [--mib N] [--disk-mib N] [--round-trips N] [--streams N] [--rounds N]\n");
    return 2;
  }
  std::string reason;
  std::optional<movik::test::GuestFiles> files = movik::test::guestFiles(reason);
  if (!files) {
    std::fprintf(stderr, "movik_guest_bench: %s\n", reason.c_str());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  // Both guests run side by side; the one not being measured is idle.
  std::fprintf(stderr, "helper: boot\n");
  movik::test::GuestRun run;
  std::optional<HelperGuest> helper = bootHelper(run);
  if (!helper) return 1;
  std::fprintf(stderr, "virtio-serial: boot\n");
  SerialGuest serialGuest;
  std::string serialData = run.dir() / "serial-data.img";
  UniqueFd serialDisk(open(serialData.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!serialDisk || ftruncate(serialDisk.get(), 64 << 20) != 0 ||
      !serialGuest.start(*files, serialData, run.dir().path()) || !serialGuest.waitReady()) {
    std::fprintf(stderr, "the virtio-serial guest did not boot\n");
    return 1;
  }
  Connector serial = serialGuest.connector();

  Figures f;
  for (int round = 1; round <= options->rounds; ++round) {
    std::fprintf(stderr, "round %d of %d\n", round, options->rounds);
    measureRound(*helper, serial, *options, f);
  }
  std::fprintf(stderr, "helper: memory per stream\n");
  StreamMemory memory = streamMemory(run.pid(), helper->connect, options->streams);
  std::fprintf(stderr, "helper: threads with the most streams live\n");
  StreamThreads threads;
  if (helper->egressOpen) threads = liveStreamThreads(run.pid(), helper->connect, helper->service.get());
  serialGuest.stop();
  stopHelper(run, *helper);

  std::printf("guest benchmark: %d rounds of %" PRIu64 " MiB each way, %d one-byte round trips and a %" PRIu64
              " MiB disk write, %s; medians of the rounds\n",
              options->rounds, options->mebibytes, options->roundTrips, options->diskMebibytes,
              hostHasKvm() && mayUseKvm() ? "KVM" : "software emulation (TCG)");
  std::printf("through the helper's socket device:\n");
  printFigure("control.sock guest-to-host", f.controlToHost, "MiB/s");
  printFigure("control.sock host-to-guest", f.controlToGuest, "MiB/s");
  printFigure("egress port guest-to-host", f.egressToHost, "MiB/s");
  printFigure("egress port host-to-guest", f.egressToGuest, "MiB/s");
  printFigure("control.sock round trip, median", f.deviceTripMedian, "us");
  printFigure("control.sock round trip, p99", f.deviceTripP99, "us");
  std::printf("baseline 1, the guest's data disk (virtio-blk, O_DIRECT, 1 MiB writes):\n");
  printFigure("sequential write", f.disk, "MiB/s");
  std::printf("baseline 2, a virtio-serial port on a unix socket (same kernel and disks):\n");
  printFigure("guest-to-host", f.serialToHost, "MiB/s");
  printFigure("host-to-guest", f.serialToGuest, "MiB/s");
  printFigure("round trip, median", f.serialTripMedian, "us");
  printFigure("round trip, p99", f.serialTripP99, "us");
  std::printf("ratios, each taken within a round:\n");
  printRatio("control.sock guest-to-host / disk write", f.controlToHostOverDisk, 1, true);
  printRatio("control.sock host-to-guest / disk write", f.controlToGuestOverDisk, 1, true);
  printRatio("egress guest-to-host / disk write", f.egressToHostOverDisk, 1, true);
  printRatio("egress host-to-guest / disk write", f.egressToGuestOverDisk, 1, true);
  printRatio("control.sock guest-to-host / virtio-serial", f.controlToHostOverSerial, 1.0, true);
  printRatio("control.sock host-to-guest / virtio-serial", f.controlToGuestOverSerial, 1.0, true);
  printRatio("egress guest-to-host / virtio-serial", f.egressToHostOverSerial, 0.9, true);
  printRatio("egress host-to-guest / virtio-serial", f.egressToGuestOverSerial, 0.9, true);
  printRatio("round trip median, device / virtio-serial", f.tripMedianOverSerial, 1.3, false);
  printRatio("round trip p99, device / virtio-serial", f.tripP99OverSerial, 1.5, false);
  std::printf("the helper's CPU (all its threads, user and system) per GiB moved, over all rounds:\n");
  printCpu("control.sock guest-to-host", f.controlToHostCpu);
  printCpu("control.sock host-to-guest", f.controlToGuestCpu);
  printCpu("egress port guest-to-host", f.egressToHostCpu);
  printCpu("egress port host-to-guest", f.egressToGuestCpu);
  std::printf("the helper's threads:\n");
  bool threadsMet = threads.streams == 2 * kMostControlConnections && threads.withAll <= threads.withNone;
  std::printf("  %-34s %9zu\n", "with no stream", threads.withNone);
  std::printf("  %-34s %9zu   (%zu live: %llu control.sock clients, each relaying through an egress connection; "
              "target: as with none: %s)\n",
              "with the most streams live", threads.withAll, threads.streams,
              static_cast<unsigned long long>(kMostControlConnections), threadsMet ? "met" : "NOT met");
  std::printf("the helper's own resident memory per live stream (%d echo streams; credit advertised %.0f KiB):\n",
              options->streams, kAdvertisedCreditKiB);
  std::printf("  %-34s %9.1f KiB   (target <= %.0f KiB: %s)\n", "idle", memory.idleKiB, kIdleStreamKiB,
              memory.idleKiB <= kIdleStreamKiB ? "met" : "NOT met");
  std::printf("  %-34s %9.1f KiB   (target <= %.0f KiB: %s)\n", "both directions stalled", memory.stalledKiB,
              kStalledStreamKiB, memory.stalledKiB <= kStalledStreamKiB ? "met" : "NOT met");
  std::printf("  %-34s %9.1f KiB   (the guest's own pages, which the helper writes into; not its own memory)\n",
              "guest memory touched, stalled", memory.stalledGuestKiB);
  return f.allExact ? 0 : 1;
}

}  // namespace
}  // namespace movik::bench

int main(int argc, char** argv) { return movik::bench::run(argc, argv); }
