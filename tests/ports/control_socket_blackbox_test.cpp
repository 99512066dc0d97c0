// control.sock from outside: made before the configuration, never left
// behind, refusing what it must, and joining host clients to guest port 5000.
#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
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

// lstat does not follow links, so a symbolic link to a socket does not count as one.
bool isSocket(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// A dangling link counts as existing too, which makes this the stricter check for leftovers.
bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Json errorEvent(const std::string& message) { return Json{{"event", "error"}, {"message", message}}; }

// A helper whose guest serves port 5000, booted.
void launchServed(FakeMachine& fake) {
  // The script has to be filled in before the launch.
  fake.script["guestPorts"] = {5000};
  fake.launchRun();
  ASSERT_FALSE(fake.waitLine("booted").is_null()) << fake.err();
}

// A client of control.sock and the guest end the helper joined it to.
struct Joined {
  UniqueFd client;
  UniqueFd guest;
};

// Client and guest end are paired only by order: the next guestConnection event is taken to be
// this client's. A test that caused an earlier event must take it first. The checks are EXPECT
// because ASSERT cannot be used in a function that returns a value.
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

// Each write finishes before the matching read starts, all on one thread, so the tag must be small
// enough for the sockets and the helper to hold it meanwhile.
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
    // Each case holds "validate", which stops the helper at a point where the socket exists and
    // the start-up can still fail.
    Json script;
    // Between the control socket and the configuration's end.
    std::function<void(FakeMachine&)> whileHeld;
    // The answer given to the held step: an error makes the configuration fail, null lets the
    // start-up go on to a later failure.
    Json release;
    // Empty where the text contains the data file's path, which is known only once the case has
    // its own FakeMachine.
    std::string message;
  };
  auto replaceDataFile = [](FakeMachine& fake) {
    const std::string other = fake.dir().write("data.new", "another file");
    // The path stays the same but now names a different file, so a comparison of paths alone would
    // not notice the change.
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
    // A start-up that fails after the socket was made exits with 1; the refusals in the tests
    // below exit with 64.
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
  // Closing a bound Unix socket leaves its name in the file system. Without that leftover the
  // launch would prove nothing about replacing one.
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
  // The run directory is the last argument. Only it is exchanged, so the two helpers share nothing
  // else from their arguments.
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
  // The probe's event has been taken above; otherwise joinClient would pair its new client with
  // the probe's guest end.
  Joined joined = joinClient(first);
  expectCarriesBothWays(joined, "beside a refused helper");
}

TEST(ControlSocketRun, SomethingThatIsNotASocketIsRefusedAndLeftAlone) {
  FakeMachine fake;
  fake.dir().write("run/control.sock", "the parent's own file");
  fake.launchRun();
  EXPECT_EQ(fake.wait(), 64);
  EXPECT_EQ(fake.lines(), (std::vector<Json>{errorEvent(controlPath(fake) + " exists and is not a socket")}));
  // The same content shows that the file was neither removed and made anew nor written to.
  EXPECT_EQ(test::readFile(controlPath(fake)), "the parent's own file");
}

TEST(ControlSocketRun, IsOnlyTheUsersWhateverTheParentsMask) {
  FakeMachine fake;
  fake.script["guestPorts"] = {5000};
  // The helper inherits the mask. With 0 nothing is taken away from the mode it asks for, so the
  // 0600 below has to be its own doing. The mask belongs to the whole test process and is put back
  // right after the launch.
  mode_t previous = ::umask(0);
  fake.launchRun();
  ::umask(previous);
  ASSERT_FALSE(fake.waitLine("booted").is_null()) << fake.err();
  struct stat info {};
  ASSERT_EQ(::lstat(controlPath(fake).c_str(), &info), 0);
  // The mask 07777 drops the file type but keeps the set-id and sticky bits, so those must be
  // clear as well.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(ControlSocketRun, AClientThatConnectsBeforeTheBootIsServedAfterIt) {
  FakeMachine fake;
  fake.script["guestPorts"] = {5000};
  // Held here, the helper already listens but has no booted guest to join a client to.
  fake.script["hold"] = {"start"};
  fake.launchRun();
  ASSERT_TRUE(fake.waitFake("start"));
  UniqueFd client = test::connectClient(controlPath(fake));
  ASSERT_TRUE(client) << "waits in the listen queue";
  // Sent before anyone has accepted the connection; the bytes wait in the socket and must reach
  // the guest once it is served.
  ASSERT_TRUE(test::writeBytes(client.get(), "early"));
  EXPECT_EQ(fake.countFake("guestConnection"), 0);
  fake.release("start");
  ASSERT_FALSE(fake.waitLine("booted").is_null());
  FakeEvent event = fake.waitFake("guestConnection");
  ASSERT_TRUE(event);
  EXPECT_EQ(test::readBytes(event.fd.get(), 5), "early");
}

size_t threadCount(pid_t pid) {
  size_t count = 0;
  if (DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

TEST(ControlSocketRun, SixtyFourClientsAtOnceAndNoMore) {
  FakeMachine fake;
  launchServed(fake);
  std::vector<Joined> live;
  live.push_back(joinClient(fake));
  expectCarriesBothWays(live.back(), "the first");
  const size_t threadsWithOne = threadCount(fake.pid());
  for (int i = 1; i < 64; ++i) live.push_back(joinClient(fake));
  for (Joined& joined : live) expectCarriesBothWays(joined, "all live");
  EXPECT_EQ(threadCount(fake.pid()), threadsWithOne) << "streams are served without threads of their own";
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

TEST(ControlSocketRun, ClientsThatLeftForGoodGiveTheirSlotsBack) {
  FakeMachine fake;
  launchServed(fake);
  // The guest keeps its ends open: only the clients' going shows.
  std::vector<Joined> left;
  for (int i = 0; i < 64; ++i) left.push_back(joinClient(fake));
  // Closes the clients only. The guest ends stay open in the vector, so the helper cannot free a
  // slot by seeing both sides end.
  for (Joined& joined : left) joined.client.reset();
  bool served = false;
  for (int attempt = 0; attempt < 500 && !served; ++attempt) {
    UniqueFd client = test::connectClient(controlPath(fake));
    ASSERT_TRUE(client);
    // Either outcome shows in the end: the client closed, or a guest end.
    for (;;) {
      FakeEvent event = fake.waitFake("guestConnection", std::chrono::milliseconds(10));
      if (event) {
        served = true;
        Joined joined{std::move(client), std::move(event.fd)};
        expectCarriesBothWays(joined, "after 64 clients left");
        break;
      }
      pollfd waiting{client.get(), POLLIN, 0};
      // No timeout is needed, since waitFake above has already waited up to 10 ms.
      if (::poll(&waiting, 1, 0) == 1) {
        ASSERT_TRUE(test::endsWithoutData(client.get()));
        break;
      }
    }
  }
  EXPECT_TRUE(served) << "a 65th client is served once the 64 before it have gone";
  // Each guest end learns that its client went.
  for (const Joined& joined : left) EXPECT_TRUE(test::endsWithoutData(joined.guest.get()));
}

TEST(ControlSocketRun, AHalfClosedClientStillReceivesEverythingTheGuestSends) {
  FakeMachine fake;
  launchServed(fake);
  Joined joined = joinClient(fake);
  ASSERT_TRUE(test::writeBytes(joined.client.get(), "request"));
  ::shutdown(joined.client.get(), SHUT_WR);
  // Asks for 8 bytes although "request" has 7, so the read can only finish with these 7 when the
  // stream ends. This proves that the half-close was passed on.
  EXPECT_EQ(test::readBytes(joined.guest.get(), 8), "request") << "then the end of the stream";
  const std::string reply = test::randomBytes(3 << 20, 7);
  std::thread guest([&] {
    // Leaves the half-closed connection idle for a while, so a helper that dropped it on the
    // client's end of stream would lose the reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(test::writeBytes(joined.guest.get(), reply));
    ::shutdown(joined.guest.get(), SHUT_WR);
  });
  // One byte more than was sent, so that the read goes on to the end of the stream and surplus
  // bytes would show.
  std::string got = test::readBytes(joined.client.get(), reply.size() + 1);
  guest.join();
  // Compared outside the macro so that a failure prints the sizes rather than 3 MiB of random
  // bytes.
  EXPECT_TRUE(got == reply) << got.size() << " of " << reply.size() << " bytes, or different bytes";
}

// The bytes at position at of an endless stream that never repeats in step
// with any buffer size.
class PatternStream {
 public:
  // The length is 1048583, 7 more than 1 MiB, so blocks of 1 MiB start at shifting places:
  // position 1048576 is index 1048576, position 2097152 is index 1048569. A block lost, doubled or
  // swapped therefore shows as different bytes.
  PatternStream() : _bytes(test::randomBytes((1 << 20) + 7, 9)) {}
  char at(uint64_t position) const { return _bytes[position % _bytes.size()]; }
  std::string slice(uint64_t position, size_t length) const {
    std::string out(length, '\0');
    for (size_t i = 0; i < length; ++i) out[i] = at(position + i);
    return out;
  }

 private:
  std::string _bytes;
};

TEST(ControlSocketRun, AClientThatReadsSlowlyGetsTheWholeStream) {
  FakeMachine fake;
  launchServed(fake);
  Joined joined = joinClient(fake);
  const uint64_t total = 256ull << 20;
  const PatternStream pattern;
  std::thread guest([&] {
    const size_t block = 1 << 20;
    // Writes 256 blocks of 1 MiB. A failed write ends the loop early, and the count of received
    // bytes then falls short.
    for (uint64_t at = 0; at < total; at += block) {
      if (!test::writeBytes(joined.guest.get(), pattern.slice(at, block))) break;
    }
    ::shutdown(joined.guest.get(), SHUT_WR);
  });
  // About 64 MB a second: far slower than the guest writes.
  uint64_t received = 0;
  bool same = true;
  std::vector<char> buffer(65536);
  for (;;) {
    if (!test::readableWithin(joined.client.get(), "the slow client")) break;
    ssize_t n = ::read(joined.client.get(), buffer.data(), buffer.size());
    if (n <= 0) break;
    // Comparing stops for good at the first difference, but the bytes are still counted and
    // drained so that the writer can finish.
    for (ssize_t i = 0; i < n && same; ++i) same = buffer[i] == pattern.at(received + i);
    received += static_cast<uint64_t>(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  guest.join();
  EXPECT_EQ(received, total);
  EXPECT_TRUE(same);
  // Slow is not the same as not reading: the notice in kNotReading must not appear, nor anything
  // else.
  EXPECT_EQ(fake.err(), "");
}

bool sanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

// Resident memory as the kernel reports it in /proc, or 0 if there is no such line. The space in
// the format matches the tab and padding before the number.
uint64_t residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    unsigned long long value = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %llu", &value) == 1) return value;
  }
  return 0;
}

// Bytes written to the socket that its peer has not read yet.
int unreadBy(int fd) {
  int bytes = 0;
  // A failed call gives -1 rather than 0, so it cannot pass for a socket that has been read empty.
  return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

TEST(ControlSocketRun, AClientThatDoesNotReadCostsMemoryByWhatWaitsAndHoldsBackOnlyItsStream) {
  FakeMachine fake;
  launchServed(fake);
  Joined joined = joinClient(fake);
  Joined other = joinClient(fake);
  // Every buffer and stack the device uses in steady work, touched once.
  expectCarriesBothWays(joined, std::string(65536, 'w'));
  expectCarriesBothWays(other, std::string(65536, 'w'));
  const uint64_t before = residentKiB(fake.pid());

  // Single bytes, the dearest way to send, and within what the stream's
  // credit lets the guest send before the client takes any.
  const int writes = 150000;
  for (int i = 0; i < writes; ++i) ASSERT_TRUE(test::writeBytes(joined.guest.get(), std::string(1, 'a' + i % 26)));
  for (int waited = 0; waited < 1000 && unreadBy(joined.guest.get()) != 0; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(unreadBy(joined.guest.get()), 0) << "the helper has taken every byte";
  const uint64_t grown = residentKiB(fake.pid()) - before;
  // Sanitizers' allocators keep memory of their own: only the plain build
  // tells what waiting bytes cost.
  if (!sanitizedBuild()) {
    EXPECT_LE(grown, (2 * writes + (1 << 20)) / 1024) << "KiB";
  }

  // The guest keeps writing to a client that takes nothing: the helper takes
  // no more than the stream's credit and the sockets' buffers hold, far
  // below a queue's worth, and cuts nobody off; the other client is served.
  const uint64_t held = test::writeUntilHeldBack(joined.guest.get());
  EXPECT_LT(held, 4ull << 20) << "taken while the client read nothing";
  if (!sanitizedBuild()) {
    EXPECT_LE(residentKiB(fake.pid()) - before, (2 * writes + (2 << 20)) / 1024) << "KiB";
  }
  expectCarriesBothWays(other, "while the first stalls");

  // Once the client reads, every byte arrives in order.
  const uint64_t more = 8ull << 20;
  std::thread guest([&] {
    const std::string block(1 << 20, 'c');
    for (uint64_t sent = 0; sent < more && test::writeBytes(joined.guest.get(), block); sent += block.size()) {
    }
    ::shutdown(joined.guest.get(), SHUT_WR);
  });
  std::string got;
  std::vector<char> buffer(65536);
  while (test::readableWithin(joined.client.get(), "the client reading again")) {
    ssize_t n = ::read(joined.client.get(), buffer.data(), buffer.size());
    if (n <= 0) break;
    got.append(buffer.data(), static_cast<size_t>(n));
  }
  guest.join();
  ASSERT_EQ(got.size(), writes + held + more);
  for (int i = 0; i < writes; ++i) ASSERT_EQ(got[i], 'a' + i % 26) << i;
  EXPECT_EQ(got.find_first_not_of('b', writes), writes + held);
  EXPECT_EQ(got.find_first_not_of('c', writes + held), std::string::npos);
}

TEST(ControlSocketRun, WhileStoppingNewClientsAreClosedAtOnce) {
  FakeMachine fake;
  launchServed(fake);
  Joined before = joinClient(fake);
  // The answer to the bad stop shows the good one has run.
  fake.writeInput("{\"op\":\"stop\",\"graceMs\":60000}\n{\"op\":\"stop\"}\n");
  // The second stop has no graceMs and is answered with an error. Lines are handled in order, so
  // the first one is in force by then, and its 60 seconds of grace keep the guest up for the
  // checks below.
  ASSERT_FALSE(fake.waitLine("error").is_null());
  UniqueFd late = test::connectClient(controlPath(fake));
  ASSERT_TRUE(late);
  EXPECT_TRUE(test::endsWithoutData(late.get()));
  EXPECT_EQ(fake.countFake("guestConnection"), 1);
  expectCarriesBothWays(before, "while stopping");
}

TEST(ControlSocketRun, WithNoGuestServiceEachClientIsClosedAfterOneLine) {
  FakeMachine fake;
  // The script names no guestPorts, so nothing in the guest serves port 5000.
  fake.launchRun();
  ASSERT_FALSE(fake.waitLine("booted").is_null()) << fake.err();
  // More than the 64 slots: a slot that was not given back would close the
  // later clients without their line.
  const int clients = 70;
  for (int i = 0; i < clients; ++i) {
    UniqueFd client = test::connectClient(controlPath(fake));
    ASSERT_TRUE(client);
    // Seeing each client end before the next one connects keeps them from piling up to the limit
    // of 64 by themselves.
    EXPECT_TRUE(test::endsWithoutData(client.get())) << i;
  }
  fake.closeInput();
  // The helper has exited before its error output is counted, so no line can still be on its way.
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
  // Different seeds, so data sent back to its own sender would not pass for the other direction.
  const std::string toGuest = test::randomBytes(size, 1), toHost = test::randomBytes(size, 2);
  std::string atGuest, atHost;
  atGuest.reserve(size);
  atHost.reserve(size);
  // The guest keeps within 4 MiB of what arrived, as a service with replies
  // would: what the host has not read yet is held back at the stream's credit.
  std::atomic<size_t> arrived{0};
  const size_t block = 1024 * 1024, ahead = 4 * block;
  // Both readers run before the main thread starts writing. 24 MiB does not fit in the buffers
  // between the ends, so without them the writers would block.
  std::thread guestReader([&] { atGuest = test::readBytes(joined.guest.get(), size + 1); });
  std::thread hostReader([&] {
    char buffer[65536];
    ssize_t n;
    while (test::readableWithin(joined.client.get(), "the host's reader") &&
           (n = ::read(joined.client.get(), buffer, sizeof buffer)) > 0) {
      atHost.append(buffer, static_cast<size_t>(n));
      arrived.store(atHost.size());
    }
    // Releases the guest's writer even if this reader stopped early: its position stays below
    // size, so it can never again be too far ahead.
    arrived.store(size + 1);  // ended
  });
  std::thread guestWriter([&] {
    // With nothing arrived, the block at 4 MiB may still go out but the one at 5 MiB waits. At
    // most 5 MiB are thus on the way, below the 8 MiB at which the client would be cut off.
    for (size_t at = 0; at < size; at += block) {
      while (at > arrived.load() + ahead) std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (!test::writeBytes(joined.guest.get(), toHost.substr(at, block))) break;
    }
    ::shutdown(joined.guest.get(), SHUT_WR);
  });
  // The main thread is the host's writer, so all four flows run at once and neither direction may
  // hold up the other.
  EXPECT_TRUE(test::writeBytes(joined.client.get(), toGuest));
  ::shutdown(joined.client.get(), SHUT_WR);
  guestWriter.join();
  guestReader.join();
  // The strings filled by the readers may be looked at only after these joins.
  hostReader.join();
  EXPECT_TRUE(atGuest == toGuest) << atGuest.size() << " of " << size << " bytes, or different bytes";
  EXPECT_TRUE(atHost == toHost) << atHost.size() << " of " << size << " bytes, or different bytes";
  EXPECT_EQ(fake.err(), "");
}

}  // namespace
}  // namespace movik
