#include "process_transfer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "bridge/socket_io.h"
#include "stream_pattern.h"

namespace movik::bench {
namespace {

constexpr size_t kIoSize = 256 * 1024;

// The child's descriptors at fixed numbers, everything else inherited closed.
constexpr int kSocketFd = 3;
constexpr int kGoFd = 4;
constexpr int kResultFd = 5;

struct ReaderReport {
  uint64_t total = 0;
  uint64_t digest = 0;
  int64_t endedNs = 0;
};

int64_t monotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

double cpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Moves the given descriptors to 3, 4, 5 (-1: none) and closes all others.
void keepOnly(int socketFd, int goFd, int resultFd) {
  int from[3] = {socketFd, goFd, resultFd};
  int moved[3];
  for (int i = 0; i < 3; ++i) moved[i] = from[i] < 0 ? -1 : fcntl(from[i], F_DUPFD, 64);
  for (int i = 0; i < 3; ++i) {
    if (moved[i] >= 0) dup2(moved[i], 3 + i);
  }
  close_range(resultFd < 0 ? 5 : 6, ~0U, 0);
}

void awaitGo() {
  char byte;
  while (read(kGoFd, &byte, 1) < 0 && errno == EINTR) {
  }
}

int writerMain(uint64_t total) {
  awaitGo();
  bool sent = sendPattern(total, kIoSize, [](const uint8_t* data, uint64_t length) {
    return writeAll(kSocketFd, data, length);
  });
  shutdown(kSocketFd, SHUT_WR);
  return sent ? 0 : 1;
}

int readerMain() {
  StreamHash hash;
  awaitGo();
  std::vector<uint8_t> buffer(kIoSize);
  for (;;) {
    ssize_t n = read(kSocketFd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    hash.add(buffer.data(), static_cast<size_t>(n));
  }
  ReaderReport report{hash.total(), hash.digest(), monotonicNs()};
  shutdown(kSocketFd, SHUT_WR);
  return write(kResultFd, &report, sizeof report) == sizeof report ? 0 : 1;
}

pid_t forkChild(int socketFd, int goFd, int resultFd, const std::function<int()>& body) {
  std::fflush(stdout);
  pid_t child = fork();
  if (child != 0) return child;
  keepOnly(socketFd, goFd, resultFd);
  _exit(body());
}

}  // namespace

TransferResult transferBetweenProcesses(UniqueFd writeEnd, UniqueFd readEnd, uint64_t total, uint64_t expected) {
  int go[2], result[2];
  if (pipe2(go, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  pattern();  // built once here, shared by both children
  pid_t writerPid = forkChild(writeEnd.get(), go[0], -1, [&] { return writerMain(total); });
  pid_t readerPid = forkChild(readEnd.get(), go[0], result[1], [&] { return readerMain(); });
  writeEnd.reset();
  readEnd.reset();
  close(go[0]);
  close(result[1]);
  double cpuBefore = cpuSeconds();
  int64_t started = monotonicNs();
  close(go[1]);  // both children see the end of the pipe at once
  ReaderReport report;
  bool reported = read(result[0], &report, sizeof report) == sizeof report;
  close(result[0]);
  int writerStatus = 0, readerStatus = 0;
  waitpid(writerPid, &writerStatus, 0);
  waitpid(readerPid, &readerStatus, 0);
  double cpu = cpuSeconds() - cpuBefore;
  bool childrenOk = WIFEXITED(writerStatus) && WEXITSTATUS(writerStatus) == 0 && WIFEXITED(readerStatus) &&
                    WEXITSTATUS(readerStatus) == 0;
  TransferResult out;
  if (!reported) return out;
  double seconds = static_cast<double>(report.endedNs - started) / 1e9;
  out.mibPerSecond = seconds > 0 ? static_cast<double>(total) / (1 << 20) / seconds : 0;
  out.exact = childrenOk && report.total == total && report.digest == expected;
  out.relayCpuSeconds = cpu;
  return out;
}

TransferResult transferWithProgram(UniqueFd programEnd, ProgramSide side, uint64_t total, uint64_t expected,
                                   const std::function<bool()>& here) {
  int go[2], result[2];
  if (pipe2(go, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  pattern();
  bool writes = side == ProgramSide::writer;
  pid_t program = writes ? forkChild(programEnd.get(), go[0], -1, [&] { return writerMain(total); })
                         : forkChild(programEnd.get(), go[0], result[1], [&] { return readerMain(); });
  programEnd.reset();
  close(go[0]);
  close(result[1]);
  int64_t started = monotonicNs();
  close(go[1]);
  bool hereOk = here();
  int64_t hereEnded = monotonicNs();
  ReaderReport report;
  bool reported = !writes && read(result[0], &report, sizeof report) == sizeof report;
  close(result[0]);
  int status = 0;
  waitpid(program, &status, 0);
  bool programOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  TransferResult out;
  if (!writes && !reported) return out;
  int64_t ended = writes ? hereEnded : report.endedNs;
  double seconds = static_cast<double>(ended - started) / 1e9;
  out.mibPerSecond = seconds > 0 ? static_cast<double>(total) / (1 << 20) / seconds : 0;
  out.exact = hereOk && programOk && (writes || (report.total == total && report.digest == expected));
  return out;
}

}  // namespace movik::bench
