// A Bridge joins one guest stream connection to one host stream socket and
// carries bytes both ways with three detached threads of its own, until both
// directions have ended or either side failed. Then it closes both ends and
// tells its owner, exactly once, through its end callback.
//
// It speaks the egress frame format to the guest with a 1 MiB window each
// way and keeps guest data in a 1 MiB ring until the host has taken it.
// (Plain bytes, as control clients exchange with the guest, go between the
// socket device and the client without a bridge.)
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "bridge/egress_frame.h"
#include "bridge/page_buffer.h"
#include "platform/connection.h"

namespace movik {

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

  // No bridge only when its ring cannot be allocated; the connection is
  // then left as it was.
  static std::shared_ptr<Bridge> initWithConnection(std::shared_ptr<Connection> connection);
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

  // Thread bodies.
  void sendToGuest();
  void readGuestFrames();
  void writeHostFromRing();

 private:
  explicit Bridge(std::shared_ptr<Connection> connection);
  void startThreads();

  // One decoded item from the guest, under _lock; false with
  // violation set when the guest broke the protocol.
  bool takeGuestItem(int result, const uint8_t* payload, uint64_t length, uint32_t ackCount,
                     const char*& violation);
  bool guestEndIsClean(const EgressFrameDecoder& decoder);
  bool guestMayHaveLeft();

  std::shared_ptr<Connection> _connection;
  int _host = -1;
  int _guest = -1;
  int32_t _running = 0;
  bool _closed = false;
  bool _aborted = false;
  std::mutex _lock;
  std::condition_variable _queueChanged;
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
};

}  // namespace movik
