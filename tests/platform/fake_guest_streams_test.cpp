// The fake device's guest streams to a served listener's port, in process:
// the fake guest kernel asks through the real transport, the listener
// decides on the machine queue, and the test gets the guest program's end
// with the connection event. The listener and the service are the test's.
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake/fake_socket_device.h"
#include "ports/unix_sockets.h"
#include "support/frame_peer.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace movik::fake {
namespace {

using test::endsWithoutData;
using test::FramePeer;
using test::HostService;
using test::kQuietLimit;
using test::randomBytes;

constexpr uint32_t kPort = 6000;

// The entries of a /proc/self folder: the process's descriptors or threads.
size_t entries(const char* folder) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++count;
  }
  return count;
}

struct Told {
  Json line;  // null when nothing came in time
  UniqueFd fd;
};

// What the device tells, kept until the test asks for it.
class Ear {
 public:
  Tell tell() {
    return [this](Json event, UniqueFd fd) {
      std::lock_guard<std::mutex> held(_lock);
      _told.push_back(Told{std::move(event), std::move(fd)});
      _changed.notify_all();
    };
  }

  Told next(const std::string& kind) {
    std::unique_lock<std::mutex> held(_lock);
    Told found;
    _changed.wait_for(held, kQuietLimit, [&] {
      auto it = std::find_if(_told.begin(), _told.end(), [&](const Told& t) { return t.line["event"] == kind; });
      if (it == _told.end()) return false;
      found = std::move(*it);
      _told.erase(it);
      return true;
    });
    return found;
  }

 private:
  std::mutex _lock;
  std::condition_variable _changed;
  std::deque<Told> _told;
};

// A served listener that names the service (or refuses) and counts what
// it hears of each stream.
class Listener final : public ServedStreamHooks {
 public:
  explicit Listener(std::optional<std::string> answer) : _answer(std::move(answer)) {}

  std::optional<std::string> shouldAcceptNewStream(uint64_t stream) override {
    std::lock_guard<std::mutex> held(_lock);
    ++_asked;
    if (_answer) _kept.push_back(stream);
    return _answer;
  }
  void serviceUnreachable(uint64_t stream, const std::string& why) override {
    std::lock_guard<std::mutex> held(_lock);
    _unreachable.push_back(stream);
  }
  void streamEnded(uint64_t stream) override {
    std::lock_guard<std::mutex> held(_lock);
    _ended.push_back(stream);
    _changed.notify_all();
  }

  bool waitEnded(size_t count) {
    std::unique_lock<std::mutex> held(_lock);
    return _changed.wait_for(held, kQuietLimit, [&] { return _ended.size() >= count; });
  }
  int asked() {
    std::lock_guard<std::mutex> held(_lock);
    return _asked;
  }
  std::vector<uint64_t> kept() {
    std::lock_guard<std::mutex> held(_lock);
    return _kept;
  }
  std::vector<uint64_t> unreachable() {
    std::lock_guard<std::mutex> held(_lock);
    return _unreachable;
  }
  // Sorted, so that a stream heard twice shows.
  std::vector<uint64_t> ended() {
    std::lock_guard<std::mutex> held(_lock);
    std::vector<uint64_t> sorted = _ended;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  std::mutex _lock;
  std::condition_variable _changed;
  std::optional<std::string> _answer;
  int _asked = 0;
  std::vector<uint64_t> _kept, _unreachable, _ended;
};

class FakeGuestStreams : public ::testing::Test {
 protected:
  FakeGuestStreams() {
    machine.serveOnOwnThread();
    device = std::make_unique<FakeSocketDevice>(machine, ear.tell());
    listen(kPort, hooks);
  }
  ~FakeGuestStreams() override { endDevice(); }

  void listen(uint32_t port, const std::shared_ptr<ServedStreamHooks>& served) {
    auto listener = std::make_shared<SocketListener>();
    listener->setServedHooks(served);
    machine.runAndWait([&] { device->setSocketListener(listener, port); });
  }

  // A guest program connects to the port: the device's answer, with the
  // program's end when there is one.
  Told connect(uint32_t port = kPort) {
    machine.post([this, port] { device->guestConnects(port); });
    return ear.next("connection");
  }

  void expectAccepted(const Told& told) {
    ASSERT_FALSE(told.line.is_null()) << "no connection event";
    EXPECT_EQ(told.line.value("listener", false), true) << told.line;
    EXPECT_EQ(told.line.value("accepted", false), true) << told.line;
    EXPECT_TRUE(told.fd) << told.line;
  }

  // The loop ends with the device; what it posted the machine queue has
  // run once this returns.
  void endDevice() {
    if (!device) return;
    machine.runAndWait([this] { device.reset(); });
    machine.runAndWait([] {});
  }

  std::vector<uint64_t> keptSorted() {
    std::vector<uint64_t> kept = hooks->kept();
    std::sort(kept.begin(), kept.end());
    return kept;
  }

  Ear ear;  // outlives everything that tells it
  WorkQueue machine{"machine"};
  test::TempDir dir;
  std::string servicePath = dir / "service.sock";
  HostService service{servicePath};
  std::shared_ptr<Listener> hooks = std::make_shared<Listener>(servicePath);
  std::unique_ptr<FakeSocketDevice> device;
};

// Two streams at once share the host's port: each must keep its own bytes,
// well past the guest's buffer and the egress window, so that credit,
// acknowledgements and packets that wait for the transmit queue all take
// part.
TEST_F(FakeGuestStreams, StreamsToOnePortCarryTheirOwnBytesExactlyBothWays) {
  constexpr size_t kBytes = 3 << 20;
  Told first = connect();
  Told second = connect();
  expectAccepted(first);
  expectAccepted(second);
  ASSERT_TRUE(first.fd && second.fd);
  std::vector<std::unique_ptr<FramePeer>> guests;
  guests.push_back(std::make_unique<FramePeer>(std::move(first.fd)));
  guests.push_back(std::make_unique<FramePeer>(std::move(second.fd)));
  std::vector<UniqueFd> hosts(2);
  for (size_t h = 0; h < 2; ++h) {
    hosts[h] = service.accept();
    ASSERT_TRUE(hosts[h]) << "one service connection per guest stream";
  }

  // Each of the service's connections gets exactly one guest's bytes.
  const std::vector<std::string> sent = {randomBytes(kBytes, 1), randomBytes(kBytes, 2)};
  std::vector<std::thread> senders;
  for (size_t i = 0; i < 2; ++i) senders.emplace_back([&, i] { EXPECT_TRUE(guests[i]->send(sent[i])); });
  std::vector<size_t> guestOf(2);
  std::vector<std::string> got(2);
  std::vector<std::thread> readers;
  for (size_t h = 0; h < 2; ++h) readers.emplace_back([&, h] { got[h] = test::readBytes(hosts[h].get(), kBytes); });
  for (std::thread& t : readers) t.join();
  for (std::thread& t : senders) t.join();
  for (size_t h = 0; h < 2; ++h) {
    auto match = std::find(sent.begin(), sent.end(), got[h]);
    ASSERT_NE(match, sent.end()) << "service connection " << h << " got " << got[h].size() << " bytes, not a guest's";
    guestOf[h] = static_cast<size_t>(match - sent.begin());
  }
  ASSERT_NE(guestOf[0], guestOf[1]);

  const std::vector<std::string> replies = {randomBytes(kBytes, 3), randomBytes(kBytes, 4)};
  std::vector<std::thread> writers;
  for (size_t h = 0; h < 2; ++h) {
    writers.emplace_back([&, h] {
      EXPECT_TRUE(test::writeBytes(hosts[h].get(), replies[h]));
      ::shutdown(hosts[h].get(), SHUT_WR);
    });
  }
  for (std::thread& t : writers) t.join();
  for (size_t h = 0; h < 2; ++h) {
    FramePeer& guest = *guests[guestOf[h]];
    EXPECT_TRUE(guest.waitForHostEnd());
    EXPECT_TRUE(guest.hostEnded()) << "the service's end comes as an end frame";
    EXPECT_EQ(guest.received() == replies[h], true) << "guest " << guestOf[h] << " got " << guest.receivedCount();
    EXPECT_FALSE(guest.broken());
  }

  EXPECT_TRUE(hooks->ended().empty()) << "heard ended while live";

  // Both sides done: each stream is over, and its listener hears so once.
  for (auto& guest : guests) {
    EXPECT_TRUE(guest->sendEnd());
    guest->closeNow();
  }
  for (UniqueFd& host : hosts) EXPECT_TRUE(endsWithoutData(host.get()));
  ASSERT_TRUE(hooks->waitEnded(2));
  endDevice();
  EXPECT_EQ(hooks->ended(), keptSorted());
  EXPECT_TRUE(hooks->unreachable().empty());
}

TEST_F(FakeGuestStreams, AConnectionWithNoServedListenerToTakeItFindsItsEndClosed) {
  auto refusing = std::make_shared<Listener>(std::nullopt);
  listen(6001, refusing);
  listen(6002, std::make_shared<Listener>(servicePath));  // gone at once: held weakly
  struct Case {
    uint32_t port;
    bool listener;
    bool programEnd;
  } cases[] = {
      {6001, true, true},    // the listener refuses
      {6002, false, true},   // the listener's hooks are gone
      {6003, false, false},  // no listener at all, as before
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    Told told = connect(c.port);
    ASSERT_FALSE(told.line.is_null());
    EXPECT_EQ(told.line.value("listener", !c.listener), c.listener) << told.line;
    EXPECT_EQ(told.line.value("accepted", true), false) << told.line;
    EXPECT_EQ(told.fd.valid(), c.programEnd);
    if (told.fd) {
      EXPECT_TRUE(endsWithoutData(told.fd.get()));
    }
  }
  // The port still takes streams after its refusals.
  Told later = connect();
  expectAccepted(later);
  endDevice();
  EXPECT_EQ(refusing->asked(), 1);
  EXPECT_TRUE(refusing->ended().empty()) << "a refused stream was never kept";
  EXPECT_EQ(hooks->ended(), keptSorted());
}

TEST_F(FakeGuestStreams, ACutOffStreamEndsBothWaysAndIsHeardEndedOnce) {
  Told told = connect();
  expectAccepted(told);
  FramePeer guest(std::move(told.fd));
  UniqueFd host = service.accept();
  ASSERT_TRUE(host);
  ASSERT_TRUE(guest.send("ping"));
  EXPECT_EQ(test::readBytes(host.get(), 4), "ping");
  ASSERT_EQ(hooks->kept().size(), 1u);

  EXPECT_TRUE(hooks->ended().empty()) << "heard ended while live";

  uint64_t stream = hooks->kept()[0];
  machine.post([this, stream] { device->cutOffStream(stream); });
  EXPECT_TRUE(endsWithoutData(host.get()));
  EXPECT_TRUE(guest.waitForHostEnd());
  EXPECT_TRUE(guest.streamEnded()) << "the program's end closes";
  EXPECT_FALSE(guest.hostEnded()) << "a cut-off is no clean end";
  ASSERT_TRUE(hooks->waitEnded(1));
  // Cut off again, and the loop's end after: neither is heard a second time.
  machine.post([this, stream] { device->cutOffStream(stream); });
  endDevice();
  EXPECT_EQ(hooks->ended(), std::vector<uint64_t>{stream});
}

TEST_F(FakeGuestStreams, AServiceThatCannotBeReachedIsSaidSoAndItsStreamEnds) {
  auto nowhere = std::make_shared<Listener>(dir / "nobody.sock");
  listen(6001, nowhere);
  Told told = connect(6001);
  expectAccepted(told);
  ASSERT_TRUE(told.fd);
  EXPECT_TRUE(endsWithoutData(told.fd.get()));
  ASSERT_TRUE(nowhere->waitEnded(1));
  endDevice();
  EXPECT_EQ(nowhere->unreachable(), nowhere->kept());
  EXPECT_EQ(nowhere->ended(), nowhere->kept());
}

// The machine ends with streams live, one of them with bytes on their way:
// each program's end and service connection closes, each stream is heard
// ended once, and the loop leaves no descriptor or thread behind.
TEST_F(FakeGuestStreams, StreamsLiveWhenTheLoopEndsAreEachHeardEndedOnce) {
  const size_t descriptors = entries("/proc/self/fd"), threads = entries("/proc/self/task");
  std::vector<std::unique_ptr<FramePeer>> guests;
  std::vector<UniqueFd> hosts;
  for (int i = 0; i < 3; ++i) {
    Told told = connect();
    expectAccepted(told);
    ASSERT_TRUE(told.fd);
    guests.push_back(std::make_unique<FramePeer>(std::move(told.fd)));
    hosts.push_back(service.accept());
    ASSERT_TRUE(hosts.back());
  }
  EXPECT_TRUE(test::writeBytes(hosts[0].get(), randomBytes(200000, 5)));
  ASSERT_EQ(hooks->kept().size(), 3u);

  endDevice();
  for (auto& guest : guests) EXPECT_TRUE(guest->waitForHostEnd());
  for (auto& host : hosts) EXPECT_TRUE(endsWithoutData(host.get()));
  EXPECT_EQ(hooks->ended(), keptSorted());
  guests.clear();
  hosts.clear();
  EXPECT_EQ(entries("/proc/self/fd"), descriptors);
  EXPECT_EQ(entries("/proc/self/task"), threads);
}

}  // namespace
}  // namespace movik::fake
