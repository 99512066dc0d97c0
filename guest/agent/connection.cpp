#include "connection.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <variant>

#include "action.h"
#include "console.h"
#include "egress_client.h"
#include "egress_session.h"
#include "pattern.h"
#include "perform.h"

namespace movik::agent {
namespace {

constexpr size_t kChunk = 65536;

std::string hashText(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

}  // namespace

std::optional<std::string> Connection::readLine() {
  for (;;) {
    size_t end = _buffered.find('\n');
    if (end != std::string::npos) {
      std::string line = _buffered.substr(0, end);
      _buffered.erase(0, end + 1);
      return line;
    }
    if (_buffered.size() > kMaxLineLength) {
      reply("error line too long");
      return std::nullopt;
    }
    char chunk[4096];
    ssize_t got = readSome(_socket.get(), chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    _buffered.append(chunk, static_cast<size_t>(got));
  }
}

ssize_t Connection::readBytes(unsigned char* out, size_t length) {
  if (!_buffered.empty()) {
    size_t piece = std::min(length, _buffered.size());
    std::memcpy(out, _buffered.data(), piece);
    _buffered.erase(0, piece);
    return static_cast<ssize_t>(piece);
  }
  return readSome(_socket.get(), out, length);
}

bool Connection::reply(std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
  return writeAll(_socket.get(), whole.data(), whole.size());
}

void Connection::serve(Console& console) {
  while (auto line = readLine()) {
    auto parsed = parseAction(*line);
    if (auto* bad = std::get_if<ActionError>(&parsed)) {
      if (!reply("error " + bad->text)) return;
      continue;
    }
    const Action& action = std::get<Action>(parsed);
    switch (action.kind) {
      case ActionKind::hang:
        if (!reply("error hang is scripted only")) return;
        break;
      case ActionKind::echo:
        if (reply("ok")) echo();
        return;
      case ActionKind::sink:
        if (!reply("ok") || !reply(sink(action.length))) return;
        break;
      case ActionKind::source:
        if (reply("ok")) source(action.length, action.seed);
        return;
      case ActionKind::egressRelay:
        relay(action.port);
        return;
      default:
        if (!reply(perform(action, console))) return;
        break;
    }
  }
}

void Connection::echo() {
  auto buffer = std::make_unique<unsigned char[]>(kChunk);
  for (;;) {
    ssize_t got = readBytes(buffer.get(), kChunk);
    if (got < 0) return;
    if (got == 0) break;
    if (!writeAll(_socket.get(), buffer.get(), static_cast<size_t>(got))) return;
  }
  ::shutdown(_socket.get(), SHUT_WR);
}

std::string Connection::sink(uint64_t length) {
  auto buffer = std::make_unique<unsigned char[]>(kChunk);
  Hash hash;
  uint64_t done = 0;
  while (done < length) {
    ssize_t got = readBytes(buffer.get(), static_cast<size_t>(std::min<uint64_t>(kChunk, length - done)));
    if (got < 0) return "error cannot read: " + errnoText();
    if (got == 0)
      return "error the stream ended after " + std::to_string(done) + " of " + std::to_string(length) +
             " bytes";
    hash.add(buffer.get(), static_cast<size_t>(got));
    done += static_cast<uint64_t>(got);
  }
  return "sunk " + std::to_string(length) + " " + hashText(hash.value());
}

void Connection::source(uint64_t length, uint64_t seed) {
  auto buffer = std::make_unique<unsigned char[]>(kChunk);
  Pattern pattern(seed);
  uint64_t done = 0;
  while (done < length) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(kChunk, length - done));
    pattern.fill(done, buffer.get(), piece);
    if (!writeAll(_socket.get(), buffer.get(), piece)) return;
    done += piece;
  }
  ::shutdown(_socket.get(), SHUT_WR);
  drainUntilEnd();
}

void Connection::drainUntilEnd() {
  unsigned char discard[4096];
  while (readBytes(discard, sizeof discard) > 0) {
  }
}

namespace {

// The control client's bytes, those read with the last line first.
class ClientSource : public EgressSource {
 public:
  ClientSource(int socket, std::string& buffered) : _socket(socket), _buffered(buffered) {}
  int pollFd() const override { return _buffered.empty() ? _socket : -1; }
  ssize_t produce(unsigned char* out, size_t length) override {
    if (!_buffered.empty()) {
      size_t piece = std::min(length, _buffered.size());
      std::memcpy(out, _buffered.data(), piece);
      _buffered.erase(0, piece);
      return static_cast<ssize_t>(piece);
    }
    ssize_t got = readSome(_socket, out, length);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kWouldBlock;
    return got;
  }

 private:
  int _socket;
  std::string& _buffered;
};

class ClientSink : public EgressSink {
 public:
  explicit ClientSink(int socket) : _socket(socket) {}
  int pollFd() const override { return _socket; }
  ssize_t consume(const unsigned char* data, size_t length) override {
    for (;;) {
      ssize_t written = writeSome(_socket, data, length);
      if (written >= 0) return written;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
      if (errno != EINTR) return -1;
    }
  }
  void finish() override { ::shutdown(_socket, SHUT_WR); }

 private:
  int _socket;
};

}  // namespace

void Connection::relay(uint32_t port) {
  Fd egress = connectToHost(port);
  if (!egress.valid()) {
    reply("error cannot connect to host port " + std::to_string(port) + ": " + errnoText());
    return;
  }
  if (!reply("ok")) return;
  int flags = ::fcntl(_socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(_socket.get(), F_SETFL, flags | O_NONBLOCK) < 0) return;
  ClientSource source(_socket.get(), _buffered);
  ClientSink sink(_socket.get());
  // A failed relay just ends both connections: the client sees its end early.
  runEgressSession(egress.get(), source, sink);
}

}  // namespace movik::agent
