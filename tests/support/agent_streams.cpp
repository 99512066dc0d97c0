/*
 * Produces and checks long byte streams without holding them in memory. A seed determines the
 * pattern, so one side can send it with sendPattern while the other folds what arrives into a hash
 * with readHashed and compares it with patternHash. The socket functions supply the descriptors
 * for this, and agentClient combines connecting, sending a line and reading one into a readiness
 * check. Failures come back as an empty descriptor, false or a short result, not as exceptions.
 */
#include "support/agent_streams.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../../guest/agent/pattern.h"

namespace movik::test {

std::string hashText(uint64_t value) {
  // Sixteen digits and the terminating zero; 255 becomes 00000000000000ff.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

uint64_t patternHash(uint64_t seed, uint64_t length) {
  agent::Pattern pattern(seed);
  agent::Hash hash;
  std::vector<unsigned char> chunk(1 << 16);
  for (uint64_t at = 0; at < length; at += chunk.size()) {
    // The last chunk may be short: a length of 70000 is filled as 65536 bytes at offset 0, then
    // 4464 at offset 65536.
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), length - at));
    pattern.fill(at, chunk.data(), n);
    hash.add(chunk.data(), n);
  }
  return hash.value();
}

namespace {

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return address;
}

}  // namespace

UniqueFd connectUnix(const std::string& path) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = addressOf(path);
  if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  return fd;
}

// bind creates the socket file and fails if the path already exists, so each listener needs an
// unused path.
UniqueFd listenUnix(const std::string& path, int backlog) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = addressOf(path);
  if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd.get(), backlog) != 0) {
    return UniqueFd();
  }
  return fd;
}

UniqueFd acceptWithin(int listener, std::chrono::milliseconds timeout) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return UniqueFd();
  return UniqueFd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

bool sendAll(int fd, const void* data, size_t length) {
  const char* at = static_cast<const char*>(data);
  while (length > 0) {
    // send may take only part of the data, so the loop moves on by what it took. MSG_NOSIGNAL
    // turns a vanished peer into a false result instead of SIGPIPE.
    ssize_t n = send(fd, at, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool sendLine(int fd, const std::string& line) { return sendAll(fd, (line + "\n").data(), line.size() + 1); }

bool sendPattern(int fd, uint64_t seed, uint64_t length) {
  agent::Pattern pattern(seed);
  std::vector<unsigned char> chunk(1 << 16);
  for (uint64_t at = 0; at < length; at += chunk.size()) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), length - at));
    pattern.fill(at, chunk.data(), n);
    if (!sendAll(fd, chunk.data(), n)) return false;
  }
  return true;
}

std::pair<uint64_t, uint64_t> readHashed(int fd, uint64_t limit, std::chrono::milliseconds silence) {
  agent::Hash hash;
  uint64_t count = 0;
  std::vector<unsigned char> chunk(1 << 16);
  while (count < limit) {
    pollfd p{fd, POLLIN, 0};
    // The silence limit starts anew before each read, so it bounds a gap in the stream and not the
    // whole transfer.
    if (poll(&p, 1, static_cast<int>(silence.count())) <= 0) break;
    // Never asks for more than the limit leaves, so later bytes stay in the socket: with a limit
    // of 100000 and 65536 read, at most 34464 are requested.
    ssize_t n = read(fd, chunk.data(), static_cast<size_t>(std::min<uint64_t>(chunk.size(), limit - count)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    hash.add(chunk.data(), static_cast<size_t>(n));
    count += static_cast<uint64_t>(n);
  }
  return {count, hash.value()};
}

std::string readLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // On time-out or end of stream the characters gathered so far are returned, so a partial line
    // looks like a whole one. The timeout applies to each byte.
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return line;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    line.push_back(c);
  }
}

UniqueFd agentClient(const std::string& control) {
  for (int attempt = 0; attempt < 60; ++attempt) {
    UniqueFd fd = connectUnix(control);
    // A successful connect alone does not show that the agent answers, so the pong decides. A
    // failed try drops its connection, and the next starts with a fresh one.
    if (fd && sendLine(fd.get(), "ping") && readLine(fd.get(), std::chrono::seconds(30)) == "pong") return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return UniqueFd();
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  // Unsigned, so that bytes from 0x80 up do not give a negative index; 0xa7 becomes "a7".
  for (unsigned char c : bytes) {
    text.push_back(digits[c >> 4]);
    text.push_back(digits[c & 15]);
  }
  return text;
}

}  // namespace movik::test
