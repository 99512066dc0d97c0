// The fake guest's kernel as the socket device sees it: a guest memory that
// holds both virtqueues and their buffers, and the guest's end of each
// stream, carried between the queues and the socket of a guest program the
// test holds. It speaks the virtio socket packets as a guest kernel does:
// it answers the host's requests and makes its own, keeps to the host's
// credit and tells its own, passes shutdowns and resets on, and a packet
// that finds the transmit queue full waits its turn. Everything runs on the
// stream loop's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fake/fake_control.h"
#include "platform/unique_fd.h"
#include "platform/vsock/guest_memory.h"
#include "platform/vsock/split_virtqueue.h"
#include "platform/vsock/vsock_packet.h"

namespace movik::fake {

// The tag bit of a program socket's epoll events.
inline constexpr uint64_t kProgramTag = 1ULL << 62;

class FakeGuestKernel {
 public:
  // Program sockets are watched through the loop's epoll descriptor.
  FakeGuestKernel(int epollFd, Tell tell);
  FakeGuestKernel(const FakeGuestKernel&) = delete;
  FakeGuestKernel& operator=(const FakeGuestKernel&) = delete;

  // Lays out the memory and its queues; false with why when it cannot.
  bool attach(std::string& why);
  SplitVirtqueue& receiveQueue() { return _receiveQueue; }
  SplitVirtqueue& transmitQueue() { return _transmitQueue; }

  // A guest program connects to the host's port: the request goes out from
  // a port of the guest's that no live stream uses. The program's end of
  // the stream waits for takeProgramEnd.
  void connect(uint32_t hostPort);
  // The program's end of the stream that asks for the host port from the
  // guest's port, once the host has the request; none when no such request
  // waits.
  UniqueFd takeProgramEnd(uint32_t guestPort, uint32_t hostPort);

  // One turn of the loop, around the transport's: the programs' sockets,
  // then (after the transport took the transmit queue) the packets owed,
  // the receive buffers offered and those the host filled taken.
  void programReady(uint64_t tag, uint32_t events);
  void beginTurn() { _transmitted = false; }
  void sendOwed();
  void offerReceive();
  void offerBuffer(uint64_t ring, uint16_t& offered, uint16_t slot, uint64_t address, uint32_t length,
                   uint16_t flags);
  void takeReceived();
  // Packets went out since beginTurn, or wait for room.
  bool busy() const { return _transmitted || !_owed.empty(); }
  void watchAll();

 private:
  // A stream is known by the guest's port and the host's: streams the guest
  // asked for share the host's port.
  struct Ports {
    uint32_t guest = 0;
    uint32_t host = 0;
    auto operator<=>(const Ports&) const = default;
  };
  struct GuestStream {
    uint64_t tag = 0;  // of its epoll events
    UniqueFd socket;   // the guest kernel's end; the test holds the program's
    UniqueFd programEnd;  // held while the guest's own request waits for the host
    bool connecting = false;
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
    Ports ports;
    uint16_t op = 0;
    uint32_t flags = 0;
  };

  GuestStream& add(Ports ports, int socket);
  uint32_t freeGuestPort();
  void accept(const PacketHeader& request);
  void answered(GuestStream& stream, uint16_t op);
  void takePacket(const PacketHeader& header, const std::string& payload);
  bool sendPacket(GuestStream& stream, uint16_t op, uint32_t flags = 0, const char* payload = nullptr,
                  uint32_t length = 0);
  void sendControl(GuestStream& stream, uint16_t op, uint32_t flags = 0);
  void sendLooseReset(const PacketHeader& toAnswer);
  void readProgram(GuestStream& stream);
  void writeProgram(GuestStream& stream);
  void settle(GuestStream& stream);
  void forget(GuestStream& stream);
  void watch(GuestStream& stream);
  void reclaimTransmitted();
  uint32_t peerCredit(const GuestStream& stream) const;

  int _epoll;
  Tell _tell;
  std::vector<uint8_t> _memoryBytes;
  GuestMemory _memory;
  SplitVirtqueue _transmitQueue, _receiveQueue;
  std::deque<uint16_t> _freeTransmit, _freeReceive;
  uint16_t _transmitOffered = 0, _receiveOffered = 0, _transmitSeen = 0, _receiveSeen = 0;
  bool _transmitted = false;  // packets offered since the turn began
  std::map<Ports, GuestStream> _streams;
  std::unordered_map<uint64_t, Ports> _byTag;
  uint64_t _nextTag = 1;
  uint32_t _nextGuestPort = 0;
  std::deque<Owed> _owed;  // in the order they were due; data waits behind them
};

}  // namespace movik::fake
