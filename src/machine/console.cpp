#include "machine/console.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/reporting.h"
#include "platform/detached_thread.h"

namespace movik {
namespace {

// Writes what it can; a failed or empty write drops the rest of the piece.
bool writeWhole(int fd, const char* bytes, size_t n) {
  while (n > 0) {
    ssize_t done = write(fd, bytes, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    bytes += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

void copyBelowCap(ConsoleCapture& capture, int logFd, const char* bytes, size_t n) {
  if (capture.written >= kConsoleCap) return;
  size_t piece = static_cast<size_t>(std::min<uint64_t>(n, kConsoleCap - capture.written));
  capture.written += piece;
  writeWhole(logFd, bytes, piece);
  if (capture.written >= kConsoleCap && !writeWhole(logFd, kConsoleCutLine.data(), kConsoleCutLine.size())) {
    diagnose("console.log: the cut line was not written");
  }
}

// A line has ended: is its stamp a start over?
bool lineEnded(ConsoleCapture& capture) {
  int64_t stamp = kernelTimestamp(capture.prefix, capture.prefixLength);
  capture.prefixLength = 0;
  if (stamp < 0) return false;
  bool restarted = stamp + 1000 < capture.highestStamp && stamp < 1000000;
  if (restarted) capture.restartSeen = true;
  if (stamp > capture.highestStamp) capture.highestStamp = stamp;
  return restarted;
}

bool scan(ConsoleCapture& capture, const char* bytes, size_t n) {
  for (size_t i = 0; i < n && !capture.restartSeen; ++i) {
    if (bytes[i] == '\n') {
      if (lineEnded(capture)) return true;
    } else if (capture.prefixLength < kConsolePrefixSize) {
      capture.prefix[capture.prefixLength++] = bytes[i];
    }
  }
  return false;
}

struct ReaderEnds {
  int readEnd;
  int logFd;
  std::function<void()> guestRestarted;
};

void readerLoop(const ReaderEnds& ends) {
  ConsoleCapture capture;
  char buffer[kConsoleReadSize];
  for (;;) {
    ssize_t n = read(ends.readEnd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bool restarted = captureConsole(capture, ends.logFd, buffer, static_cast<size_t>(n));
    if (restarted && ends.guestRestarted) ends.guestRestarted();
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool captureConsole(ConsoleCapture& capture, int logFd, const char* bytes, size_t n) {
  copyBelowCap(capture, logFd, bytes, n);
  return scan(capture, bytes, n);
}

void readConsole(int readEnd, int logFd, std::function<void()> guestRestarted) {
  ReaderEnds ends{readEnd, logFd, std::move(guestRestarted)};
  if (!startDetachedThread([ends = std::move(ends)] { readerLoop(ends); })) {
    diagnose("console.log: the console reader cannot start");
  }
}

int64_t kernelTimestamp(const char* line, uint64_t length) {
  if (length == 0 || line[0] != '[') return -1;
  uint64_t i = 1;
  while (i < length && line[i] == ' ') ++i;
  int64_t seconds = 0;
  int digits = 0;
  while (i < length && digits < 12 && isDigit(line[i])) {
    seconds = seconds * 10 + (line[i] - '0');
    ++digits;
    ++i;
  }
  if (digits == 0 || i >= length || line[i] != '.') return -1;
  ++i;
  int64_t micros = 0;
  for (int k = 0; k < 6; ++k, ++i) {
    if (i >= length || !isDigit(line[i])) return -1;
    micros = micros * 10 + (line[i] - '0');
  }
  if (i < length && line[i] == ']') return seconds * 1000000 + micros;
  return -1;
}

}  // namespace movik
