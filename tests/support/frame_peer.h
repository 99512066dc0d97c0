// The guest side of an egress connection, for tests and the benchmark: frames
// what it sends and keeps to the host's window, decodes what the host sends,
// and (unless told otherwise) acknowledges each read of host data at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace movik::test {

class FramePeer {
 public:
  // Receives each piece of host data in arrival order, on the reader thread.
  using Sink = std::function<void(const uint8_t* data, uint64_t length)>;

  // Owns the socket. Without a sink the host's data is kept in received().
  explicit FramePeer(UniqueFd socket, bool acknowledge = true, Sink sink = nullptr);
  ~FramePeer();
  FramePeer(const FramePeer&) = delete;
  FramePeer& operator=(const FramePeer&) = delete;

  // Data frames of up to 64 KiB, each sent once the host's window has room,
  // header and payload in one write as the guest's agent does.
  bool send(const void* data, uint64_t length);
  bool send(const std::string& bytes) { return send(bytes.data(), bytes.size()); }
  bool sendEnd();
  bool sendAck(uint32_t count);
  // Bytes as they stand, past every rule of the format.
  bool sendRaw(const std::string& bytes);

  void shutdownWrite();
  // Shuts the socket down both ways at once, as good as a close to the host;
  // the reader thread ends.
  void closeNow();

  // Each wait gives up, saying so on standard error, once nothing has come
  // from the host for kQuietLimit: a host side that stalls for good then
  // fails its test with a message instead of hanging it.
  static constexpr std::chrono::seconds kQuietLimit{30};
  // Wait until the host's end frame, or the end of its stream, has arrived.
  bool waitForHostEnd();
  // Wait until the host has acknowledged at least count bytes in all.
  bool waitForAcked(uint64_t count);
  // Wait until at least count bytes of host data have arrived.
  bool waitForReceived(uint64_t count);

  std::string received();
  uint64_t receivedCount();
  uint64_t ackedByHost();
  // Counts of the host's acknowledgement frames, in order.
  std::vector<uint32_t> acks();
  bool hostEnded();   // the host's end frame arrived
  bool streamEnded(); // the connection's stream ended (or failed)
  bool broken();      // the host sent something the format does not allow
  int fd() const { return _socket.get(); }

 private:
  void readLoop();
  // Under _lock: waits on wake until done() holds, or until what the host
  // sent has not moved for kQuietLimit.
  template <typename Done>
  bool waitQuietly(std::unique_lock<std::mutex>& held, std::condition_variable& wake, Done done, const char* what);
  uint64_t progress() const;

  UniqueFd _socket;
  bool _acknowledge;
  Sink _sink;
  std::mutex _writeLock;
  std::mutex _lock;
  // One wake-up per kind of wait, so that a thread waiting for the host's
  // end is not woken for every piece of data, which would cost the process
  // a wake-up per frame.
  std::condition_variable _dataArrived;
  std::condition_variable _ackArrived;
  std::condition_variable _ended;
  std::string _received;
  uint64_t _receivedCount = 0;
  uint64_t _sent = 0;
  uint64_t _ackedByHost = 0;
  std::vector<uint32_t> _acks;
  bool _hostEnded = false;
  bool _streamEnded = false;
  bool _broken = false;
  std::thread _reader;
};

}  // namespace movik::test
