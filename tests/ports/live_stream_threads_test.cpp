// The socket device's loop serves every stream's host side itself: however
// many streams live at once, moving bytes or held back at both ends, the
// helper runs the threads it ran with none.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/egress_frame.h"
#include "ports/control_socket.h"
#include "ports/egress_port.h"
#include "support/fake_machine.h"
#include "unix_sockets.h"

namespace movik {
namespace {

using test::FakeEvent;
using test::FakeMachine;
using test::HostService;

size_t threadCount(pid_t pid) {
  size_t count = 0;
  if (DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

// The names of the process's threads, for a failure's message.
std::string threadNames(pid_t pid) {
  std::string names;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = ::opendir(tasks.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names += " " + name;
    }
    ::closedir(dir);
  }
  return names;
}

// One live stream: the host program's end and the guest program's end that
// the helper joins.
struct LiveStream {
  UniqueFd host;
  UniqueFd guest;
};

LiveStream openControl(FakeMachine& fake, HostService&) {
  LiveStream stream;
  stream.host = test::connectClient(fake.runDir() + "/control.sock");
  EXPECT_TRUE(stream.host);
  FakeEvent event = fake.waitFake("guestConnection");
  EXPECT_TRUE(event && event.line.value("served", false)) << event.line;
  stream.guest = std::move(event.fd);
  return stream;
}

void carryPlain(const LiveStream& stream, const std::string& tag) {
  const std::string toGuest = "to the guest " + tag, toHost = "to the host " + tag;
  ASSERT_TRUE(test::writeBytes(stream.host.get(), toGuest));
  EXPECT_EQ(test::readBytes(stream.guest.get(), toGuest.size()), toGuest);
  ASSERT_TRUE(test::writeBytes(stream.guest.get(), toHost));
  EXPECT_EQ(test::readBytes(stream.host.get(), toHost.size()), toHost);
}

// Both programs write and neither reads, until the helper takes no more
// from either: each direction stands at its credit and socket buffers.
void stallPlain(const LiveStream& stream) {
  std::thread toHost([&] { test::writeUntilHeldBack(stream.guest.get()); });
  test::writeUntilHeldBack(stream.host.get());
  toHost.join();
}

LiveStream openEgress(FakeMachine& fake, HostService& service) {
  LiveStream stream;
  FakeEvent connection = fake.connectGuest(6001);
  EXPECT_TRUE(connection && connection.line.value("accepted", false)) << connection.line;
  stream.guest = std::move(connection.fd);
  stream.host = service.accept();
  EXPECT_TRUE(stream.host);
  return stream;
}

std::string dataFrame(const std::string& payload) {
  uint8_t header[4];
  egressFramePutHeader(header, static_cast<uint32_t>(payload.size()));
  return std::string(reinterpret_cast<const char*>(header), 4) + payload;
}

// The payload of the next data frame the guest program reads, past any
// acknowledgements.
std::string readDataFrame(int guest) {
  for (;;) {
    std::string header = test::readBytes(guest, 4);
    if (header.size() != 4) return "";
    uint32_t value = (uint32_t(uint8_t(header[0])) << 24) | (uint32_t(uint8_t(header[1])) << 16) |
                     (uint32_t(uint8_t(header[2])) << 8) | uint32_t(uint8_t(header[3]));
    if (value & kEgressAckBit) continue;
    return test::readBytes(guest, value);
  }
}

void carryFramed(const LiveStream& stream, const std::string& tag) {
  const std::string toGuest = "to the guest " + tag, toHost = "to the host " + tag;
  ASSERT_TRUE(test::writeBytes(stream.guest.get(), dataFrame(toHost)));
  EXPECT_EQ(test::readBytes(stream.host.get(), toHost.size()), toHost);
  ASSERT_TRUE(test::writeBytes(stream.host.get(), toGuest));
  EXPECT_EQ(readDataFrame(stream.guest.get()), toGuest);
}

// The guest program sends whole frames until the helper takes no more, as
// does the service: each direction stands at its window and credit.
void stallFramed(const LiveStream& stream) {
  std::thread toHost([&] {
    const std::string frame = dataFrame(std::string(kEgressMaxPayload, 'g'));
    size_t at = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - lastProgress < std::chrono::seconds(2)) {
      ssize_t n = ::send(stream.guest.get(), frame.data() + at, frame.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        at = (at + static_cast<size_t>(n)) % frame.size();
        lastProgress = std::chrono::steady_clock::now();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  });
  test::writeUntilHeldBack(stream.host.get());
  toHost.join();
}

// Ends a control stream as its client would: the guest sees the end.
void endPlain(LiveStream& stream) {
  stream.host.reset();
  EXPECT_TRUE(test::endsWithoutData(stream.guest.get()));
}

// Ends an egress stream in its frames, so that nothing is said of it: the
// guest's end frame, the service's end, the host's end frame, the close.
void endFramed(LiveStream& stream) {
  ASSERT_TRUE(test::writeBytes(stream.guest.get(), std::string(4, '\0')));
  EXPECT_EQ(test::readBytes(stream.host.get(), 1), "") << "the guest's end frame ends the service's stream";
  stream.host.reset();
  EXPECT_EQ(readDataFrame(stream.guest.get()), "") << "the host's end frame";
  stream.guest.reset();
}

// A kind of stream, as many as the helper lets live at once. Another kind
// joins the test with a row here and its own open, carry and stall.
struct StreamKind {
  const char* name;
  size_t count;
  LiveStream (*open)(FakeMachine&, HostService&);
  void (*carry)(const LiveStream&, const std::string&);
  void (*stall)(const LiveStream&);
  void (*end)(LiveStream&);
};

const StreamKind kKinds[] = {
    {"control.sock", kMostControlConnections, openControl, carryPlain, stallPlain, endPlain},
    {"egress", kMostEgressStreams, openEgress, carryFramed, stallFramed, endFramed},
};

TEST(LiveStreamThreads, EveryStreamTheHelperAllowsLeavesItsThreadCountAsWithNone) {
  FakeMachine fake;
  HostService service(fake.runDir() + "/web.sock");
  ASSERT_TRUE(service.listening());
  fake.script["guestPorts"] = {5000};
  fake.launchRun();
  ASSERT_FALSE(fake.waitLine("booted").is_null()) << fake.err();
  fake.writeInput(R"({"op":"egress.open","port":6001,"socket":"web.sock"})" "\n");
  ASSERT_FALSE(fake.waitLine("egress.ready").is_null()) << fake.out();
  // The fake guest's loop starts with its first stream, where the real
  // device's thread runs from the boot: one stream of each kind comes and
  // goes before the count with none live.
  for (const StreamKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    LiveStream first = kind.open(fake, service);
    kind.carry(first, "first");
    kind.end(first);
  }
  const pid_t helper = fake.pid();
  const size_t withNone = threadCount(helper);
  ASSERT_GT(withNone, 0u);

  struct Live {
    const StreamKind* kind;
    LiveStream stream;
  };
  std::vector<Live> live;
  for (const StreamKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    for (size_t i = 0; i < kind.count; ++i) {
      live.push_back({&kind, kind.open(fake, service)});
      ASSERT_TRUE(live.back().stream.host && live.back().stream.guest) << "stream " << i;
    }
  }
  for (size_t i = 0; i < live.size(); ++i) {
    SCOPED_TRACE(live[i].kind->name);
    live[i].kind->carry(live[i].stream, std::to_string(i));
  }
  EXPECT_EQ(threadCount(helper), withNone) << live.size() << " streams live, each having carried bytes both ways:"
                                           << threadNames(helper) << "\n" << fake.err();

  std::vector<std::thread> stalling;
  for (const Live& each : live) stalling.emplace_back([&each] { each.kind->stall(each.stream); });
  for (std::thread& thread : stalling) thread.join();
  EXPECT_EQ(threadCount(helper), withNone) << live.size() << " streams held back both ways:" << threadNames(helper)
                                           << "\n" << fake.err();
}

}  // namespace
}  // namespace movik
