/*
 * Plays the guest's side of the socket device, with the script deciding which guest ports answer.
 * A host connection is either one end of a socket pair, whose other end goes to the test, or a
 * client handed to the stream loop. That loop is started by the first stream that needs it and
 * also carries connections the guest makes to the host's listeners. Results of the host's requests
 * are posted to the queue, not called in place.
 */
#include "platform/fake/fake_socket_device.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "platform/stream_connection.h"

namespace movik::fake {

namespace {

// Leaves both ends untouched on failure. Close-on-exec keeps them out of child programs, where a
// stray copy would hold the stream open.
bool makePair(UniqueFd& hostEnd, UniqueFd& guestEnd) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  hostEnd.reset(ends[0]);
  guestEnd.reset(ends[1]);
  return true;
}

// A script without a "guestPorts" array serves no port.
bool guestServes(uint32_t port) {
  Json ports = FakeControl::instance().script("guestPorts");
  return ports.is_array() && std::find(ports.begin(), ports.end(), Json(port)) != ports.end();
}

}  // namespace

FakeSocketDevice::FakeSocketDevice(WorkQueue& queue, Tell tell) : _queue(queue), _tell(std::move(tell)) {}

bool FakeSocketDevice::startLoop(std::string& why) {
  if (_loop) return true;
  // The loop gets a weak reference, so a lookup made after the listeners are gone finds none
  // instead of reading freed memory.
  auto listenerFor = [listeners = std::weak_ptr<Listeners>(_listeners)](uint32_t port) {
    std::shared_ptr<Listeners> alive = listeners.lock();
    if (!alive) return std::shared_ptr<SocketListener>();
    auto found = alive->find(port);
    return found == alive->end() ? nullptr : found->second;
  };
  auto loop = std::make_unique<FakeStreamLoop>(_queue, std::move(listenerFor), _tell);
  if (!loop->start(why)) return false;
  // Kept only once started, so after a failure the next caller tries again.
  _loop = std::move(loop);
  return true;
}

void FakeSocketDevice::connectToPort(uint32_t port, ConnectCompletion completion) {
  UniqueFd hostEnd, guestEnd;
  if (!guestServes(port) || !makePair(hostEnd, guestEnd)) {
    // "connectError" only replaces the default error; it does not make a served port fail.
    PlatformError error = scriptedError("connectError", Json()).value_or(
        PlatformError{"no service listens on port " + std::to_string(port) + " of the guest", kPlatformErrorDomain, 1});
    _tell(Json{{"event", "guestConnection"}, {"port", port}, {"served", false}}, UniqueFd());
    _queue.post([completion, error] { completion(nullptr, error); });
    return;
  }
  // The test gets its end before the completion is posted, so the guest side is already handed
  // over when the host starts to use the stream.
  _tell(Json{{"event", "guestConnection"}, {"port", port}, {"served", true}}, std::move(guestEnd));
  auto connection = std::make_shared<StreamConnection>(std::move(hostEnd));
  _queue.post([completion, connection] { completion(connection, std::nullopt); });
}

void FakeSocketDevice::serveClient(uint32_t port, UniqueFd client, ServeCompletion completion,
                                   std::function<void()> onEnd) {
  bool served = guestServes(port);
  std::string why;
  // The loop is not started for a port nobody serves, and why is filled only when starting it
  // failed.
  if (!served || !startLoop(why)) {
    PlatformError error = scriptedError("connectError", Json()).value_or(PlatformError{
        served ? why : "no service listens on port " + std::to_string(port) + " of the guest", kPlatformErrorDomain, 1});
    _tell(Json{{"event", "guestConnection"}, {"port", port}, {"served", false}}, UniqueFd());
    // Closed before the completion is posted, so the client's connection is already dropped when
    // the caller learns of the error.
    client.reset();
    _queue.post([completion, error] { completion(error); });
    return;
  }
  _loop->serve(port, std::move(client), std::move(completion), std::move(onEnd));
}

void FakeSocketDevice::setSocketListener(std::shared_ptr<SocketListener> listener, uint32_t port) {
  (*_listeners)[port] = std::move(listener);
  _tell(Json{{"event", "listener"}, {"port", port}, {"set", true}}, UniqueFd());
}

void FakeSocketDevice::removeSocketListener(uint32_t port) {
  // Removing a port without a listener changes nothing, but the test is still told.
  _listeners->erase(port);
  _tell(Json{{"event", "listener"}, {"port", port}, {"set", false}}, UniqueFd());
}

void FakeSocketDevice::cutOffStream(uint64_t stream) {
  // With no loop, no stream was ever kept.
  if (_loop) _loop->cutOff(stream);
}

void FakeSocketDevice::guestConnects(uint32_t port) {
  auto found = _listeners->find(port);
  std::shared_ptr<SocketListener> listener = found == _listeners->end() ? nullptr : found->second;
  std::string why;
  // A listener that is registered but not served is reported like a missing one; "listener" is
  // true with a reason only when the loop could not start.
  if (!listener || !listener->isServed()) {
    _tell(Json{{"event", "connection"}, {"port", port}, {"listener", false}, {"accepted", false}}, UniqueFd());
  } else if (startLoop(why)) {
    _loop->connectFromGuest(port);
  } else {
    _tell(Json{{"event", "connection"}, {"port", port}, {"listener", true}, {"accepted", false}, {"why", why}},
          UniqueFd());
  }
}

}  // namespace movik::fake
