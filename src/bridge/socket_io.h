// The socket operations every bridge and port uses on its descriptors.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace movik {

// Close-on-exec. Linux has no per-socket "no SIGPIPE" option: writeAll sends
// with MSG_NOSIGNAL instead, so a vanished peer shows as a write error.
void prepareSocket(int fd);

// Clears O_NONBLOCK: the bridge threads block in their reads and writes.
void setBlocking(int fd);

// Writes all length bytes, retrying after EINTR; false on any failure or on
// a write that moves nothing. A length of 0 writes nothing and succeeds.
bool writeAll(int fd, const void* data, uint64_t length);

// writeAll of each part in turn, gathered into as few writes as the socket
// takes; the parts are changed as they go out.
bool writeAllParts(int fd, iovec* parts, size_t count);

// writeAll of first and then second, gathered into as few writes as the
// socket takes: a frame's header and payload leave in one system call.
bool writeAllTwo(int fd, const void* first, uint64_t firstLength, const void* second,
                 uint64_t secondLength);

// Reads what is there, up to length, waiting for it in poll: a read that
// blocks on a socket is also woken whenever the peer takes bytes this end
// wrote (readers and writers share one wait queue), which for a stream that
// moves both ways costs a wasted thread wake-up a message; poll is woken
// only for what it waits for. The count read, 0 at the end, -1 on failure.
ssize_t readWhenReady(int fd, void* data, size_t length);

}  // namespace movik
