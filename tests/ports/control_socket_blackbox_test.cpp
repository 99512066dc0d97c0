// control.sock from outside: made before the configuration, never left
// behind, refusing what it must, and joining host clients to guest port 5000.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_machine.h"
#include "unix_sockets.h"

namespace movik {
namespace {

using test::FakeEvent;
using test::FakeMachine;
using test::LaunchOptions;

using Json = nlohmann::json;

std::string controlPath(const FakeMachine& fake) { return fake.runDir() + "/control.sock"; }

bool isSocket(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Json errorEvent(const std::string& message) { return Json{{"event", "error"}, {"message", message}}; }

// A helper whose guest serves port 5000, booted.
void launchServed(FakeMachine& fake) {
  fake.script["guestPorts"] = {5000};
  fake.launchRun();
  ASSERT_FALSE(fake.waitLine("booted").is_null()) << fake.err();
}

// A client of control.sock and the guest end the helper joined it to.
struct Joined {
  UniqueFd client;
  UniqueFd guest;
};

Joined joinClient(FakeMachine& fake) {
  Joined joined;
  joined.client = test::connectClient(controlPath(fake));
  EXPECT_TRUE(joined.client);
  FakeEvent event = fake.waitFake("guestConnection");
  EXPECT_TRUE(event);
  EXPECT_EQ(event.line.value("port", 0), 5000);
  EXPECT_TRUE(event.line.value("served", false));
  joined.guest = std::move(event.fd);
  return joined;
}

void expectCarriesBothWays(const Joined& joined, const std::string& tag) {
  const std::string toGuest = "to the guest " + tag, toHost = "to the host " + tag;
  ASSERT_TRUE(test::writeBytes(joined.client.get(), toGuest));
  EXPECT_EQ(test::readBytes(joined.guest.get(), toGuest.size()), toGuest);
  ASSERT_TRUE(test::writeBytes(joined.guest.get(), toHost));
  EXPECT_EQ(test::readBytes(joined.client.get(), toHost.size()), toHost);
}

TEST(ControlSocketRun, StartUpFailuresAfterItWasMadeLeaveNoControlSocket) {
  struct Case {
    const char* name;
    Json script;
    // Between the control socket and the configuration's end.
    std::function<void(FakeMachine&)> whileHeld;
    Json release;
    std::string message;
  };
  auto replaceDataFile = [](FakeMachine& fake) {
    const std::string other = fake.dir().write("data.new", "another file");
    ASSERT_EQ(std::rename(other.c_str(), fake.dataPath().c_str()), 0);
  };
  const Case cases[] = {
      {"configuration", {{"hold", {"validate"}}}, nullptr, test::fakeError("no such device"),
       "invalid configuration: no such device (MovikPlatformErrorDomain 1)"},
      {"data file changed before the boot", {{"hold", {"validate"}}}, replaceDataFile, nullptr, ""},
      {"boot", {{"hold", {"validate"}}, {"startError", test::fakeError("cannot boot", 7)}}, nullptr, nullptr,
       "boot: cannot boot (MovikPlatformErrorDomain 7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine fake;
    fake.script = c.script;
    fake.launchRun();
    ASSERT_TRUE(fake.waitFake("validate"));
    EXPECT_TRUE(isSocket(controlPath(fake))) << "made before the configuration";
    if (c.whileHeld) c.whileHeld(fake);
    fake.release("validate", c.release);
    EXPECT_EQ(fake.wait(), 1) << fake.err();
    std::vector<Json> lines = fake.lines();
    ASSERT_FALSE(lines.empty());
    const std::string message =
        c.message.empty() ? "the data file " + fake.dataPath() + " changed before the boot" : c.message;
    EXPECT_EQ(lines.back(), errorEvent(message)) << fake.out();
    EXPECT_FALSE(exists(controlPath(fake)));
  }
}

TEST(ControlSocketRun, AStaleSocketIsReplaced) {
  FakeMachine fake;
  { test::HostService dead(controlPath(fake)); }  // bound and closed: nobody listens
  ASSERT_TRUE(isSocket(controlPath(fake)));
  launchServed(fake);
  Joined joined = joinClient(fake);
  expectCarriesBothWays(joined, "after a stale socket");
}

TEST(ControlSocketRun, ASecondHelperOnTheSameRunDirectoryIsRefused) {
  FakeMachine first;
  launchServed(first);
  FakeMachine second;
  std::vector<std::string> args = second.runArgs();
  args.back() = first.runDir();
  LaunchOptions options;
  options.args = args;
  second.launch(options);
  EXPECT_EQ(second.wait(), 64);
  EXPECT_EQ(second.lines(), (std::vector<Json>{errorEvent("another helper listens on " + controlPath(first))}));
  // The second helper's probe was a client of the first like any other.
  FakeEvent probe = first.waitFake("guestConnection");
  ASSERT_TRUE(probe);
  EXPECT_TRUE(test::endsWithoutData(probe.fd.get()));
  Joined joined = joinClient(first);
  expectCarriesBothWays(joined, "beside a refused helper");
}

TEST(ControlSocketRun, SomethingThatIsNotASocketIsRefusedAndLeftAlone) {
  FakeMachine fake;
  fake.dir().write("run/control.sock", "the parent's own file");
  fake.launchRun();
  EXPECT_EQ(fake.wait(), 64);
  EXPECT_EQ(fake.lines(), (std::vector<Json>{errorEvent(controlPath(fake) + " exists and is not a socket")}));
  EXPECT_EQ(test::readFile(controlPath(fake)), "the parent's own file");
}

TEST(ControlSocketRun, IsOnlyTheUsersWhateverTheParentsMask) {
  FakeMachine fake;
  fake.script["guestPorts"] = {5000};
  mode_t previous = ::umask(0);
  fake.launchRun();
  ::umask(previous);
  ASSERT_FALSE(fake.waitLine("booted").is_null()) << fake.err();
  struct stat info {};
  ASSERT_EQ(::lstat(controlPath(fake).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(ControlSocketRun, AClientThatConnectsBeforeTheBootIsServedAfterIt) {
  FakeMachine fake;
  fake.script["guestPorts"] = {5000};
  fake.script["hold"] = {"start"};
  fake.launchRun();
  ASSERT_TRUE(fake.waitFake("start"));
  UniqueFd client = test::connectClient(controlPath(fake));
  ASSERT_TRUE(client) << "waits in the listen queue";
  ASSERT_TRUE(test::writeBytes(client.get(), "early"));
  EXPECT_EQ(fake.countFake("guestConnection"), 0);
  fake.release("start");
  ASSERT_FALSE(fake.waitLine("booted").is_null());
  FakeEvent event = fake.waitFake("guestConnection");
  ASSERT_TRUE(event);
  EXPECT_EQ(test::readBytes(event.fd.get(), 5), "early");
}

TEST(ControlSocketRun, SixtyFourClientsAtOnceAndNoMore) {
  FakeMachine fake;
  launchServed(fake);
  std::vector<Joined> live;
  for (int i = 0; i < 64; ++i) live.push_back(joinClient(fake));
  UniqueFd extra = test::connectClient(controlPath(fake));
  ASSERT_TRUE(extra);
  EXPECT_TRUE(test::endsWithoutData(extra.get())) << "the 65th is closed at once";
  EXPECT_EQ(fake.countFake("guestConnection"), 64);
  expectCarriesBothWays(live.back(), "with the cap reached");

  // One ends on both sides; once its end has been handled, a client is
  // served again. Clients that come before that are closed at once.
  live.front() = Joined{};
  bool served = false;
  for (int attempt = 0; attempt < 2000 && !served; ++attempt) {
    UniqueFd client = test::connectClient(controlPath(fake));
    ASSERT_TRUE(client);
    // Either outcome shows in the end: the client closed, or a guest end.
    for (;;) {
      if (fake.countFake("guestConnection") > 64) {
        served = true;
        break;
      }
      pollfd waiting{client.get(), POLLIN, 0};
      if (::poll(&waiting, 1, 10) == 1) {
        ASSERT_TRUE(test::endsWithoutData(client.get()));
        break;
      }
    }
  }
  EXPECT_TRUE(served);
}

TEST(ControlSocketRun, WhileStoppingNewClientsAreClosedAtOnce) {
  FakeMachine fake;
  launchServed(fake);
  Joined before = joinClient(fake);
  // The answer to the bad stop shows the good one has run.
  fake.writeInput("{\"op\":\"stop\",\"graceMs\":60000}\n{\"op\":\"stop\"}\n");
  ASSERT_FALSE(fake.waitLine("error").is_null());
  UniqueFd late = test::connectClient(controlPath(fake));
  ASSERT_TRUE(late);
  EXPECT_TRUE(test::endsWithoutData(late.get()));
  EXPECT_EQ(fake.countFake("guestConnection"), 1);
  expectCarriesBothWays(before, "while stopping");
}

TEST(ControlSocketRun, WithNoGuestServiceEachClientIsClosedAfterOneLine) {
  FakeMachine fake;
  fake.launchRun();
  ASSERT_FALSE(fake.waitLine("booted").is_null()) << fake.err();
  // More than the 64 slots: a slot that was not given back would close the
  // later clients without their line.
  const int clients = 70;
  for (int i = 0; i < clients; ++i) {
    UniqueFd client = test::connectClient(controlPath(fake));
    ASSERT_TRUE(client);
    EXPECT_TRUE(test::endsWithoutData(client.get())) << i;
  }
  fake.closeInput();
  EXPECT_EQ(fake.wait(), 0);
  const std::string line = "movik-vm: control: vsock 5000: no service listens on port 5000 of the guest\n";
  size_t count = 0;
  const std::string err = fake.err();
  for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++count;
  EXPECT_EQ(count, static_cast<size_t>(clients)) << err;
}

TEST(ControlSocketRun, CarriesALargeRandomTransferBothWaysByteForByte) {
  FakeMachine fake;
  launchServed(fake);
  Joined joined = joinClient(fake);
  const size_t size = 24 * 1024 * 1024;
  const std::string toGuest = test::randomBytes(size, 1), toHost = test::randomBytes(size, 2);
  std::string atGuest, atHost;
  atGuest.reserve(size);
  atHost.reserve(size);
  // The bridge holds at most 8 MiB that the host has not read yet; the guest
  // keeps within 4 MiB of what arrived, as a service with replies would.
  std::atomic<size_t> arrived{0};
  const size_t block = 1024 * 1024, ahead = 4 * block;
  std::thread guestReader([&] { atGuest = test::readBytes(joined.guest.get(), size + 1); });
  std::thread hostReader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(joined.client.get(), buffer, sizeof buffer)) > 0) {
      atHost.append(buffer, static_cast<size_t>(n));
      arrived.store(atHost.size());
    }
    arrived.store(size + 1);  // ended
  });
  std::thread guestWriter([&] {
    for (size_t at = 0; at < size; at += block) {
      while (at > arrived.load() + ahead) std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (!test::writeBytes(joined.guest.get(), toHost.substr(at, block))) break;
    }
    ::shutdown(joined.guest.get(), SHUT_WR);
  });
  EXPECT_TRUE(test::writeBytes(joined.client.get(), toGuest));
  ::shutdown(joined.client.get(), SHUT_WR);
  guestWriter.join();
  guestReader.join();
  hostReader.join();
  EXPECT_TRUE(atGuest == toGuest) << atGuest.size() << " of " << size << " bytes, or different bytes";
  EXPECT_TRUE(atHost == toHost) << atHost.size() << " of " << size << " bytes, or different bytes";
  EXPECT_EQ(fake.err(), "");
}

}  // namespace
}  // namespace movik
