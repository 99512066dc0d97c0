// The virtio socket transport between the device's two queues and the host
// ends of its streams: packets from the guest's transmit queue are taken
// apart and acted on, and what the host has for the guest (answers, data,
// credit, shutdowns, resets) goes out in the buffers of the receive queue,
// one stream after another so that none waits behind a stalled one.
//
// Flow control both ways: toward the guest never more than the buffer it
// advertises for the stream minus what it has not consumed yet; from the
// guest at most kStreamBuffer bytes not yet taken by the host end, the
// buffer advertised to it (a guest that sends beyond it has its stream
// reset). Bytes the host end cannot take at once wait in the stream's
// backlog, which that bound keeps small.
//
// Everything runs on the device's thread; the host ends are non-blocking
// stream sockets watched through the given epoll descriptor. The work is
// split by concern: the streams' own course (vsock_stream), their table
// (stream_table), the system calls on their host ends (stream_host_end),
// and here the paths between them and the queues: what the guest transmits
// (vsock_transmit.cpp), what goes into its receive buffers
// (vsock_receive.cpp) and the course of a stream as a whole.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "platform/vsock/device_diagnostics.h"
#include "platform/vsock/split_virtqueue.h"
#include "platform/vsock/stream_host_end.h"
#include "platform/vsock/stream_table.h"
#include "platform/vsock/vsock_packet.h"
#include "platform/vsock/vsock_stream.h"

namespace movik {

// Streams live at once, in either direction.
inline constexpr size_t kMaxStreams = 1024;
// How long a connect waits for the guest, and a closing stream for its reset.
inline constexpr uint64_t kGuestAnswerNs = 5'000'000'000ULL;
// How long a guest's request waits for the host's decision (the machine
// queue may be busy with a stop).
inline constexpr uint64_t kDecisionNs = 10'000'000'000ULL;
// How long a stream the device ended waits for its host end to take more of
// what the guest sent before it.
inline constexpr uint64_t kDrainIdleNs = 2'000'000'000ULL;
// How long an egress stream's host end waits for room in its service's
// backlog, and how often it tries.
inline constexpr uint64_t kServiceConnectNs = 5'000'000'000ULL;
inline constexpr uint64_t kServiceRetryNs = 10'000'000ULL;
// Why a connect fails when the stream table is full.
inline constexpr const char* kStreamTableFull = "the device serves no more than 1024 streams at once";

class TransportHooks {
 public:
  virtual ~TransportHooks() = default;
  // A guest program asks for the host port; the answer is decide(stream).
  virtual void guestConnects(uint64_t stream, uint32_t hostPort) = 0;
  // A connect of the host is answered: the host end, or why not.
  virtual void connectDone(uint64_t token, UniqueFd hostEnd, std::string error) = 0;
  // A served stream whose connect was answered is over; its client's
  // socket is closed.
  virtual void servedEnded(uint64_t token) { (void)token; }
  // An egress stream's service could not be connected (its stream is reset;
  // servedEnded follows).
  virtual void serviceConnectFailed(uint64_t token, const std::string& why) { (void)token, (void)why; }
  // A guest broke the egress frame format: its stream is cut off.
  virtual void framedViolation(const std::string& text) {
    reportGuestFault(GuestFault::brokenFrames, "egress: " + text + "; the connection is closed");
  }
  // A fault of the guest's, said on standard error (paced by kind).
  virtual void guestFault(GuestFault kind, const std::string& message) { reportGuestFault(kind, message); }
};

class VsockTransport {
 public:
  VsockTransport(int epollFd, TransportHooks& hooks);
  ~VsockTransport();
  VsockTransport(const VsockTransport&) = delete;
  VsockTransport& operator=(const VsockTransport&) = delete;

  // The queues now in use (null: not running) and their call descriptors.
  void useQueues(SplitVirtqueue* receive, int receiveCall, SplitVirtqueue* transmit, int transmitCall);

  // The guest's driver is gone (its queues were stopped, or the emulator
  // left): every stream ends, every connect in flight fails. With forGood,
  // later connects fail at once.
  void endAll(const std::string& why, bool forGood, uint64_t nowNs);
  // Whether streams the device ended still hand their last bytes to their
  // host ends.
  bool draining() const;
  // A queue cannot be served (said already): as when the guest breaks a
  // ring, every stream ends and nothing more is served until new queues.
  void halt(uint64_t nowNs);

  // Takes packets the guest has offered; true when more may be waiting.
  bool takeTransmitted(uint64_t nowNs);
  // Packets were left untaken while answers waited for receive buffers, and
  // the answers have gone out since.
  bool transmitResumable() const;
  // A host end's epoll events.
  void streamReady(uint64_t tag, uint32_t events, uint64_t nowNs);
  // Asks the guest for a stream to its port; answered through connectDone.
  void connect(uint32_t guestPort, uint64_t token, uint64_t nowNs);
  // Asks the guest for a stream to its port whose host end is the client's
  // own socket: the device carries the bytes between the guest's memory and
  // the client itself, with no socket pair and no thread between them.
  // Answered through connectDone (with no host end: the client's socket is
  // the stream's), then servedEnded once it is over; the client's socket
  // closes with the stream either way.
  void serve(uint32_t guestPort, UniqueFd client, uint64_t token, uint64_t nowNs);
  // The host's answer to a guest's request: the device's end of the host
  // socket pair, or none to refuse.
  void decide(uint64_t stream, UniqueFd deviceEnd, uint64_t nowNs);
  // The host's answer to a guest's request to an egress port: its stream
  // speaks the egress frame format, and its host end is a new connection
  // to the unix socket at path, made without blocking within
  // kServiceConnectNs. The token is the stream's for good: servedEnded
  // says when it is over, whichever way.
  void decideFramed(uint64_t stream, const std::string& path, uint64_t token, uint64_t nowNs);
  // Cuts off the framed stream of the token (its port closed), if it lives.
  void cutOff(uint64_t token, uint64_t nowNs);
  // Acts on the time limits passed.
  void expire(uint64_t nowNs);
  std::optional<uint64_t> nextDeadline() const;
  // Fills the guest's receive buffers with what is waiting, and calls the
  // guest for both queues as needed.
  void flush(uint64_t nowNs);

  bool stopped() const { return _stopped; }
  size_t streamCount() const { return _table.size(); }
  // The guest's port of the stream while it answers to its ports: a guest
  // that asks for the same host port more than once at a time tells its
  // requests apart by it, where guestConnects gives the number alone.
  std::optional<uint32_t> guestPortOf(uint64_t stream);

 private:
  using Stream = VsockStream;
  using Key = StreamKey;

  // Data packets of one stream taken in a row go to its host end in one
  // write. Their chains are given back only after it, so that the payload
  // stays where the guest put it until then; nothing stays gathered past the
  // turn that took it.
  struct GatheredData {
    uint64_t stream = 0;
    Key key{};
    std::vector<iovec> payload;
    uint64_t bytes = 0;
    std::vector<uint16_t> heads;
  };

  bool joinsGathered(const DescriptorChain& chain) const;
  void writeGathered(uint64_t nowNs);
  void sendCreditNow(Stream& stream);
  void takePacket(const DescriptorChain& chain, uint64_t nowNs);
  void takeRequest(const PacketHeader& header, uint64_t nowNs);
  Stream* request(uint32_t guestPort, uint64_t token, uint64_t nowNs);
  void takeResponse(Stream& stream, const PacketHeader& header, uint64_t nowNs);
  void takeData(Stream& stream, const PacketHeader& header, const DescriptorChain& chain);
  void takeCredit(Stream& stream, const PacketHeader& header);
  void resetStream(Stream& stream, const std::string& why);
  void queueLooseReset(const PacketHeader& toAnswer);
  void queueReset(uint32_t hostPort, uint32_t guestPort);
  void settle(Stream& stream, uint64_t nowNs);
  void tryServiceConnect(Stream& stream, uint64_t nowNs);
  void takeFramedData(Stream& stream, const PacketHeader& header, const DescriptorChain& chain);
  void gatherOrQueue(Stream& stream, const std::vector<iovec>& payload, uint64_t bytes, const DescriptorChain& chain);
  void hostTookBytes(Stream& stream, uint64_t bytes);
  void cutOffFramed(Stream& stream, FramedViolation violation);
  bool sendFramed(Stream& stream, uint64_t room);
  void letClientGo(Stream& stream);
  void remove(Stream& stream);
  void drain(Stream& stream, uint64_t nowNs);
  void keepDraining(Stream& stream, uint32_t events, uint64_t nowNs);
  void failConnect(Stream& stream, const std::string& why);
  void watch(Stream& stream);
  void wantToSend(Stream& stream);
  bool sendNext(Stream& stream, uint64_t nowNs);
  bool sendData(Stream& stream, uint64_t room);
  void sendHeader(PacketHeader header, uint32_t payload);
  void fillReceiveBuffer(const DescriptorChain& chain, PacketHeader header, uint32_t payload);
  bool haveReceiveBuffer();
  void fail(const std::string& why);

  HostEnds _hostEnds;
  TransportHooks& _hooks;
  SplitVirtqueue* _receive = nullptr;
  SplitVirtqueue* _transmit = nullptr;
  int _receiveCall = -1;
  int _transmitCall = -1;
  bool _stopped = false;   // the guest broke a queue: nothing more until new queues
  bool _gone = false;      // for good
  bool _transmitHeld = false;  // packets left untaken for want of room for answers
  DescriptorChain _receiveChain;
  bool _haveReceiveChain = false;
  DescriptorChain _transmitChain;
  GatheredData _gathered;
  bool _chainGathered = false;  // the chain just taken waits in _gathered
  std::vector<DescriptorChain> _receiveAhead;  // receive buffers after the one at hand, filled by one read
  std::vector<uint32_t> _receiveShares;
  StreamTable _table;
  std::deque<PacketHeader> _looseResets;
  uint64_t _nowNs = 0;  // the time of the turn at hand
};

}  // namespace movik
