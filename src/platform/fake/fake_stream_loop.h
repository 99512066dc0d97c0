// The fake guest's end of the host's connections, carried by the same
// transport as the real socket device: a guest side that speaks the virtio
// socket packets through queues in a fake guest memory, and the transport
// that serves the client's socket from them, all on one thread for every
// stream. The test holds the guest program's end of each stream.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/queues.h"
#include "platform/unique_fd.h"
#include "platform/virtual_machine.h"
#include "platform/vsock/guest_memory.h"
#include "platform/vsock/split_virtqueue.h"
#include "platform/vsock/vsock_packet.h"
#include "platform/vsock/vsock_transport.h"

namespace movik::fake {

class FakeStreamLoop final : public TransportHooks {
 public:
  // Callbacks go to the machine queue.
  explicit FakeStreamLoop(WorkQueue& machineQueue);
  // Stops the thread; streams still open end with it.
  ~FakeStreamLoop() override;
  FakeStreamLoop(const FakeStreamLoop&) = delete;
  FakeStreamLoop& operator=(const FakeStreamLoop&) = delete;

  // Starts the thread; false with why when it cannot.
  bool start(std::string& why);

  // As SocketDevice::serveClient, for a port the fake guest serves: the
  // guest program's end of the stream goes to the test once the guest
  // accepts.
  void serve(uint32_t port, UniqueFd client, ServeCompletion completion, std::function<void()> onEnd);

  // TransportHooks, on the loop's thread.
  void guestConnects(uint64_t stream, uint32_t hostPort) override;
  void connectDone(uint64_t token, UniqueFd hostEnd, std::string error) override;
  void servedEnded(uint64_t token) override;

 private:
  // The guest kernel's state of one stream, keyed by the host's port.
  struct GuestStream {
    UniqueFd socket;  // the guest kernel's end; the test holds the program's
    uint32_t guestPort = 0;
    uint32_t hostPort = 0;
    uint32_t peerBuffer = 0;
    uint32_t peerForwarded = 0;
    uint32_t sent = 0;       // payload bytes sent to the host
    uint32_t forwarded = 0;  // the host's bytes the guest program took
    uint32_t told = 0;       // forwarded as last told to the host
    std::string pending;     // the host's bytes the guest program has yet to take
    bool readEnded = false;
    bool hostSendsNoMore = false;
    bool hostTakesNoMore = false;
    bool writeShut = false;
    bool creditOwed = false;  // a credit update waits among the owed packets
    uint32_t interest = 0;
  };
  // A packet that found the transmit queue full, sent once slots come back.
  // A guest kernel queues such packets too: one lost here, a credit update
  // above all, would leave its stream waiting for good.
  struct Owed {
    uint32_t hostPort = 0;
    uint32_t guestPort = 0;
    uint16_t op = 0;
    uint32_t flags = 0;
  };
  struct Served {
    ServeCompletion completion;
    std::function<void()> onEnd;
  };
  using Work = std::function<void(uint64_t nowNs)>;

  void post(Work work);
  void run();
  void runInbox(uint64_t nowNs);

  // The guest's side.
  void offerReceive();
  void takeReceived();
  void takePacket(const PacketHeader& header, const std::string& payload);
  void accept(const PacketHeader& request);
  bool sendPacket(GuestStream& stream, uint16_t op, uint32_t flags = 0, const char* payload = nullptr,
                  uint32_t length = 0);
  void sendControl(GuestStream& stream, uint16_t op, uint32_t flags = 0);
  void sendOwed();
  void sendLooseReset(const PacketHeader& toAnswer);
  void readProgram(GuestStream& stream, uint32_t events);
  void writeProgram(GuestStream& stream);
  void settle(GuestStream& stream);
  void forget(uint32_t hostPort);
  void watch(GuestStream& stream);
  void reclaimTransmitted();
  uint32_t peerCredit(const GuestStream& stream) const;

  WorkQueue& _machineQueue;
  std::thread _thread;
  UniqueFd _epoll;
  UniqueFd _wake;
  std::mutex _lock;
  std::vector<Work> _inbox;  // under the lock
  bool _stopping = false;    // under the lock

  // The loop thread's own.
  std::vector<uint8_t> _memoryBytes;
  GuestMemory _memory;
  SplitVirtqueue _transmitQueue, _receiveQueue;
  std::deque<uint16_t> _freeTransmit, _freeReceive;
  uint16_t _transmitOffered = 0, _receiveOffered = 0, _transmitSeen = 0, _receiveSeen = 0;
  bool _transmitted = false;  // packets offered since the transport last took them
  std::unique_ptr<VsockTransport> _transport;
  std::map<uint32_t, GuestStream> _streams;
  std::deque<Owed> _owed;  // in the order they were due; data waits behind them
  std::map<uint64_t, Served> _served;
  uint64_t _nextToken = 1;
  bool _ending = false;
};

}  // namespace movik::fake
