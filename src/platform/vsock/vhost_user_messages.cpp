/*
 * Puts vhost-user messages together from a stream socket that may deliver them in fragments, and
 * lays out replies. The reader keeps the header, payload and descriptors gathered so far between
 * calls, and asks receive() for no more than the current part still lacks, so it never takes bytes
 * of the following message.
 */
#include "platform/vsock/vhost_user_messages.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace movik {

bool VhostUserReader::receive(int fd, uint8_t* into, size_t length, size_t& got, bool& closed) {
  iovec piece{into, length};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxMessageFds)];
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  got = 0;
  closed = false;
  // Errors and the end of the stream return true as well: closed marks them, while got at 0
  // without closed means nothing has come yet. False is kept for control data that was cut off.
  if (n < 0) {
    closed = errno != EAGAIN && errno != EWOULDBLOCK;
    return true;
  }
  if (n == 0) {
    closed = true;
    return true;
  }
  got = static_cast<size_t>(n);
  bool fine = (message.msg_flags & MSG_CTRUNC) == 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The length includes the control header, so three descriptors leave 12 bytes behind it, and
    // 12 / 4 = 3.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int received;
      std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
      // Each descriptor gets its owner at once, even when the message already holds its eight or
      // is about to be refused.
      UniqueFd owned(received);
      // Descriptors belong to the message whose first bytes they came with.
      if (_partial.fds.size() < kMaxMessageFds) _partial.fds.push_back(std::move(owned));
    }
  }
  return fine;
}

VhostUserReader::Result VhostUserReader::read(int fd, VhostUserMessage& out) {
  for (;;) {
    size_t got = 0;
    bool closed = false;
    if (_headerFill < kMessageHeaderBytes) {
      if (!receive(fd, _header + _headerFill, kMessageHeaderBytes - _headerFill, got, closed)) return Result::broken;
      if (closed) return Result::closed;
      if (got == 0) return Result::wait;
      _headerFill += got;
      if (_headerFill < kMessageHeaderBytes) continue;
      uint32_t size;
      std::memcpy(&_partial.request, _header, 4);
      std::memcpy(&_partial.flags, _header + 4, 4);
      std::memcpy(&size, _header + 8, 4);
      // Checked before the payload is allocated, so a bad size costs no memory. Flags of 0x9 pass,
      // since 0x9 & 0x3 is version 1.
      if ((_partial.flags & kMessageVersionMask) != kMessageVersion || size > kMaxMessagePayload) return Result::broken;
      _partial.payload.assign(size, 0);
      _payloadFill = 0;
    }
    // A request without a payload skips this and is whole as soon as its header is.
    if (_payloadFill < _partial.payload.size()) {
      if (!receive(fd, _partial.payload.data() + _payloadFill, _partial.payload.size() - _payloadFill, got, closed)) {
        return Result::broken;
      }
      if (closed) return Result::closed;
      if (got == 0) return Result::wait;
      _payloadFill += got;
      if (_payloadFill < _partial.payload.size()) continue;
    }
    out = std::move(_partial);
    // Starts the next message from a clean state, since a moved-from one promises no particular
    // content.
    _partial = VhostUserMessage();
    _headerFill = 0;
    _payloadFill = 0;
    return Result::message;
  }
}

std::vector<uint8_t> replyBytes(uint32_t request, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> bytes(kMessageHeaderBytes + payload.size());
  uint32_t flags = kMessageVersion | kMessageReply;
  uint32_t size = static_cast<uint32_t>(payload.size());
  std::memcpy(bytes.data(), &request, 4);
  std::memcpy(bytes.data() + 4, &flags, 4);
  std::memcpy(bytes.data() + 8, &size, 4);
  if (!payload.empty()) std::memcpy(bytes.data() + kMessageHeaderBytes, payload.data(), payload.size());
  return bytes;
}

}  // namespace movik
