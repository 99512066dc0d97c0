#include "bridge/bridge.h"

#include <sys/socket.h>

#include <new>

#include "bridge/memory_return.h"
#include "bridge/socket_io.h"
#include "bridge/splice_pipe.h"
#include "platform/detached_thread.h"

namespace movik {

namespace {

// The framed guest reader keeps a 64 KiB buffer on its stack; the rest of any
// body (a diagnostic line, the owner's end callback) needs far less than the
// margin. Sanitizers enlarge frames and keep their own state on the stack.
constexpr size_t kStackMargin = 64 * 1024;

enum class Role { hostToGuest, guestReader, hostWriter };

struct ThreadStart {
  std::shared_ptr<Bridge> bridge;
  Role role;
  int host;
  int guest;
};

void runRole(ThreadStart& start) {
  Bridge& bridge = *start.bridge;
  switch (start.role) {
    case Role::hostToGuest:
      bridge.sendToGuest();
      break;
    case Role::guestReader:
      bridge.readGuestFrames();
      break;
    case Role::hostWriter:
      bridge.writeHostFromRing();
      break;
  }
}

}  // namespace

size_t bridgeThreadStackSize(bool holdsBuffer) {
  return threadStackSize((holdsBuffer ? kBridgeReadSize : 0) + kStackMargin);
}

Bridge::Bridge(std::shared_ptr<Connection> connection) : _connection(std::move(connection)), _host(-1) {
  _guest = _connection->fileDescriptor();
  prepareSocket(_guest);
  setBlocking(_guest);
}

std::shared_ptr<Bridge> Bridge::initWithConnection(std::shared_ptr<Connection> connection) {
  std::shared_ptr<Bridge> bridge(new (std::nothrow) Bridge(std::move(connection)));
  if (bridge == nullptr) return nullptr;
  // Not cleared: every byte is written before it is read.
  if (!bridge->_ring.allocate(kRingSize)) return nullptr;
  bridgeOpened();
  return bridge;
}

Bridge::~Bridge() = default;

void Bridge::setOnEnd(EndCallback onEnd) { _onEnd = std::move(onEnd); }

void Bridge::startWithHostSocket(int hostSocket) {
  bool aborted;
  bool closed;
  {
    std::lock_guard<std::mutex> held(_lock);
    closed = _closed;
    if (!closed) _host = hostSocket;
    aborted = _aborted;
    if (!aborted && !closed) _running = 3;
  }
  if (closed) {
    // Closed before it ever started: the socket is ours and nobody else's.
    ::close(hostSocket);
    return;
  }
  if (aborted) {
    closeBoth();
    return;
  }
  startThreads();
}

void Bridge::startThreads() {
  std::shared_ptr<Bridge> self = shared_from_this();
  const Role roles[3] = {Role::hostToGuest, Role::guestReader, Role::hostWriter};
  int started = 0;
  for (Role role : roles) {
    ThreadStart start{self, role, _host, _guest};
    auto body = [start = std::move(start)]() mutable {
      runRole(start);
      // The thread's own reference goes before the count: the last thread
      // closes the bridge, and nothing of it may outlive that here.
      std::shared_ptr<Bridge> bridge = std::move(start.bridge);
      bridge->threadEnded();
    };
    bool holdsBuffer = role == Role::guestReader;
    if (!startDetachedThread(std::move(body), bridgeThreadStackSize(holdsBuffer))) break;
    ++started;
  }
  if (started == 3) return;
  // The threads that did start end through the abort; the ones that did not
  // are counted off here, so that the last of all still closes the bridge.
  abort();
  for (int missing = started; missing < 3; ++missing) threadEnded();
}

void Bridge::threadEnded() {
  bool last;
  {
    std::lock_guard<std::mutex> held(_lock);
    --_running;
    last = _running == 0;
  }
  if (last) closeBoth();
}

void Bridge::abort() {
  bool notStarted;
  {
    std::lock_guard<std::mutex> held(_lock);
    _aborted = true;
    notStarted = !_closed && _host < 0 && _running == 0;
    if (!_closed) {
      if (_host >= 0) shutdown(_host, SHUT_RDWR);
      shutdown(_guest, SHUT_RDWR);
    }
    _queueChanged.notify_all();
    _windowChanged.notify_all();
  }
  // Nothing else will end a bridge still waiting for its host socket: the
  // connect that brings it may take its full time, and the guest connection
  // and the ring are not held for it. The socket is closed when it comes.
  if (notStarted) closeBoth();
}

void Bridge::closeBoth() {
  bool wasClosed;
  {
    std::lock_guard<std::mutex> held(_lock);
    wasClosed = _closed;
    _closed = true;
    if (!wasClosed) {
      if (_host >= 0) ::close(_host);
      _connection->close();
      _ring.reset();
    }
  }
  if (wasClosed) return;
  bridgeClosed();
  if (_onEnd) _onEnd(shared_from_this());
}

bool Bridge::isAborted() {
  std::lock_guard<std::mutex> held(_lock);
  return _aborted;
}

bool Bridge::writeGuestFrameFromPipe(uint32_t length, SplicePipe& pipe) {
  uint8_t bytes[4];
  egressFramePutHeader(bytes, length);
  std::lock_guard<std::mutex> held(_guestWriteLock);
  return writeAll(_guest, bytes, sizeof bytes) && pipe.drainTo(_guest, length);
}

bool Bridge::writeGuestFrame(uint32_t header, const void* payload, uint64_t length) {
  uint8_t bytes[4];
  egressFramePutHeader(bytes, header);
  std::lock_guard<std::mutex> held(_guestWriteLock);
  if (length == 0) return writeAll(_guest, bytes, sizeof bytes);
  return writeAllTwo(_guest, bytes, sizeof bytes, payload, length);
}

}  // namespace movik
