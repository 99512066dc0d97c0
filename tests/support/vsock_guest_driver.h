// A guest's virtio socket driver for the socket device's tests, over the
// split queues the front-end set up in its memfd memory: it keeps receive
// buffers posted (a 44-byte header buffer chained to a 4096-byte one, as
// Linux 6.1 posts them), sends packets as a header buffer chained to a
// payload buffer, and runs small streams with credit both ways. Its own
// thread serves the queues; the test thread calls in under its lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/vsock/vsock_packet.h"
#include "support/vhost_user_front_end.h"

namespace movik::test {

struct GuestKey {
  uint32_t guestPort = 0;
  uint32_t hostPort = 0;
  bool operator<(const GuestKey& o) const {
    return guestPort != o.guestPort ? guestPort < o.guestPort : hostPort < o.hostPort;
  }
};

struct GuestStream {
  bool connecting = false;
  bool connected = false;
  bool reset = false;          // by the device, or refused
  uint32_t peerShutdown = 0;   // flags the device sent
  std::string received;
  std::string toSend;
  bool shutdownAfterSend = false;
  uint32_t bufferSize = 0;
  bool consuming = true;
  uint32_t receivedCount = 0;  // rx_cnt
  uint32_t consumed = 0;       // fwd_cnt
  uint32_t consumedSent = 0;
  uint32_t sentCount = 0;      // tx_cnt
  uint32_t peerBuffer = 0;
  uint32_t peerForwarded = 0;
  uint32_t mostUnconsumed = 0; // the most the device ever had in flight to us
  bool overrun = false;        // the device sent beyond our buffer
  uint64_t packetsAfterReset = 0;
  uint32_t largestData = 0;    // the largest data packet the device sent
};

class VsockGuestDriver {
 public:
  struct Options {
    uint32_t bufferSize = 256 * 1024;
    uint32_t maxPacket = 16384;
    // Receive buffers: this many posted at once, each a 44-byte header
    // buffer chained to a 4096-byte one, or with receiveBufferBytes set, one
    // buffer of that many bytes for header and payload alike.
    uint16_t receiveBuffers = 64;
    uint32_t receiveBufferBytes = 0;
  };

  VsockGuestDriver(VhostUserFrontEnd& frontEnd, Options options);
  ~VsockGuestDriver();

  void listen(uint32_t port);
  // Starts a connect to the host port; the stream's key.
  GuestKey connect(uint32_t hostPort);
  void send(GuestKey key, const std::string& bytes, bool thenShutdown = false);
  void shutdown(GuestKey key, uint32_t flags);
  void reset(GuestKey key);
  void setConsuming(GuestKey key, bool consuming);
  // A packet as written, for tests of what the device refuses.
  void sendRaw(const PacketHeader& header, const std::string& payload);
  // Runs f on the queues' memory under the lock, then kicks the queue.
  void tamper(int queue, const std::function<void(VhostUserFrontEnd&, uint16_t& availableIndex)>& f);

  // Waits up to the timeout until the condition holds, checked under the lock.
  bool waitFor(const std::function<bool(VsockGuestDriver&)>& condition, int timeoutMs = 10000);
  // Under the lock (from waitFor, or copied out with snapshot).
  GuestStream* stream(GuestKey key);
  std::vector<GuestKey> accepted(uint32_t port);
  GuestStream snapshot(GuestKey key);
  uint64_t rogueResets() const { return _rogueResets; }
  // Under the lock: every packet sent was given back by the device.
  bool allTransmitted() const;

 private:
  void run();
  void postReceiveBuffers();
  void offerReceiveSlot(uint16_t slot);
  void takeUsedTransmits();
  void takeReceived();
  void handle(const PacketHeader& header, const uint8_t* payload);
  void sendPending();
  bool sendPacket(const PacketHeader& header, const uint8_t* payload, uint32_t length);
  PacketHeader headerFor(GuestKey key, GuestStream& s, uint16_t op);
  void kick(int queue);

  VhostUserFrontEnd& _frontEnd;
  Options _options;
  std::mutex _lock;
  std::condition_variable _changed;
  std::map<GuestKey, GuestStream> _streams;
  std::map<uint32_t, std::vector<GuestKey>> _listening;
  std::deque<std::pair<PacketHeader, std::string>> _control;
  uint32_t _nextPort = 40000;
  uint16_t _available[2] = {0, 0};
  uint16_t _usedSeen[2] = {0, 0};
  std::vector<bool> _slotBusy;
  uint64_t _rogueResets = 0;
  bool _stop = false;
  int _wake = -1;
  std::thread _thread;
};

}  // namespace movik::test
