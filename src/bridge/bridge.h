// A Bridge joins one guest stream connection to one host stream socket and
// carries bytes both ways with three detached threads of its own, until both
// directions have ended or either side failed. Then it closes both ends and
// tells its owner, exactly once, through its end callback.
//
// Raw mode (queueFromGuest true) carries plain bytes both ways and queues
// what the guest sends in memory. Framed mode (false) speaks the egress frame
// format to the guest with a 1 MiB window each way and keeps guest data in a
// 1 MiB ring until the host has taken it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "bridge/egress_frame.h"
#include "bridge/page_buffer.h"
#include "bridge/raw_mode.h"
#include "platform/connection.h"

namespace movik {

// Memory of the buffers queued toward host clients in all raw-mode bridges
// together.
extern std::atomic<uint64_t> gAllQueuedBytes;

// Size of every read from either socket, and of the largest data frame.
inline constexpr uint64_t kBridgeReadSize = 0x10000;
// The framed-mode ring, which is also the window in each direction.
inline constexpr uint64_t kRingSize = 0x100000;

// The stack each bridge thread is made with: the framed guest reader holds
// a read buffer on its own; the others read into buffers elsewhere, or
// read nothing.
size_t bridgeThreadStackSize(bool holdsBuffer);

class SplicePipe;

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  using EndCallback = std::function<void(const std::shared_ptr<Bridge>&)>;

  // No bridge only when a framed bridge's ring cannot be allocated; the
  // connection is then left as it was.
  static std::shared_ptr<Bridge> initWithConnection(std::shared_ptr<Connection> connection,
                                                    bool queueFromGuest);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Set before startWithHostSocket (or closeBoth); called once with the
  // bridge, on whichever thread ends it, with no bridge lock held.
  void setOnEnd(EndCallback onEnd);

  // Takes ownership of the connected host socket and starts the threads; on
  // a bridge aborted before, closes both ends at once instead.
  void startWithHostSocket(int hostSocket);

  // Stops the bridge from any thread, at any time. A bridge whose host
  // socket is still being connected closes at once, giving back its guest
  // connection and its ring; otherwise its threads close it as they end.
  void abort();

  // Closes both ends and calls the end callback; only the first call acts.
  void closeBoth();

  bool isAborted();

  // Each thread's last step: the last one closes the bridge.
  void threadEnded();

  // One whole frame to the guest; frames of different threads never mix.
  bool writeGuestFrame(uint32_t header, const void* payload, uint64_t length);
  // One data frame whose length bytes of payload wait in the pipe.
  bool writeGuestFrameFromPipe(uint32_t length, SplicePipe& pipe);

  // Thread bodies of raw mode.
  void copyFrom(int from, int to);
  void readGuest();
  void writeHost();

  // Thread bodies of framed mode.
  void sendToGuest();
  void readGuestFrames();
  void writeHostFromRing();

 private:
  Bridge(std::shared_ptr<Connection> connection, bool queueFromGuest);
  void startThreads();

  // Raw mode: puts length bytes read into next on the queue, topping up the
  // last buffer first; waits while the queue is full. next is taken when
  // it joins the queue. False once the bridge is aborted, or its client was
  // cut off.
  bool queueRead(RawChunk& next, uint64_t length);
  // Raw mode: with nothing queued or being written, hands what the client
  // takes at once straight to it; the count sent, or -1 once the client
  // failed and the bridge is aborted.
  int64_t sendDirect(const uint8_t* bytes, uint64_t length);
  // Framed mode: one decoded item from the guest, under _lock; false with
  // violation set when the guest broke the protocol.
  bool takeGuestItem(int result, const uint8_t* payload, uint64_t length, uint32_t ackCount,
                     const char*& violation);
  bool guestEndIsClean(const EgressFrameDecoder& decoder);
  bool guestMayHaveLeft();

  std::shared_ptr<Connection> _connection;
  int _host = -1;
  int _guest = -1;
  bool _queueFromGuest = false;
  int32_t _running = 0;
  bool _closed = false;
  bool _aborted = false;
  std::mutex _lock;
  std::condition_variable _queueChanged;
  std::deque<RawChunk> _queue;
  // Raw mode: kChunkSize for each buffer queued, being written or kept in
  // _spareChunks.
  uint64_t _queuedBytes = 0;
  bool _guestEnded = false;
  std::condition_variable _windowChanged;
  std::mutex _guestWriteLock;
  uint64_t _sentToGuest = 0;
  uint64_t _ackedByGuest = 0;
  uint64_t _fromGuest = 0;
  uint64_t _ackedToGuest = 0;
  bool _endSentToGuest = false;
  PageBuffer _ring;
  uint64_t _ringHead = 0;
  uint64_t _ringLength = 0;
  EndCallback _onEnd;
  // Raw mode: written buffers kept for the next reads, counted in
  // _queuedBytes.
  std::vector<RawChunk> _spareChunks;
  // Raw mode: wakes a guest reader that waits for room in the queue.
  std::condition_variable _roomChanged;
  // Raw mode: buffers the host writer has written to the client so far.
  uint64_t _chunksTaken = 0;
  // Raw mode: the host writer is writing a batch it took off the queue.
  bool _hostWriteBusy = false;
};

}  // namespace movik
