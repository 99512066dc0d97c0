/*
 * Turns the socket and epoll calls on a stream's host end into byte counts and outcomes, so that
 * callers need not look at errno. Sends and receives pass MSG_DONTWAIT and are repeated when a
 * signal interrupts them; a full or empty socket is thus an ordinary result, not a failure. The
 * epoll half records in the stream what the kernel was last told, and tags the registration with
 * kStreamTag and the stream's id, by which the event loop finds the stream again.
 */
#include "platform/vsock/stream_host_end.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

#include "base/reporting.h"
#include "base/socket_address.h"

namespace movik {
namespace {

// Zero bytes with failed unset means the socket is full and a later try may succeed. MSG_NOSIGNAL
// makes a peer that has gone show up as EPIPE, hence failed, instead of a SIGPIPE that would end
// the process.
HostWrite sendPieces(int fd, const iovec* pieces, size_t count) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(pieces);
  message.msg_iovlen = count;
  ssize_t n;
  do {
    n = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, errno != EAGAIN && errno != EWOULDBLOCK};
  return {static_cast<uint64_t>(n), false};
}

}  // namespace

void HostEnds::watch(VsockStream& stream, uint32_t interest) {
  if (stream.watched && stream.interest == interest) return;
  epoll_event event{};
  event.events = interest;
  event.data.u64 = kStreamTag | stream.id;
  // The fields change only when the kernel agreed, so after a failed call the next watch tries
  // again instead of returning early.
  if (epoll_ctl(_epoll, stream.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, stream.fd.get(), &event) == 0) {
    stream.watched = true;
    stream.interest = interest;
  }
}

void HostEnds::unwatch(VsockStream& stream) {
  if (stream.watched) epoll_ctl(_epoll, EPOLL_CTL_DEL, stream.fd.get(), nullptr);
  stream.watched = false;
}

// Removing first means the add is right whether or not the stream was watched before.
void HostEnds::watchForRoom(VsockStream& stream) {
  unwatch(stream);
  epoll_event event{};
  event.events = EPOLLOUT;
  event.data.u64 = kStreamTag | stream.id;
  stream.watched = epoll_ctl(_epoll, EPOLL_CTL_ADD, stream.fd.get(), &event) == 0;
  stream.interest = EPOLLOUT;
}

void HostEnds::shutWrite(VsockStream& stream) { shutdown(stream.fd.get(), SHUT_WR); }

void HostEnds::shutBoth(VsockStream& stream) { shutdown(stream.fd.get(), SHUT_RDWR); }

ServiceConnect HostEnds::connectService(VsockStream& stream, const std::string& path, std::string& why) {
  sockaddr_un address{};
  if (!fillAddress(address, path)) {
    errno = ENAMETOOLONG;
    why = errnoText();
    return ServiceConnect::failed;
  }
  // After noRoomYet the stream keeps its socket, and the next try connects that same one.
  if (!stream.fd) {
    stream.fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!stream.fd) {
      why = errnoText();
      return ServiceConnect::failed;
    }
  }
  int result;
  do {
    result = connect(stream.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return ServiceConnect::connected;
  // A unix connect is never under way: the service's backlog is full, and a
  // later try may find room.
  if (errno == EAGAIN) return ServiceConnect::noRoomYet;
  why = errnoText();
  return ServiceConnect::failed;
}

void HostEnds::shutRead(VsockStream& stream) { shutdown(stream.fd.get(), SHUT_RD); }

HostWrite HostEnds::write(VsockStream& stream, const std::vector<iovec>& pieces) {
  return sendPieces(stream.fd.get(), pieces.data(), pieces.size());
}

HostWrite HostEnds::writeBacklog(VsockStream& stream) {
  HostWrite total;
  while (!stream.backlog.empty()) {
    iovec pieces[2];
    size_t count = stream.backlog.pieces(pieces);
    HostWrite once = sendPieces(stream.fd.get(), pieces, count);
    // Bytes taken before the failure still count: 4096 taken and then an error gives {4096, true},
    // with those bytes already off the backlog.
    if (once.failed) return {total.bytes, true};
    if (once.bytes == 0) break;
    stream.backlog.consume(static_cast<uint32_t>(once.bytes));
    total.bytes += once.bytes;
  }
  return total;
}

// The pieces need room for at least one byte, since a receive of length zero can also return 0 and
// would pass for the end.
HostReadResult HostEnds::read(VsockStream& stream, const std::vector<iovec>& into) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(into.data());
  message.msg_iovlen = into.size();
  ssize_t n;
  do {
    n = recvmsg(stream.fd.get(), &message, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return {HostRead::data, static_cast<uint64_t>(n)};
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {HostRead::wouldBlock, 0};
  // The end of what the host end sends (or a failure, which ends it too).
  return {HostRead::ended, 0};
}

void HostEnds::adopt(VsockStream& stream, UniqueFd client) {
  fcntl(client.get(), F_SETFL, fcntl(client.get(), F_GETFL) | O_NONBLOCK);
  stream.fd = std::move(client);
}

UniqueFd HostEnds::pair(VsockStream& stream, std::string& why) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    why = "cannot make a socket pair: " + errnoText();
    return UniqueFd();
  }
  stream.fd.reset(ends[0]);
  // The device's end never blocks; the program's end is an ordinary socket.
  fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  return UniqueFd(ends[1]);
}

}  // namespace movik
