// The agent's egress session against a scripted host on the other end of a
// socketpair: the window, the acknowledgements, the ends and the host's faults.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "egress_frames.h"
#include "egress_session.h"
#include "io.h"
#include "pattern.h"
#include "pattern_source.h"
#include "stream_ends.h"

namespace movik::agent {
namespace {

using Bytes = std::vector<unsigned char>;

// The host's side, written with blocking calls: a test's thread plays it.
class Host {
 public:
  explicit Host(int fd) : _fd(fd) {}

  // False once the guest has closed: a guest that gives up on a fault may
  // close before the host has written all it meant to.
  bool sendHeader(uint32_t value) {
    unsigned char bytes[4];
    putFrameHeader(bytes, value);
    return writeAll(_fd, bytes, 4);
  }
  bool sendData(const Bytes& payload) {
    return sendHeader(static_cast<uint32_t>(payload.size())) && writeAll(_fd, payload.data(), payload.size());
  }

  // The next frame from the guest: its header, and the payload of a data frame.
  bool readFrame(uint32_t& value, Bytes& payload) {
    unsigned char bytes[4];
    if (!readExactly(bytes, 4)) return false;
    value = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    payload.clear();
    if (value == 0 || (value & kEgressAckBit)) return true;
    payload.resize(value);
    return readExactly(payload.data(), value);
  }

  // Ends the host's sending; it goes on reading.
  void close() { ::shutdown(_fd, SHUT_WR); }

 private:
  bool readExactly(unsigned char* out, size_t length) {
    while (length > 0) {
      ssize_t got = readSome(_fd, out, length);
      if (got <= 0) return false;
      out += got;
      length -= static_cast<size_t>(got);
    }
    return true;
  }

  int _fd;
};

class CollectingSink : public EgressSink {
 public:
  ssize_t consume(const unsigned char* data, size_t length) override {
    bytes.insert(bytes.end(), data, data + length);
    return static_cast<ssize_t>(length);
  }
  void finish() override { finished = true; }
  Bytes bytes;
  bool finished = false;
};

// A sink that takes nothing until released: its descriptor is a full pipe,
// and release drains the pipe so the descriptor has room again.
class GatedSink : public EgressSink {
 public:
  GatedSink() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    _read.reset(fds[0]);
    _write.reset(fds[1]);
    unsigned char fill[4096] = {};
    while (::write(_write.get(), fill, sizeof fill) > 0) {
    }
  }
  int pollFd() const override { return _write.get(); }
  ssize_t consume(const unsigned char*, size_t length) override {
    taken += length;
    return static_cast<ssize_t>(length);
  }
  void release() {
    unsigned char drain[4096];
    while (::read(_read.get(), drain, sizeof drain) > 0) {
    }
  }
  uint64_t taken = 0;

 private:
  Fd _read;
  Fd _write;
};

Bytes patternBytes(uint64_t length, uint64_t seed) {
  Bytes bytes(length);
  Pattern(seed).fill(0, bytes.data(), bytes.size());
  return bytes;
}

struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    guest.reset(fds[0]);
    host.reset(fds[1]);
  }
  Fd guest;
  Fd host;
};

// Runs the session on the guest's end while host plays the other.
EgressOutcome runAgainst(EgressSource& source, EgressSink& sink, const std::function<void(Host&)>& host) {
  Pair pair;
  std::thread hostThread([&] {
    Host peer(pair.host.get());
    host(peer);
  });
  EgressOutcome outcome = runEgressSession(pair.guest.get(), source, sink);
  // A failing session leaves the host reading: its end releases it.
  pair.guest.reset();
  hostThread.join();
  return outcome;
}

TEST(AgentEgressSession, SendsThePatternWithinTheWindowAndEndsAfterBothEndFrames) {
  constexpr uint64_t kLength = 3 * kEgressWindow + 12345;
  PatternSource source(kLength, 42);
  CollectingSink sink;
  Bytes received;
  uint64_t mostOutstanding = 0;
  EgressOutcome outcome = runAgainst(source, sink, [&](Host& host) {
    // The host holds its acknowledgements until the whole window is used, so
    // a guest that passed the window would show it here.
    uint64_t outstanding = 0;
    uint32_t value;
    Bytes payload;
    while (host.readFrame(value, payload)) {
      if (value == 0) {
        // The guest closes only once all it sent is acknowledged.
        if (outstanding > 0) {
          ASSERT_TRUE(host.sendHeader(ackHeader(static_cast<uint32_t>(outstanding))));
        }
        break;
      }
      ASSERT_FALSE(value & kEgressAckBit) << "the guest acknowledged data it never got";
      ASSERT_LE(payload.size(), kEgressMaxPayload);
      received.insert(received.end(), payload.begin(), payload.end());
      outstanding += payload.size();
      mostOutstanding = std::max(mostOutstanding, outstanding);
      if (outstanding == kEgressWindow) {
        ASSERT_TRUE(host.sendHeader(ackHeader(kEgressWindow)));
        outstanding = 0;
      }
    }
    ASSERT_TRUE(host.sendHeader(0));
  });
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.sent, kLength);
  EXPECT_EQ(mostOutstanding, kEgressWindow);
  EXPECT_TRUE(received == patternBytes(kLength, 42));
  EXPECT_TRUE(sink.finished);
  EXPECT_TRUE(sink.bytes.empty());
}

TEST(AgentEgressSession, ReceivesAndAcknowledgesEveryByteItTakes) {
  constexpr uint64_t kLength = 2 * kEgressWindow + 777;
  Bytes sent = patternBytes(kLength, 5);
  PatternSource nothing(0, 0);
  CollectingSink sink;
  uint64_t acknowledged = 0;
  bool guestEnded = false;
  EgressOutcome outcome = runAgainst(nothing, sink, [&](Host& host) {
    // A host that keeps to the window: it waits for acknowledgements.
    uint64_t offset = 0;
    uint32_t value;
    Bytes payload;
    auto takeOneFrame = [&] {
      ASSERT_TRUE(host.readFrame(value, payload));
      if (value == 0) {
        guestEnded = true;
      } else {
        ASSERT_TRUE(value & kEgressAckBit);
        acknowledged += value & ~kEgressAckBit;
      }
    };
    while (offset < kLength) {
      while (offset - acknowledged >= kEgressWindow) takeOneFrame();
      size_t piece = static_cast<size_t>(
          std::min<uint64_t>({kEgressMaxPayload, kLength - offset, kEgressWindow - (offset - acknowledged)}));
      ASSERT_TRUE(host.sendData(
          Bytes(sent.begin() + static_cast<long>(offset), sent.begin() + static_cast<long>(offset + piece))));
      offset += piece;
    }
    ASSERT_TRUE(host.sendHeader(0));
    while (acknowledged < kLength || !guestEnded) takeOneFrame();
  });
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.received, kLength);
  EXPECT_EQ(acknowledged, kLength);
  EXPECT_TRUE(guestEnded);
  EXPECT_TRUE(sink.finished);
  EXPECT_TRUE(sink.bytes == sent);
}

TEST(AgentEgressSession, HostFaultsEndTheSessionWithTheirReason) {
  struct Case {
    const char* name;
    std::function<void(Host&)> host;
    const char* error;
  };
  const Case cases[] = {
      {"broken frame", [](Host& host) { host.sendHeader(65537); }, "the host sent a broken frame"},
      {"ack of unsent bytes", [](Host& host) { host.sendHeader(ackHeader(1)); },
       "the host acknowledged more than the guest sent"},
      // The first byte waits in the gated sink, so the session cannot end
      // at the end frame and must see what follows it.
      {"data after the end", [](Host& host) { host.sendData({1}); host.sendHeader(0); host.sendData({2}); },
       "the host sent a broken frame"},
      {"close before the end frame", [](Host& host) { host.close(); },
       "the host ended the connection before its end frame"},
      {"close inside a frame", [](Host& host) { host.sendHeader(10); host.close(); },
       "the host ended the connection before its end frame"},
  };
  for (const Case& c : cases) {
    PatternSource nothing(0, 0);
    GatedSink sink;
    EgressOutcome outcome = runAgainst(nothing, sink, [&](Host& host) {
      c.host(host);
      // Reads on until the guest gives up, so the guest sees only the fault.
      uint32_t value;
      Bytes payload;
      while (host.readFrame(value, payload)) {
      }
    });
    EXPECT_FALSE(outcome.ok) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
  }
}

void sendWindow(Host& host) {
  for (uint64_t sent = 0; sent < kEgressWindow; sent += kEgressMaxPayload)
    ASSERT_TRUE(host.sendData(Bytes(kEgressMaxPayload, 9)));
}

void readUntilTheGuestCloses(Host& host) {
  uint32_t value;
  Bytes payload;
  while (host.readFrame(value, payload)) {
  }
}

TEST(AgentEgressSession, AWholeWindowUnacknowledgedIsAccepted) {
  PatternSource nothing(0, 0);
  GatedSink sink;
  EgressOutcome outcome = runAgainst(nothing, sink, [&](Host& host) {
    sendWindow(host);
    ASSERT_TRUE(host.sendHeader(0));
    sink.release();
    readUntilTheGuestCloses(host);
  });
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(sink.taken, kEgressWindow);
}

TEST(AgentEgressSession, AHostPastTheWindowIsCutOff) {
  PatternSource nothing(0, 0);
  GatedSink sink;
  EgressOutcome outcome = runAgainst(nothing, sink, [&](Host& host) {
    sendWindow(host);
    host.sendData({9});
    readUntilTheGuestCloses(host);
  });
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, "the host passed the window");
  EXPECT_EQ(sink.taken, 0u);
}

// A relay: a control client's bytes go out as frames while the host's come
// back to it, both at once and each larger than the window.
TEST(AgentEgressSession, RelaysBothWaysAtOnceBetweenAClientAndTheHost) {
  constexpr uint64_t kUp = 3 * kEgressWindow + 5;
  constexpr uint64_t kDown = 2 * kEgressWindow + 3;
  Bytes up = patternBytes(kUp, 11);
  Bytes down = patternBytes(kDown, 12);
  Pair control;
  int flags = ::fcntl(control.guest.get(), F_GETFL);
  ASSERT_EQ(::fcntl(control.guest.get(), F_SETFL, flags | O_NONBLOCK), 0);
  // Bytes that arrived with the relay's action line go first.
  std::string early(reinterpret_cast<const char*>(up.data()), 100);
  SocketSource source(control.guest.get(), early);
  SocketSink sink(control.guest.get());

  Bytes clientGot;
  std::thread clientWriter([&] {
    ASSERT_TRUE(writeAll(control.host.get(), up.data() + 100, up.size() - 100));
    ::shutdown(control.host.get(), SHUT_WR);
  });
  std::thread clientReader([&] {
    unsigned char buffer[65536];
    ssize_t got;
    while ((got = readSome(control.host.get(), buffer, sizeof buffer)) > 0) clientGot.insert(clientGot.end(), buffer, buffer + got);
  });

  Bytes hostGot;
  std::mutex lock;  // the host's two threads write whole frames
  std::condition_variable acked;
  uint64_t acknowledged = 0;
  bool guestEnded = false;
  EgressOutcome outcome = runAgainst(source, sink, [&](Host& host) {
    std::thread hostReader([&] {
      uint32_t value;
      Bytes payload;
      while (host.readFrame(value, payload)) {
        std::lock_guard guard(lock);
        if (value == 0) {
          guestEnded = true;
        } else if (value & kEgressAckBit) {
          acknowledged += value & ~kEgressAckBit;
          acked.notify_all();
        } else {
          hostGot.insert(hostGot.end(), payload.begin(), payload.end());
          ASSERT_TRUE(host.sendHeader(ackHeader(value))) << errnoText() << " after " << hostGot.size();
        }
      }
    });
    uint64_t offset = 0;
    while (offset < kDown) {
      std::unique_lock guard(lock);
      acked.wait(guard, [&] { return offset - acknowledged < kEgressWindow; });
      size_t piece = static_cast<size_t>(
          std::min<uint64_t>({kEgressMaxPayload, kDown - offset, kEgressWindow - (offset - acknowledged)}));
      ASSERT_TRUE(host.sendData(Bytes(down.begin() + static_cast<long>(offset),
                                      down.begin() + static_cast<long>(offset + piece))));
      offset += piece;
    }
    {
      std::lock_guard guard(lock);
      ASSERT_TRUE(host.sendHeader(0));
    }
    hostReader.join();
  });
  clientWriter.join();
  // The relay ends the client's connection once both sides have ended.
  control.guest.reset();
  clientReader.join();
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_TRUE(guestEnded) << outcome.sent << " sent, " << outcome.received << " received";
  EXPECT_EQ(outcome.sent, kUp);
  EXPECT_EQ(outcome.received, kDown);
  EXPECT_TRUE(hostGot == up);
  EXPECT_TRUE(clientGot == down);
}

}  // namespace
}  // namespace movik::agent
