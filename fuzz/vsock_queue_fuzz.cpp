// Drives the socket device's transport over a fake guest memory whose every
// byte the input chooses: descriptor tables, ring indices, chains and packet
// headers, changed between the device's turns. The device must neither crash,
// hang, touch memory outside the guest's, nor give back more than was offered.
// Requests to odd host ports are egress streams: the guest's payload is read
// as frames, and their host end is a connection to a listening service.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/socket_address.h"
#include "platform/vsock/guest_memory.h"
#include "platform/vsock/split_virtqueue.h"
#include "platform/vsock/vsock_transport.h"

namespace {

using namespace movik;

constexpr uint64_t kMemory = 8192;
constexpr uint64_t kEmulatorBase = 0x7f0000000000;
constexpr uint32_t kSize = 8;
// Where the queues lie in the guest's memory: transmit, then receive.
constexpr uint64_t kTransmitDescriptors = 0x000, kTransmitAvailable = 0x080, kTransmitUsed = 0x0c0;
constexpr uint64_t kReceiveDescriptors = 0x200, kReceiveAvailable = 0x280, kReceiveUsed = 0x2c0;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "vsock queue fuzz: %s\n", what);
    std::abort();
  }
}

// The egress service, one for the process: it listens for as long as the
// fuzzer runs, and each run takes what connected in it.
struct Service {
  std::string path;
  UniqueFd listener;
  Service() {
    char dir[] = "/tmp/mvk-queue-fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    path = std::string(dir) + "/service.sock";
    listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    check(fillAddress(address, path), "service path too long");
    check(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "service bind");
    check(listen(listener.get(), 64) == 0, "service listen");
  }
  UniqueFd accept() { return UniqueFd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)); }
};

Service& service() {
  static Service* const once = new Service;
  static const bool cleared = [] {
    // The socket's file and its folder go when the fuzzer ends.
    return std::atexit([] {
      unlink(once->path.c_str());
      rmdir(once->path.substr(0, once->path.rfind('/')).c_str());
    }) == 0;
  }();
  (void)cleared;
  return *once;
}

// Accepts every guest request after the turn: with a fresh socket pair, or
// toward the egress service.
struct Host final : TransportHooks {
  std::vector<std::pair<uint64_t, uint32_t>> asked;
  std::vector<UniqueFd> hostEnds;
  void guestConnects(uint64_t stream, uint32_t hostPort) override { asked.emplace_back(stream, hostPort); }
  void connectDone(uint64_t, UniqueFd hostEnd, std::string) override {
    if (hostEnd) hostEnds.push_back(std::move(hostEnd));
  }
};

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
};

// One run of the guest's doings, with the rings' notifications by flags or
// by event index.
void play(const uint8_t* data, size_t size, bool eventIndex) {
  Input input{data, size};
  // The input is a list of the guest's doings, the first of which write
  // its memory.
  std::vector<uint8_t> memory(kMemory, 0);

  GuestMemory guest;
  GuestMemoryRegion region;
  region.guestAddress = 0;
  region.size = kMemory;
  region.emulatorAddress = kEmulatorBase;
  region.host = memory.data();
  check(guest.addRegion(region), "region refused");

  SplitVirtqueue transmit, receive;
  transmit.useEventIndex(eventIndex);
  receive.useEventIndex(eventIndex);
  std::string why;
  check(transmit.attach(guest, {kSize, kEmulatorBase + kTransmitDescriptors, kEmulatorBase + kTransmitAvailable,
                                kEmulatorBase + kTransmitUsed}, 0, why), "transmit queue refused");
  check(receive.attach(guest, {kSize, kEmulatorBase + kReceiveDescriptors, kEmulatorBase + kReceiveAvailable,
                               kEmulatorBase + kReceiveUsed}, 0, why), "receive queue refused");

  UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
  Host host;
  uint64_t now = 1'000'000'000;
  {
    VsockTransport transport(epoll.get(), host);
    transport.useQueues(&receive, -1, &transmit, -1);
    transport.connect(5000, 1, now);
    uint16_t offeredTransmit = 0, offeredReceive = 0;
    int turns = 0;
    while (input.more() && turns++ < 256) {
      uint8_t op = input.byte();
      switch (op % 6) {
        case 0: {  // the guest writes some bytes somewhere
          uint16_t at = input.u16() % kMemory;
          uint8_t count = input.byte() % 64;
          for (uint8_t i = 0; i < count && input.more() && at + i < kMemory; ++i) memory[at + i] = input.byte();
          break;
        }
        case 1:  // the guest offers chains on the transmit queue
          offeredTransmit = static_cast<uint16_t>(offeredTransmit + (input.byte() % 4));
          std::memcpy(memory.data() + kTransmitAvailable + 2, &offeredTransmit, 2);
          break;
        case 2:  // and on the receive queue
          offeredReceive = static_cast<uint16_t>(offeredReceive + (input.byte() % 4));
          std::memcpy(memory.data() + kReceiveAvailable + 2, &offeredReceive, 2);
          break;
        case 3: {  // any index at all
          uint16_t index = input.u16();
          std::memcpy(memory.data() + (input.byte() & 1 ? kTransmitAvailable : kReceiveAvailable) + 2, &index, 2);
          break;
        }
        case 4:
          now += 6'000'000'000ULL;
          break;
        case 5:  // a host end has something to say
          for (UniqueFd& end : host.hostEnds) {
            ssize_t n = send(end.get(), "host bytes", 10, MSG_DONTWAIT | MSG_NOSIGNAL);
            (void)n;
          }
          break;
      }
      uint16_t transmitTakenBefore = transmit.nextAvailable();
      uint16_t receiveTakenBefore = receive.nextAvailable();
      transport.takeTransmitted(now);
      for (auto [stream, hostPort] : std::exchange(host.asked, {})) {
        if (hostPort & 1) {
          transport.decideFramed(stream, service().path, stream, now);
          continue;
        }
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) continue;
        host.hostEnds.emplace_back(ends[1]);
        transport.decide(stream, UniqueFd(ends[0]), now);
      }
      while (UniqueFd accepted = service().accept()) host.hostEnds.push_back(std::move(accepted));
      epoll_event events[16];
      int count = epoll_wait(epoll.get(), events, 16, 0);
      for (int i = 0; i < count; ++i) transport.streamReady(events[i].data.u64, events[i].events, now);
      transport.expire(now);
      transport.flush(now);
      // The device takes no more chains in a turn than the queue holds,
      // whatever the guest's own index says.
      check(static_cast<uint16_t>(transmit.nextAvailable() - transmitTakenBefore) <= kSize,
            "transmit queue took more than it holds");
      check(static_cast<uint16_t>(receive.nextAvailable() - receiveTakenBefore) <= kSize,
            "receive queue took more than it holds");

      check(transport.streamCount() <= kMaxStreams, "too many streams");
    }
  }
  // Connections the run left in the service's backlog go with it.
  while (UniqueFd accepted = service().accept()) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  play(data, size, false);
  play(data, size, true);
  return 0;
}
