// The host ends of the device's streams: the only system calls the transport
// makes on them. Every host end is a non-blocking stream socket, watched
// through the device's epoll descriptor with the stream's id in its tag.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "platform/vsock/stream_backlog.h"
#include "platform/vsock/vsock_stream.h"

namespace movik {

// Epoll tags with this bit set carry a stream's id.
inline constexpr uint64_t kStreamTag = 1ULL << 63;

struct HostWrite {
  uint64_t bytes = 0;   // taken by the host end
  bool failed = false;  // it takes no more
};

enum class HostRead { data, wouldBlock, ended };

enum class ServiceConnect { connected, noRoomYet, failed };
struct HostReadResult {
  HostRead outcome = HostRead::wouldBlock;
  uint64_t bytes = 0;
};

class HostEnds {
 public:
  explicit HostEnds(int epollFd) : _epoll(epollFd) {}

  // Watches the stream's host end for the events given (none: for hang-ups
  // and errors alone).
  void watch(VsockStream& stream, uint32_t interest);
  void unwatch(VsockStream& stream);
  // Watches a draining stream's host end for room alone.
  void watchForRoom(VsockStream& stream);

  void shutWrite(VsockStream& stream);
  void shutRead(VsockStream& stream);

  // One write of the pieces, as much as the host end takes without blocking.
  static HostWrite write(VsockStream& stream, const std::vector<iovec>& pieces);
  // Writes the stream's backlog until the host end would block.
  static HostWrite writeBacklog(VsockStream& stream);
  // One read into the pieces without blocking.
  static HostReadResult read(VsockStream& stream, const std::vector<iovec>& into);
  // Makes the client's socket the stream's host end, never blocking.
  static void adopt(VsockStream& stream, UniqueFd client);
  // Connects the stream's host end, made on the first try, to the unix
  // socket at path without blocking; why when it failed.
  static ServiceConnect connectService(VsockStream& stream, const std::string& path, std::string& why);
  // Shuts both ways of the host end: its peer sees the end at once.
  void shutBoth(VsockStream& stream);
  // Gives the stream the device's end of a new socket pair (non-blocking);
  // the program's end, or none with why.
  static UniqueFd pair(VsockStream& stream, std::string& why);

 private:
  int _epoll;
};

}  // namespace movik
