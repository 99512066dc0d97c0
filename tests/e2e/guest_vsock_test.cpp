// The guest's socket device end to end: host clients of control.sock reach
// the agent on vsock port 5000, and the agent reaches host services through
// egress ports, on the real test guest.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "../../guest/agent/pattern.h"
#include "support/agent_streams.h"
#include "support/guest_run.h"

namespace movik::test {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kBulk = 64ull << 20;

class GuestVsockTest : public GuestTest {
 protected:
  // Boots the guest and waits for its agent; the control socket's path.
  std::string boot(GuestRun& run, const std::vector<std::string>& actions = {}) {
    run.writeActions(actions);
    run.launch();
    EXPECT_FALSE(run.waitEvent("booted").is_null()) << run.err();
    EXPECT_TRUE(run.waitConsole("movik-init: ready")) << run.console();
    return run.runDir() + "/control.sock";
  }

  // Clients that just closed free their slots only once the helper has seen
  // them go, so the last client waits for the agent's answer before it asks.
  void powerOff(GuestRun& run, const std::string& control) {
    UniqueFd fd = agentClient(control);
    EXPECT_TRUE(fd) << "no slot came free for the last client";
    if (fd) sendLine(fd.get(), "poweroff");
    EXPECT_EQ(run.wait(), 0) << run.err();
  }
};

TEST_F(GuestVsockTest, PingThroughTheControlSocketWithSocatAndATestClient) {
  GuestRun run;
  std::string control = boot(run);
  UniqueFd client = agentClient(control);
  ASSERT_TRUE(client) << run.err() << run.console();
  EXPECT_TRUE(sendLine(client.get(), "ping"));
  EXPECT_EQ(readLine(client.get()), "pong");
  client.reset();

  std::string command = "printf 'ping\\n' | socat -t 60 - UNIX-CONNECT:" + control;
  FILE* socat = popen(command.c_str(), "r");
  ASSERT_NE(socat, nullptr);
  char buffer[64] = {};
  size_t n = fread(buffer, 1, sizeof buffer - 1, socat);
  EXPECT_EQ(pclose(socat), 0);
  EXPECT_EQ(std::string(buffer, n), "pong\n");
  powerOff(run, control);
}

TEST_F(GuestVsockTest, SixtyFourMebibytesEachWayThroughTheControlSocketByteExact) {
  GuestRun run;
  std::string control = boot(run);
  UniqueFd sink = agentClient(control);
  UniqueFd source = agentClient(control);
  ASSERT_TRUE(sink && source) << run.err();

  ASSERT_TRUE(sendLine(sink.get(), "sink " + std::to_string(kBulk)));
  ASSERT_EQ(readLine(sink.get()), "ok");
  ASSERT_TRUE(sendLine(source.get(), "source " + std::to_string(kBulk) + " 12"));
  ASSERT_EQ(readLine(source.get()), "ok");
  // Both ways at once.
  std::thread toGuest([&] { EXPECT_TRUE(sendPattern(sink.get(), 11, kBulk)); });
  auto [count, hash] = readHashed(source.get());
  toGuest.join();
  EXPECT_EQ(count, kBulk);
  EXPECT_EQ(hashText(hash), hashText(patternHash(12, kBulk)));
  EXPECT_EQ(readLine(sink.get()), "sunk " + std::to_string(kBulk) + " " + hashText(patternHash(11, kBulk)));
  powerOff(run, control);
}

TEST_F(GuestVsockTest, TheGuestSendsAndReceivesThroughAnEgressPortByteExact) {
  GuestRun run;
  std::string control = boot(run);
  UniqueFd service = listenUnix(run.runDir() + "/svc.sock");
  ASSERT_TRUE(service);
  run.writeInput(R"({"op":"egress.open","port":6001,"socket":"svc.sock"})" "\n");
  ASSERT_FALSE(run.waitEvent("egress.ready").is_null()) << run.err();
  UniqueFd client = agentClient(control);
  ASSERT_TRUE(client);

  ASSERT_TRUE(sendLine(client.get(), "egress 6001 send " + std::to_string(kBulk) + " 21"));
  UniqueFd up = acceptWithin(service.get(), 60s);
  ASSERT_TRUE(up) << run.err();
  auto [count, hash] = readHashed(up.get());
  EXPECT_EQ(count, kBulk);
  EXPECT_EQ(hashText(hash), hashText(patternHash(21, kBulk)));
  up.reset();  // the host's end: the guest has its end frame
  EXPECT_EQ(readLine(client.get()), "sent " + std::to_string(kBulk));

  ASSERT_TRUE(sendLine(client.get(), "egress 6001 recv"));
  UniqueFd down = acceptWithin(service.get(), 60s);
  ASSERT_TRUE(down) << run.err();
  EXPECT_TRUE(sendPattern(down.get(), 22, kBulk));
  shutdown(down.get(), SHUT_WR);
  EXPECT_EQ(readHashed(down.get()).first, 0u);  // then the guest's end
  EXPECT_EQ(readLine(client.get()), "received " + std::to_string(kBulk) + " " + hashText(patternHash(22, kBulk)));

  // A port nobody opened resets the guest's connection.
  ASSERT_TRUE(sendLine(client.get(), "egress 6500 connect"));
  EXPECT_EQ(readLine(client.get()).rfind("error", 0), 0u);

  // egress.close ends a live connection.
  ASSERT_TRUE(sendLine(client.get(), "egress 6001 relay"));
  EXPECT_EQ(readLine(client.get()), "ok");
  UniqueFd relayed = acceptWithin(service.get(), 60s);
  ASSERT_TRUE(relayed);
  ASSERT_TRUE(sendAll(client.get(), "through", 7));
  char got[7] = {};
  pollfd p{relayed.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60000), 1);
  size_t have = 0;
  while (have < sizeof got) {
    ssize_t n = read(relayed.get(), got + have, sizeof got - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(std::string(got, have), "through");
  run.writeInput(R"({"op":"egress.close","port":6001})" "\n");
  EXPECT_EQ(readHashed(relayed.get(), kToTheEnd, 60s).first, 0u);  // ended, nothing more
  client.reset();
  powerOff(run, control);
}

TEST_F(GuestVsockTest, WithNoServiceOnPort5000AControlClientIsClosedAfterOneLine) {
  GuestRun run;
  // The agent serves vsock only after its script.
  std::string control = boot(run, {"sleep 60000"});
  UniqueFd client = connectUnix(control);
  ASSERT_TRUE(client);
  EXPECT_EQ(readHashed(client.get(), kToTheEnd, 60s).first, 0u);
  EXPECT_TRUE(run.waitErr("control: vsock 5000: ")) << run.err();
  std::string err = run.err();
  size_t first = err.find("control: vsock 5000: ");
  EXPECT_EQ(err.find("control: vsock 5000: ", first + 1), std::string::npos) << err;
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(), 0) << run.err();
}

// Eight echo streams carry bytes both ways at once for 30 s: every stream
// moves in every 5-second window (none is starved of credit), and each gets
// back exactly what it sent.
TEST_F(GuestVsockTest, EightStreamsEachWayAtOnceAllMoveAndEndByteExact) {
  constexpr int kStreams = 8;
  static constexpr auto kRun = 30s;
  static constexpr auto kWindow = 5s;
  GuestRun run;
  std::string control = boot(run);
  std::vector<UniqueFd> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(agentClient(control));
    ASSERT_TRUE(clients.back()) << run.err();
    ASSERT_TRUE(sendLine(clients.back().get(), "echo"));
    ASSERT_EQ(readLine(clients.back().get()), "ok");
  }
  struct Tally {
    uint64_t sent = 0;
    uint64_t back = 0;
    bool exact = true;
    std::vector<bool> movedIn = std::vector<bool>(6, false);
  };
  std::vector<Tally> tallies(kStreams);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    int fd = clients[i].get();
    Tally& tally = tallies[i];
    threads.emplace_back([fd, &tally, start] {
      agent::Pattern pattern(100);
      std::vector<unsigned char> chunk(16384);
      while (std::chrono::steady_clock::now() - start < kRun) {
        pattern.fill(tally.sent, chunk.data(), chunk.size());
        if (!sendAll(fd, chunk.data(), chunk.size())) break;
        tally.sent += chunk.size();
      }
      shutdown(fd, SHUT_WR);
    });
    threads.emplace_back([fd, &tally, start] {
      agent::Pattern pattern(100);
      std::vector<unsigned char> got(65536), want(65536);
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0) break;
        ssize_t n = read(fd, got.data(), got.size());
        if (n <= 0) break;
        pattern.fill(tally.back, want.data(), static_cast<size_t>(n));
        if (std::memcmp(got.data(), want.data(), static_cast<size_t>(n)) != 0) tally.exact = false;
        tally.back += static_cast<uint64_t>(n);
        size_t window = static_cast<size_t>((std::chrono::steady_clock::now() - start) / kWindow);
        if (window < tally.movedIn.size()) tally.movedIn[window] = true;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    EXPECT_GT(tallies[i].sent, 0u);
    EXPECT_EQ(tallies[i].back, tallies[i].sent);
    EXPECT_TRUE(tallies[i].exact);
    for (size_t w = 0; w < tallies[i].movedIn.size(); ++w) EXPECT_TRUE(tallies[i].movedIn[w]) << "window " << w;
  }
  clients.clear();
  powerOff(run, control);
}

uint64_t residentBytes(pid_t pid) {
  FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!status) return 0;
  char line[256];
  uint64_t kib = 0;
  while (std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "VmRSS: %llu kB", reinterpret_cast<unsigned long long*>(&kib)) == 1) break;
  }
  std::fclose(status);
  return kib * 1024;
}

// 64 control clients ask the guest for 3 MiB each and read nothing while it
// sends: the device holds back each stream at the credit it advertised, well
// within the bound below (what a queue of the whole reply would take); the
// helper grows by no more, and afterwards every byte arrives.
TEST_F(GuestVsockTest, ClientsThatDoNotReadGrowTheHelperOnlyWithinItsBounds) {
  constexpr int kClients = 64;
  constexpr uint64_t kEach = 3ull << 20;
  constexpr uint64_t kStreamCredit = 256ull << 10;  // what the device advertises per stream
  constexpr uint64_t kSlack = 32ull << 20;          // threads' stacks, allocator
  GuestRun run;
  std::string control = boot(run);
  std::vector<UniqueFd> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(agentClient(control));
    ASSERT_TRUE(clients.back()) << run.err();
  }
  uint64_t before = residentBytes(run.pid());
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(sendLine(clients[i].get(), "source " + std::to_string(kEach) + " " + std::to_string(i)));
  }
  // Until the helper stops growing (everything sent), at most 3 min.
  uint64_t most = before;
  int still = 0;
  for (int second = 0; second < 180 && still < 10; ++second) {
    std::this_thread::sleep_for(1s);
    uint64_t now = residentBytes(run.pid());
    still = now <= most ? still + 1 : 0;
    most = std::max(most, now);
  }
  EXPECT_LE(most - before, kClients * (kEach + kStreamCredit) + kSlack) << "grew by " << ((most - before) >> 20) << " MiB";
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    ASSERT_EQ(readLine(clients[i].get()), "ok");
    auto [count, hash] = readHashed(clients[i].get(), kToTheEnd, 60s);
    EXPECT_EQ(count, kEach);
    EXPECT_EQ(hashText(hash), hashText(patternHash(static_cast<uint64_t>(i), kEach)));
  }
  clients.clear();
  powerOff(run, control);
}

}  // namespace
}  // namespace movik::test
