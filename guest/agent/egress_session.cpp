#include "egress_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "egress_frames.h"
#include "io.h"

namespace movik::agent {
namespace {

// Frames waiting to go out are held to about this much, so a fast source
// never grows the agent; acknowledgements always go in (4 bytes each).
constexpr size_t kOutgoingLimit = 4 * kEgressMaxPayload;

// Bytes with a consumed front, compacted now and then rather than per read.
class ByteQueue {
 public:
  const unsigned char* data() const { return _bytes.data() + _start; }
  size_t size() const { return _bytes.size() - _start; }
  bool empty() const { return size() == 0; }
  void append(const unsigned char* data, size_t length) { _bytes.insert(_bytes.end(), data, data + length); }
  void appendHeader(uint32_t value) {
    unsigned char header[kEgressHeaderSize];
    putFrameHeader(header, value);
    append(header, sizeof header);
  }
  void drop(size_t length) {
    _start += length;
    if (_start == _bytes.size()) {
      _bytes.clear();
      _start = 0;
    } else if (_start >= kEgressMaxPayload) {
      _bytes.erase(_bytes.begin(), _bytes.begin() + static_cast<std::ptrdiff_t>(_start));
      _start = 0;
    }
  }

 private:
  std::vector<unsigned char> _bytes;
  size_t _start = 0;
};

class Session {
 public:
  Session(int socket, EgressSource& source, EgressSink& sink)
      : _socket(socket), _source(source), _sink(sink), _buffer(new unsigned char[kEgressMaxPayload]) {}

  EgressOutcome run() {
    int flags = ::fcntl(_socket, F_GETFL);
    if (flags < 0 || ::fcntl(_socket, F_SETFL, flags | O_NONBLOCK) < 0) return fail("cannot set up: " + errnoText());
    while (!finished()) {
      if (!step()) return _outcome;
    }
    _outcome.ok = true;
    return _outcome;
  }

 private:
  // Both end frames have passed, every byte of the host's is handed on, and
  // every byte of the guest's is acknowledged: the host has delivered it, so
  // closing now cannot cost the host side any of it.
  bool finished() const {
    return _endQueued && _outgoing.empty() && _unacknowledged == 0 && _decoder.ended() && _incoming.empty() &&
           _sinkFinished;
  }

  bool mayProduce() const {
    return !_endQueued && _unacknowledged < kEgressWindow && _outgoing.size() < kOutgoingLimit;
  }

  bool step() {
    bool produceNow = mayProduce() && _source.pollFd() < 0;
    bool consumeNow = !_incoming.empty() && _sink.pollFd() < 0;
    pollfd fds[3];
    nfds_t count = 0;
    short wanted = static_cast<short>((_hostClosed ? 0 : POLLIN) | (_outgoing.empty() ? 0 : POLLOUT));
    fds[count++] = {wanted == 0 ? -1 : _socket, wanted, 0};
    int sourceSlot = -1;
    int sinkSlot = -1;
    if (mayProduce() && _source.pollFd() >= 0) {
      sourceSlot = static_cast<int>(count);
      fds[count++] = {_source.pollFd(), POLLIN, 0};
    }
    if (!_incoming.empty() && _sink.pollFd() >= 0) {
      sinkSlot = static_cast<int>(count);
      fds[count++] = {_sink.pollFd(), POLLOUT, 0};
    }
    int ready = ::poll(fds, count, produceNow || consumeNow ? 0 : -1);
    if (ready < 0 && errno != EINTR) return failed("cannot wait: " + errnoText());
    if (ready < 0) return true;
    if ((fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) && !_outgoing.empty() && !writeOutgoing()) return false;
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) && !readIncoming()) return false;
    if (produceNow || (sourceSlot >= 0 && fds[sourceSlot].revents)) {
      if (!produce()) return false;
    }
    if (consumeNow || (sinkSlot >= 0 && fds[sinkSlot].revents)) {
      if (!consume()) return false;
    }
    if (_decoder.ended() && _incoming.empty() && !_sinkFinished) {
      _sink.finish();
      _sinkFinished = true;
    }
    return true;
  }

  bool writeOutgoing() {
    ssize_t written = writeSome(_socket, _outgoing.data(), _outgoing.size());
    if (written < 0) {
      if (errno == EAGAIN || errno == EINTR) return true;
      return failed("cannot write to the host: " + errnoText());
    }
    _outgoing.drop(static_cast<size_t>(written));
    return true;
  }

  bool readIncoming() {
    ssize_t got = ::read(_socket, _buffer.get(), kEgressMaxPayload);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) return true;
      return failed("cannot read from the host: " + errnoText());
    }
    if (got == 0) {
      if (!_decoder.ended()) return failed("the host ended the connection before its end frame");
      if (!_endQueued || !_outgoing.empty() || _unacknowledged > 0)
        return failed("the host ended the connection before taking all of the guest's data");
      _hostClosed = true;
      return true;
    }
    const unsigned char* cursor = _buffer.get();
    size_t available = static_cast<size_t>(got);
    for (;;) {
      FrameDecoder::Item item = _decoder.next(cursor, available);
      switch (item.event) {
        case FrameEvent::needMore:
          return true;
        case FrameEvent::broken:
          return failed("the host sent a broken frame");
        case FrameEvent::end:
          break;
        case FrameEvent::ack:
          if (item.ackCount > _unacknowledged) return failed("the host acknowledged more than the guest sent");
          _unacknowledged -= item.ackCount;
          break;
        case FrameEvent::data:
          if (_incoming.size() + item.payloadLength > kEgressWindow) return failed("the host passed the window");
          _outcome.received += item.payloadLength;
          if (!deliver(item.payload, item.payloadLength)) return false;
          break;
      }
    }
  }

  bool produce() {
    size_t room = std::min<size_t>(kEgressMaxPayload, kEgressWindow - _unacknowledged);
    ssize_t made = _source.produce(_buffer.get(), room);
    if (made == kWouldBlock) return true;
    if (made < 0) return failed("the guest's data failed: " + errnoText());
    if (made == 0) {
      _outgoing.appendHeader(0);
      _endQueued = true;
      return true;
    }
    if (!sendFrame(_buffer.get(), static_cast<size_t>(made))) return false;
    _unacknowledged += static_cast<uint32_t>(made);
    _outcome.sent += static_cast<uint64_t>(made);
    return true;
  }

  // A data frame goes straight to the socket when nothing waits before it:
  // under emulation a copy of every payload through the queue costs more
  // than the frame's system call. What the socket does not take is queued.
  bool sendFrame(const unsigned char* payload, size_t length) {
    unsigned char header[kEgressHeaderSize];
    putFrameHeader(header, static_cast<uint32_t>(length));
    size_t written = 0;
    if (_outgoing.empty()) {
      iovec pieces[2] = {{header, sizeof header}, {const_cast<unsigned char*>(payload), length}};
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = 2;
      ssize_t n = ::sendmsg(_socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return failed("cannot write to the host: " + errnoText());
      written = n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (written < sizeof header) _outgoing.append(header + written, sizeof header - written);
    size_t payloadWritten = written > sizeof header ? written - sizeof header : 0;
    _outgoing.append(payload + payloadWritten, length - payloadWritten);
    return true;
  }

  // The host's payload goes straight to a sink that never waits when
  // nothing is queued before it, for the same reason as sendFrame.
  bool deliver(const unsigned char* payload, size_t length) {
    size_t taken = 0;
    if (_incoming.empty() && _sink.pollFd() < 0) {
      ssize_t n = _sink.consume(payload, length);
      if (n < 0 && n != kWouldBlock) return failed("the host's data could not be handed on: " + errnoText());
      if (n > 0) {
        taken = static_cast<size_t>(n);
        _outgoing.appendHeader(ackHeader(static_cast<uint32_t>(taken)));
      }
    }
    _incoming.append(payload + taken, length - taken);
    return true;
  }

  bool consume() {
    ssize_t taken = _sink.consume(_incoming.data(), _incoming.size());
    if (taken == kWouldBlock) return true;
    if (taken <= 0) return failed("the host's data could not be handed on: " + errnoText());
    _incoming.drop(static_cast<size_t>(taken));
    // Taken bytes are acknowledged at once: the host's window reopens only as
    // fast as the receiver takes.
    _outgoing.appendHeader(ackHeader(static_cast<uint32_t>(taken)));
    return true;
  }

  bool failed(std::string error) {
    fail(std::move(error));
    return false;
  }
  EgressOutcome fail(std::string error) {
    _outcome.ok = false;
    _outcome.error = std::move(error);
    return _outcome;
  }

  int _socket;
  EgressSource& _source;
  EgressSink& _sink;
  std::unique_ptr<unsigned char[]> _buffer;
  FrameDecoder _decoder;
  ByteQueue _outgoing;
  ByteQueue _incoming;
  uint32_t _unacknowledged = 0;
  bool _endQueued = false;
  bool _hostClosed = false;
  bool _sinkFinished = false;
  EgressOutcome _outcome;
};

}  // namespace

EgressOutcome runEgressSession(int socket, EgressSource& source, EgressSink& sink) {
  return Session(socket, source, sink).run();
}

}  // namespace movik::agent
