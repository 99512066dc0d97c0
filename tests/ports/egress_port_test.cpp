// EgressPort in this process, on a real machine queue and a socket device of
// the test's own: what it accepts, what it tells, and how it ends.
#include "ports/egress_port.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <map>
#include <thread>

#include "base/socket_address.h"
#include "bridge/bridge.h"
#include "platform/stream_connection.h"
#include "support/frame_peer.h"
#include "support/temp_dir.h"
#include "unix_sockets.h"

namespace movik {
namespace {

using test::FramePeer;
using test::HostService;
using test::TempDir;

// The listeners the ports register, by port; touched on the machine queue.
class ListenerTable final : public SocketDevice {
 public:
  void connectToPort(uint32_t, ConnectCompletion completion) override {
    completion(nullptr, PlatformError{"no service", "test", 1});
  }
  void setSocketListener(std::shared_ptr<SocketListener> listener, uint32_t port) override {
    listeners[port] = std::move(listener);
  }
  void serveClient(uint32_t, UniqueFd client, ServeCompletion completion, std::function<void()>) override {
    client.reset();
    completion(PlatformError{"no service", "test", 1});
  }
  void removeSocketListener(uint32_t port) override { listeners.erase(port); }
  void cutOffStream(uint64_t) override {}
  std::map<uint32_t, std::shared_ptr<SocketListener>> listeners;
};

// What the helper hands a port: a machine queue, the socket device and
// whether a stop has begun.
struct Surroundings {
  Surroundings() { queue.serveOnOwnThread(); }
  PortWiring wiring() {
    return PortWiring{&queue, &device, [this] { return stopping; }};
  }
  WorkQueue queue{"movik-vm"};
  ListenerTable device;
  bool stopping = false;  // machine queue only
};

// Kept for the whole test program: a bridge's end step may post to the queue
// after its test is over.
Surroundings& around() {
  static Surroundings* surroundings = new Surroundings();
  return *surroundings;
}

ListenerTable& table() { return around().device; }

bool eventually(const std::function<bool()>& condition) {
  // A bound for a failing test only; nothing here measures time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

template <typename T>
T onMachineQueue(const std::function<T()>& work) {
  T result{};
  around().queue.runAndWait([&] { result = work(); });
  return result;
}

class EgressPortTest : public testing::Test {
 protected:
  void SetUp() override {
    around().queue.runAndWait([] { around().stopping = false; });
    port = onMachineQueue<std::shared_ptr<EgressPort>>([&] {
      auto made = EgressPort::make(6001, dir / "web.sock", around().wiring());
      table().setSocketListener(made->listener(), 6001);
      return made;
    });
  }

  void TearDown() override {
    if (port) {
      around().queue.runAndWait([&] { port->close(); });
      EXPECT_TRUE(eventually([&] { return bridgeCount() == 0; })) << "every bridge ends after close";
      around().queue.runAndWait([&] { port.reset(); });
    }
    around().queue.runAndWait([] { around().stopping = false; });
  }

  size_t bridgeCount() {
    return onMachineQueue<size_t>([&] { return port->bridges().size(); });
  }

  // A guest connection to the port as the platform offers it: whether the
  // port took it, and the guest's end.
  std::pair<bool, UniqueFd> offer(uint32_t number = 6001) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd guest(ends[0]);
    auto connection = std::make_shared<StreamConnection>(UniqueFd(ends[1]));
    bool accepted = onMachineQueue<bool>([&] {
      auto found = table().listeners.find(number);
      if (found == table().listeners.end()) return false;
      auto hooks = found->second->hooks();
      return hooks != nullptr && hooks->shouldAcceptNewConnection(connection);
    });
    return {accepted, std::move(guest)};
  }

  static size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }

  TempDir dir;
  std::shared_ptr<EgressPort> port;
};

TEST_F(EgressPortTest, JoinsEachGuestConnectionToANewHostClientBothWays) {
  HostService service(dir / "web.sock");
  auto [accepted, guest] = offer();
  ASSERT_TRUE(accepted);
  FramePeer peer(std::move(guest));
  UniqueFd host = service.accept();
  ASSERT_TRUE(host);
  ASSERT_TRUE(peer.send("from the guest"));
  char buffer[64];
  ssize_t n = ::read(host.get(), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "from the guest");
  ASSERT_EQ(::write(host.get(), "from the host", 13), 13);
  peer.waitForReceived(13);
  EXPECT_EQ(peer.received(), "from the host");
  // Both ends finish: the bridge leaves the port's set.
  ASSERT_TRUE(peer.sendEnd());
  ::shutdown(host.get(), SHUT_WR);
  peer.waitForHostEnd();
  EXPECT_EQ(::read(host.get(), buffer, sizeof buffer), 0);
  peer.closeNow();
  EXPECT_TRUE(eventually([&] { return bridgeCount() == 0; }));
}

TEST_F(EgressPortTest, WithNoHostServiceEachConnectionEndsWithAPacedLine) {
  const std::string path = dir / "web.sock";
  testing::internal::CaptureStderr();
  std::vector<UniqueFd> guests;
  const int attempts = 30;
  for (int i = 0; i < attempts; ++i) {
    auto [accepted, guest] = offer();
    EXPECT_TRUE(accepted) << "the port takes the connection before it knows the host side";
    guests.push_back(std::move(guest));
  }
  // Every guest sees its connection closed, and the port stays open.
  for (const UniqueFd& guest : guests) {
    char byte;
    EXPECT_EQ(::read(guest.get(), &byte, 1), 0);
  }
  EXPECT_TRUE(eventually([&] { return bridgeCount() == 0; }));
  std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "movik-vm: egress 6001: cannot connect to " + path + ": No such file or directory\n";
  EXPECT_EQ(err.substr(0, line.size()), line) << err;
  const size_t lines = countOf(err, "egress 6001: cannot connect to");
  EXPECT_GE(lines, 1u);
  EXPECT_LT(lines, static_cast<size_t>(attempts)) << "a burst of failures is paced:\n" << err;

  HostService service(path);
  auto [accepted, guest] = offer();
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(service.accept()) << "a later connection reaches a service that came up";
}

TEST_F(EgressPortTest, TakesSixtyFourLiveConnectionsAndRefusesMoreWithAPacedLine) {
  HostService service(dir / "web.sock");
  std::vector<UniqueFd> guests, hosts;
  for (size_t i = 0; i < kMostEgressBridges; ++i) {
    auto [accepted, guest] = offer();
    ASSERT_TRUE(accepted) << i;
    guests.push_back(std::move(guest));
    hosts.push_back(service.accept());
  }
  EXPECT_EQ(bridgeCount(), kMostEgressBridges);

  testing::internal::CaptureStderr();
  const int refusals = 20;
  for (int i = 0; i < refusals; ++i) {
    auto [accepted, guest] = offer();
    EXPECT_FALSE(accepted);
  }
  // Another port's connections do not count against this one.
  auto other = onMachineQueue<std::shared_ptr<EgressPort>>([&] {
    auto made = EgressPort::make(6002, dir / "web.sock", around().wiring());
    table().setSocketListener(made->listener(), 6002);
    return made;
  });
  auto [otherAccepted, otherGuest] = offer(6002);
  EXPECT_TRUE(otherAccepted);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.substr(0, 47), "movik-vm: egress 6001: too many connections\n") << err;
  const size_t lines = countOf(err, "egress 6001: too many connections");
  EXPECT_GE(lines, 1u);
  EXPECT_LT(lines, static_cast<size_t>(refusals)) << err;

  // One ends; once its end step has run, a new connection is taken again.
  hosts.front().reset();
  guests.front().reset();
  EXPECT_TRUE(eventually([&] { return bridgeCount() < kMostEgressBridges; }));
  auto [accepted, guest] = offer();
  EXPECT_TRUE(accepted);
  around().queue.runAndWait([&] { other->close(); });
  around().queue.runAndWait([&] { other.reset(); });
}

TEST_F(EgressPortTest, CloseEndsLiveConnectionsAndRefusesNewOnes) {
  HostService service(dir / "web.sock");
  auto [accepted, guest] = offer();
  ASSERT_TRUE(accepted);
  UniqueFd host = service.accept();
  around().queue.runAndWait([&] { port->close(); });
  EXPECT_TRUE(onMachineQueue<bool>([&] { return table().listeners.count(6001) == 0; })) << "listener removed";
  char buffer[16];
  EXPECT_LE(::read(guest.get(), buffer, sizeof buffer), 0);
  EXPECT_LE(::read(host.get(), buffer, sizeof buffer), 0);
  EXPECT_TRUE(eventually([&] { return bridgeCount() == 0; }));
  // Offered straight to the closed port, past the platform, it still refuses.
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd late(ends[0]);
  auto connection = std::make_shared<StreamConnection>(UniqueFd(ends[1]));
  EXPECT_FALSE(onMachineQueue<bool>([&] { return port->shouldAcceptNewConnection(connection); }));
}

TEST_F(EgressPortTest, CloseWhileConnectingEndsTheBridgeOnceTheConnectReturns) {
  // A service whose backlog is full: the connect thread waits in connect.
  HostService slow(dir / "web.sock", 0);
  sockaddr_un address{};
  fillAddress(address, dir / "web.sock");
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 16; ++i) {
    UniqueFd filler(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
    fillers.push_back(std::move(filler));
  }
  auto [accepted, guest] = offer();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(bridgeCount(), 1u) << "the machine queue did not wait for the host side";
  around().queue.runAndWait([&] { port->close(); });
  // The service takes its clients at last: the connect returns, and the
  // aborted bridge closes both sides at once.
  std::vector<UniqueFd> taken;
  for (size_t i = 0; i <= fillers.size(); ++i) taken.push_back(slow.accept());
  char byte;
  EXPECT_EQ(::read(guest.get(), &byte, 1), 0);
  EXPECT_EQ(::read(taken.back().get(), &byte, 1), 0);
  EXPECT_TRUE(eventually([&] { return bridgeCount() == 0; }));
}

TEST_F(EgressPortTest, ABridgeEndingAfterItsPortWasDroppedChangesNothing) {
  HostService service(dir / "web.sock");
  auto [accepted, guest] = offer();
  ASSERT_TRUE(accepted);
  UniqueFd host = service.accept();
  std::weak_ptr<Bridge> bridge = onMachineQueue<std::weak_ptr<Bridge>>([&] { return *port->bridges().begin(); });
  // Dropped without close: only the bridge's threads hold the bridge now.
  std::weak_ptr<EgressPort> weak = port;
  around().queue.runAndWait([&] {
    table().removeSocketListener(6001);
    port.reset();
  });
  EXPECT_TRUE(weak.expired()) << "a bridge never keeps its port alive";
  host.reset();
  guest.reset();
  // Its end step runs on the machine queue, finds no port, and lets go.
  EXPECT_TRUE(eventually([&] { return bridge.expired(); }));
}

TEST_F(EgressPortTest, RefusesEveryNewConnectionOnceStopping) {
  HostService service(dir / "web.sock");
  around().queue.runAndWait([] { around().stopping = true; });
  testing::internal::CaptureStderr();
  auto [accepted, guest] = offer();
  EXPECT_FALSE(accepted);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "refused silently";
  EXPECT_EQ(bridgeCount(), 0u);
}

}  // namespace
}  // namespace movik
