// The back-end half of the vhost-user protocol for the socket device: it
// answers the emulator's feature and configuration questions (the guest's
// CID), maps the guest's memory from the descriptors it is given, and sets
// up, starts and stops the two queues the device serves (0 receive, 1
// transmit; the emulator keeps the event queue). Runs on the device thread;
// the socket is non-blocking and watched, with the kick descriptors, through
// the given epoll descriptor.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/vsock/guest_memory.h"
#include "platform/vsock/split_virtqueue.h"
#include "platform/vsock/vhost_user_messages.h"
#include "platform/unique_fd.h"

namespace movik {

inline constexpr int kDeviceQueues = 2;
inline constexpr int kReceiveQueue = 0;
inline constexpr int kTransmitQueue = 1;

class VhostUserServerHooks {
 public:
  virtual ~VhostUserServerHooks() = default;
  // Which queues run, or where they lie, has changed.
  virtual void queuesChanged() = 0;
  // A queue is being stopped: the guest's driver is going away.
  virtual void queuesStopping() = 0;
};

struct VhostUserTags {
  uint64_t socket;
  uint64_t kick[kDeviceQueues];
};

class VhostUserServer {
 public:
  VhostUserServer(UniqueFd socket, uint64_t cid, int epollFd, VhostUserTags tags, VhostUserServerHooks& hooks);
  ~VhostUserServer();
  VhostUserServer(const VhostUserServer&) = delete;
  VhostUserServer& operator=(const VhostUserServer&) = delete;

  // Serves what the socket has (events from epoll); false once the
  // front-end is gone or has broken the protocol (said in one diagnostic).
  bool serve(uint32_t events);

  // The queue when it runs, else null; its call descriptor, or -1.
  SplitVirtqueue* runningQueue(int index);
  // The queue when started, enabled or not: what the guest offered on it
  // before a stop may still be taken.
  SplitVirtqueue* startedQueue(int index);
  int callFd(int index) const { return _rings[index].call.get(); }
  // Whether the guest's driver started the queue where it cannot be served.
  bool queueRefused(int index) const { return _rings[index].started && !_rings[index].queue.attached(); }

  // Empties a kick descriptor after epoll reported it.
  void drainKick(int index);

 private:
  struct Ring {
    uint32_t size = 0;
    VirtqueueLayout layout;
    bool haveLayout = false;
    uint16_t base = 0;
    UniqueFd kick, call, err;
    bool started = false;
    bool enabled = false;
    SplitVirtqueue queue;
  };

  bool handle(VhostUserMessage& message);
  bool setMemTable(VhostUserMessage& message);
  bool setVringFd(VhostUserMessage& message, int which);
  void attachRing(int index, uint16_t base);
  bool reply(uint32_t request, const std::vector<uint8_t>& payload);
  bool flushReplies();
  bool protocolError(const std::string& why);
  Ring* ringOf(uint32_t index);
  void watchKick(int index, int fd);

  UniqueFd _socket;
  uint64_t _cid;
  int _epoll;
  VhostUserTags _tags;
  VhostUserServerHooks& _hooks;
  VhostUserReader _reader;
  std::vector<uint8_t> _outbox;
  bool _writeWatched = false;
  uint64_t _features = 0;
  uint64_t _protocolFeatures = 0;
  GuestMemory _memory;
  std::array<Ring, kDeviceQueues> _rings;
};

}  // namespace movik
