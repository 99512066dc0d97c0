// The agent's control connection on a socketpair: replies, and the stream
// actions that carry bytes after their reply.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>

#include "connection.h"
#include "console.h"
#include "io.h"
#include "pattern.h"
#include "support/waiting.h"

namespace movik::agent {
namespace {

// The agent's end served on a thread; the test plays the client.
class Served {
 public:
  Served() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client.reset(fds[0]);
    _agent = std::thread([this, socket = Fd(fds[1])]() mutable {
      Connection connection(std::move(socket));
      connection.serve(_console);
    });
  }
  ~Served() {
    client.reset();
    _agent.join();
  }

  void send(std::string_view bytes) { ASSERT_TRUE(writeAll(client.get(), bytes.data(), bytes.size())); }
  void endSending() { ::shutdown(client.get(), SHUT_WR); }

  // Everything up to the agent's end of the stream.
  std::string readToEnd() {
    std::string all;
    char buffer[65536];
    for (;;) {
      if (!test::readableWithin(client.get(), "readToEnd")) return all;
      ssize_t got = readSome(client.get(), buffer, sizeof buffer);
      if (got <= 0) return all;
      all.append(buffer, static_cast<size_t>(got));
    }
  }

  std::string readLine() {
    std::string line;
    char c;
    while (test::readableWithin(client.get(), "readLine") && readSome(client.get(), &c, 1) == 1 && c != '\n') {
      line.push_back(c);
    }
    return line;
  }

  Fd client;

 private:
  Console _console;  // never opened: lines go nowhere
  std::thread _agent;
};

std::string patternBytes(uint64_t length, uint64_t seed) {
  std::string bytes(length, '\0');
  Pattern(seed).fill(0, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  return bytes;
}

std::string hashOf(std::string_view bytes) {
  Hash hash;
  hash.add(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, hash.value());
  return text;
}

TEST(AgentConnection, RepliesLineByLineAndKeepsGoingAfterErrors) {
  Served served;
  served.send("ping\nreboot\nsleep x\nhang\nsleep 1\nping\n");
  served.endSending();
  EXPECT_EQ(served.readToEnd(),
            "pong\nerror unknown action reboot\nerror bad time\nerror hang is scripted only\nok\npong\n");
}

TEST(AgentConnection, EchoReturnsEveryByteThenEndsWithTheClient) {
  Served served;
  // Bytes in the same write as the action line are echoed too.
  std::string payload = patternBytes(300000, 1);
  served.send("echo\nfirst ");
  std::thread writer([&] {
    served.send(payload);
    served.endSending();
  });
  std::string all = served.readToEnd();
  writer.join();
  EXPECT_TRUE(all == "ok\nfirst " + payload) << all.size() << " bytes back";
}

TEST(AgentConnection, SinkHashesExactlyNBytesAndTakesActionsAgain) {
  Served served;
  std::string payload = patternBytes(200000, 7);
  served.send("sink 200000\n" + payload + "ping\n");
  EXPECT_EQ(served.readLine(), "ok");
  EXPECT_EQ(served.readLine(), "sunk 200000 " + hashOf(payload));
  EXPECT_EQ(served.readLine(), "pong");
}

TEST(AgentConnection, SinkThatLosesItsStreamSaysHowFarItGot) {
  Served served;
  served.send("sink 10\nabc");
  served.endSending();
  EXPECT_EQ(served.readToEnd(), "ok\nerror the stream ended after 3 of 10 bytes\n");
}

TEST(AgentConnection, SourceWritesThePatternThenEndsItsSide) {
  Served served;
  served.send("source 150001 9\n");
  EXPECT_EQ(served.readToEnd(), "ok\n" + patternBytes(150001, 9));
}

TEST(AgentConnection, AnOverlongLineClosesTheConnection) {
  Served served;
  served.send(std::string(kMaxLineLength + 10, 'x'));
  EXPECT_EQ(served.readToEnd(), "error line too long\n");
}

}  // namespace
}  // namespace movik::agent
