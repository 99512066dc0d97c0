// Egress ports from outside: guest connections through movik-vm-fake to
// host services on unix sockets in the run directory.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_machine.h"
#include "support/frame_peer.h"
#include "unix_sockets.h"

namespace movik {
namespace {

using test::FakeEvent;
using test::FakeMachine;
using test::FramePeer;
using test::HostService;
using Json = nlohmann::json;

std::string webSocket(const FakeMachine& fake) { return fake.runDir() + "/web.sock"; }

// A booted helper with port 6001 open on web.sock.
void launchWithPort(FakeMachine& fake) {
  fake.launchRun();
  ASSERT_FALSE(fake.waitLine("booted").is_null()) << fake.err();
  fake.writeInput(R"({"op":"egress.open","port":6001,"socket":"web.sock"})" "\n");
  ASSERT_EQ(fake.waitLine("egress.ready"), (Json{{"event", "egress.ready"}, {"port", 6001}})) << fake.out();
}

// Sends the command and one that fails after it: once the failure's answer
// is out, the command has run.
void runCommand(FakeMachine& fake, const std::string& command) {
  fake.writeInput(command + "\n" + R"({"op":"egress.close","port":"sync"})" "\n");
  ASSERT_FALSE(fake.waitLine("error").is_null());
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(EgressRun, CarriesALargeRandomTransferBothWaysByteForByte) {
  FakeMachine fake;
  HostService service(webSocket(fake));
  ASSERT_TRUE(service.listening());
  launchWithPort(fake);
  FakeEvent connection = fake.connectGuest(6001);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection.line.value("accepted", false)) << connection.line;
  FramePeer guest(std::move(connection.fd));
  UniqueFd host = service.accept();
  ASSERT_TRUE(host);

  const size_t size = 24 * 1024 * 1024;
  const std::string toHost = test::randomBytes(size, 3), toGuest = test::randomBytes(size, 4);
  std::string atHost;
  std::thread hostReader([&] { atHost = test::readBytes(host.get(), size + 1); });
  std::thread hostWriter([&] {
    EXPECT_TRUE(test::writeBytes(host.get(), toGuest));
    ::shutdown(host.get(), SHUT_WR);
  });
  EXPECT_TRUE(guest.send(toHost));
  EXPECT_TRUE(guest.sendEnd());
  guest.waitForHostEnd();
  hostWriter.join();
  hostReader.join();
  EXPECT_TRUE(atHost == toHost) << atHost.size() << " of " << size << " bytes, or different bytes";
  EXPECT_TRUE(guest.received() == toGuest) << guest.receivedCount() << " of " << size << " bytes, or different";
  EXPECT_TRUE(guest.hostEnded());
  EXPECT_FALSE(guest.broken());
  EXPECT_EQ(fake.err(), "");
}

TEST(EgressRun, WithNoHostServiceTheGuestConnectionIsClosedAndThePortStaysOpen) {
  FakeMachine fake;
  launchWithPort(fake);
  FakeEvent connection = fake.connectGuest(6001);
  ASSERT_TRUE(connection);
  EXPECT_TRUE(connection.line.value("accepted", false));
  EXPECT_TRUE(test::endsWithoutData(connection.fd.get()));
  EXPECT_TRUE(fake.waitErr("movik-vm: egress 6001: cannot connect to " + webSocket(fake) +
                           ": No such file or directory\n"))
      << fake.err();

  HostService service(webSocket(fake));
  FakeEvent later = fake.connectGuest(6001);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later.line.value("accepted", false));
  FramePeer guest(std::move(later.fd));
  UniqueFd host = service.accept();
  ASSERT_TRUE(host) << "a service that came up later is reached";
  ASSERT_TRUE(guest.send("hello"));
  EXPECT_EQ(test::readBytes(host.get(), 5), "hello");
}

TEST(EgressRun, AGuestRetryingAgainstADownServiceCannotFloodStandardError) {
  FakeMachine fake;
  launchWithPort(fake);
  const int attempts = 40;
  for (int i = 0; i < attempts; ++i) {
    FakeEvent connection = fake.connectGuest(6001);
    ASSERT_TRUE(connection);
    EXPECT_TRUE(test::endsWithoutData(connection.fd.get()));
  }
  fake.closeInput();
  EXPECT_EQ(fake.wait(), 0);
  const size_t lines = countOf(fake.err(), "egress 6001: cannot connect to");
  EXPECT_GE(lines, 1u);
  EXPECT_LT(lines, static_cast<size_t>(attempts)) << fake.err();
}

TEST(EgressRun, SixtyFourLiveConnectionsOnAPortAndThenPacedRefusals) {
  FakeMachine fake;
  HostService service(webSocket(fake));
  launchWithPort(fake);
  std::vector<UniqueFd> guests, hosts;
  for (int i = 0; i < 64; ++i) {
    FakeEvent connection = fake.connectGuest(6001);
    ASSERT_TRUE(connection.line.value("accepted", false)) << i;
    guests.push_back(std::move(connection.fd));
    hosts.push_back(service.accept());
  }
  const int refusals = 10;
  for (int i = 0; i < refusals; ++i) {
    FakeEvent connection = fake.connectGuest(6001);
    EXPECT_FALSE(connection.line.value("accepted", true)) << i;
  }
  ASSERT_TRUE(fake.waitErr("movik-vm: egress 6001: too many connections\n")) << fake.err();
  EXPECT_LT(countOf(fake.err(), "egress 6001: too many connections"), static_cast<size_t>(refusals)) << fake.err();

  // Another port does not count against this one.
  fake.writeInput(R"({"op":"egress.open","port":6002,"socket":"web.sock"})" "\n");
  ASSERT_FALSE(fake.waitLine("egress.ready").is_null());
  FakeEvent other = fake.connectGuest(6002);
  EXPECT_TRUE(other.line.value("accepted", false));
  EXPECT_TRUE(service.accept());
}

TEST(EgressRun, CloseEndsConnectionsEvenOneStillConnecting) {
  FakeMachine fake;
  // A service that does not accept, with its backlog full: the helper's
  // connect waits.
  HostService slow(webSocket(fake), 0);
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 16; ++i) {
    UniqueFd filler = test::connectClient(webSocket(fake), true);
    if (!filler) break;
    fillers.push_back(std::move(filler));
  }
  launchWithPort(fake);
  FakeEvent connecting = fake.connectGuest(6001);
  ASSERT_TRUE(connecting.line.value("accepted", false));
  runCommand(fake, R"({"op":"egress.close","port":6001})");
  EXPECT_EQ(fake.waitFake("listener").line.value("set", true), true) << "the open";
  EXPECT_EQ(fake.waitFake("listener").line.value("set", true), false) << "the close removed the listener";
  // The guest's stream ends at once, and the helper tries the service no
  // more: once it takes its waiting clients, none of them is the helper's.
  EXPECT_TRUE(test::endsWithoutData(connecting.fd.get()));
  for (size_t i = 0; i < fillers.size(); ++i) EXPECT_TRUE(slow.accept());
  pollfd more{slow.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&more, 1, 200), 0) << "a client of the helper's came after the close";
  // A guest connection to the closed port finds no listener.
  FakeEvent late = fake.connectGuest(6001);
  EXPECT_FALSE(late.line.value("listener", true));
}

// A service that listens but never accepts, its backlog already full: a
// connect to it waits until it gives up.
struct WedgedService {
  explicit WedgedService(const std::string& path) : service(path, 0) {
    for (int i = 0; i < 16; ++i) {
      UniqueFd filler = test::connectClient(path, true);
      if (!filler) break;
      fillers.push_back(std::move(filler));
    }
  }
  HostService service;
  std::vector<UniqueFd> fillers;
};

size_t entriesIn(const std::string& folder) {
  size_t count = 0;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

struct Held {
  size_t threads;
  size_t descriptors;
  bool operator==(const Held&) const = default;
};

Held heldBy(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {entriesIn(proc + "/task"), entriesIn(proc + "/fd")};
}

bool endsWithin(int fd, int ms) {
  pollfd waiting{fd, POLLIN, 0};
  return ::poll(&waiting, 1, ms) == 1 && test::endsWithoutData(fd);
}

TEST(EgressRun, AServiceThatNeverAcceptsHoldsNothingForGood) {
  FakeMachine fake;
  WedgedService wedged(webSocket(fake));
  launchWithPort(fake);

  // Left open, a connection is given up after the connect's limit.
  FakeEvent lone = fake.connectGuest(6001);
  ASSERT_TRUE(lone.line.value("accepted", false));
  EXPECT_TRUE(endsWithin(lone.fd.get(), 15000));
  EXPECT_TRUE(fake.waitErr("movik-vm: egress 6001: cannot connect to " + webSocket(fake) +
                           ": the service did not accept in time\n"))
      << fake.err();
  lone.fd.reset();
  // The fake guest's loop starts with its first stream, where the real
  // device's thread runs from the boot: what the helper holds is counted
  // once that stream has come and gone.
  Held baseline = heldBy(fake.pid());
  for (int waited = 0; waited < 5; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    baseline = heldBy(fake.pid());
  }

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<UniqueFd> guests;
    for (int i = 0; i < 20; ++i) {
      FakeEvent connection = fake.connectGuest(6001);
      ASSERT_TRUE(connection.line.value("accepted", false)) << i;
      guests.push_back(std::move(connection.fd));
    }
    runCommand(fake, R"({"op":"egress.close","port":6001})");
    // Closing lets go of the guest connections at once, well within the
    // connect's limit.
    for (const UniqueFd& guest : guests) EXPECT_TRUE(endsWithin(guest.get(), 2000));
    fake.writeInput(R"({"op":"egress.open","port":6001,"socket":"web.sock"})" "\n");
    ASSERT_FALSE(fake.waitLine("egress.ready").is_null());
  }
  // Cut-off streams take their sockets with them, and nothing is left
  // trying the service.
  Held now = heldBy(fake.pid());
  for (int waited = 0; waited < 200 && !(now == baseline); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = heldBy(fake.pid());
  }
  EXPECT_EQ(now.threads, baseline.threads);
  EXPECT_EQ(now.descriptors, baseline.descriptors);
}

TEST(EgressRun, CloseEndsLiveConnectionsAndReopeningServesAgain) {
  FakeMachine fake;
  HostService service(webSocket(fake));
  launchWithPort(fake);
  FakeEvent connection = fake.connectGuest(6001);
  ASSERT_TRUE(connection.line.value("accepted", false));
  FramePeer guest(std::move(connection.fd));
  UniqueFd host = service.accept();
  runCommand(fake, R"({"op":"egress.close","port":6001})");
  EXPECT_TRUE(test::endsWithoutData(host.get()));
  guest.waitForHostEnd();
  EXPECT_TRUE(guest.streamEnded() || guest.hostEnded());
  fake.writeInput(R"({"op":"egress.open","port":6001,"socket":"web.sock"})" "\n");
  ASSERT_FALSE(fake.waitLine("egress.ready").is_null());
  FakeEvent again = fake.connectGuest(6001);
  EXPECT_TRUE(again.line.value("accepted", false));
  EXPECT_TRUE(service.accept());
}

TEST(EgressRun, OnceStoppingEveryNewGuestConnectionIsRefused) {
  FakeMachine fake;
  HostService service(webSocket(fake));
  launchWithPort(fake);
  runCommand(fake, R"({"op":"stop","graceMs":60000})");
  FakeEvent connection = fake.connectGuest(6001);
  EXPECT_TRUE(connection.line.value("listener", false));
  EXPECT_FALSE(connection.line.value("accepted", true));
  EXPECT_EQ(fake.err(), "");
}

}  // namespace
}  // namespace movik
