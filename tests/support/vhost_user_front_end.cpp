/*
 * Speaks the front-end side of vhost-user over a socket: each step packs its fields into a
 * payload, and one request method frames it, attaches descriptors and, if wanted, checks the
 * reply. The constructor prepares the shared memory and eventfds, and start must succeed before
 * the queues are used. After that a queue can be stopped and set up again by itself. Failures come
 * back as false with a reason, and the first one ends the sequence.
 */
#include "support/vhost_user_front_end.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace movik::test {
namespace {

// Appends the value's bytes in host order with no padding, so the order of put calls is the wire
// layout.
template <typename T>
void put(std::vector<uint8_t>& bytes, T value) {
  size_t at = bytes.size();
  bytes.resize(at + sizeof value);
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The 5 seconds apply to each wait, not to the whole read, so a reply arriving in pieces may take
// longer. A closed channel counts as failure.
bool readExactly(int fd, uint8_t* into, size_t length) {
  size_t done = 0;
  while (done < length) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = recv(fd, into + done, length - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Nothing is reported from here: if the memfd or the mapping fails, _memory stays null and start
// refuses to run. The fresh memfd reads as zeros, so the ring indices begin at 0.
VhostUserFrontEnd::VhostUserFrontEnd(UniqueFd channel) : _channel(std::move(channel)) {
  _memfd.reset(memfd_create("guest-memory", MFD_CLOEXEC));
  if (_memfd && ftruncate(_memfd.get(), kMemoryBytes) == 0) {
    void* base = mmap(nullptr, kMemoryBytes, PROT_READ | PROT_WRITE, MAP_SHARED, _memfd.get(), 0);
    if (base != MAP_FAILED) _memory = static_cast<uint8_t*>(base);
  }
  for (int i = 0; i < 2; ++i) {
    // Nonblocking, so that the guest driver can read a call eventfd that was not signalled without
    // hanging on it.
    _kick[i].reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    _call[i].reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    _err[i].reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }
}

VhostUserFrontEnd::~VhostUserFrontEnd() {
  if (_memory) munmap(_memory, kMemoryBytes);
}

// Sends a 12-byte header of number, flags and payload size, then the payload, in a single sendmsg;
// a partial send counts as failure. Without a reply pointer it returns once the bytes are sent,
// which does not show that the other side has handled them.
bool VhostUserFrontEnd::request(uint32_t number, const std::vector<uint8_t>& payload, const std::vector<int>& fds,
                                std::vector<uint8_t>* reply, std::string& why) {
  std::vector<uint8_t> bytes;
  put(bytes, number);
  put(bytes, uint32_t{1});
  put(bytes, static_cast<uint32_t>(payload.size()));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  iovec piece{bytes.data(), bytes.size()};
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  // Holds at most eight descriptors; a longer fds would overflow it.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
  if (!fds.empty()) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  if (sendmsg(_channel.get(), &message, MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    why = "request " + std::to_string(number) + " not sent";
    return false;
  }
  if (!reply) return true;
  uint8_t header[12];
  if (!readExactly(_channel.get(), header, sizeof header)) {
    why = "no reply to request " + std::to_string(number);
    return false;
  }
  uint32_t answered, flags, size;
  std::memcpy(&answered, header, 4);
  std::memcpy(&flags, header + 4, 4);
  std::memcpy(&size, header + 8, 4);
  // The size limit is checked before the buffer is sized from a number the peer supplied.
  if (answered != number || flags != 0x5 || size > 4096) {
    why = "a bad reply header to request " + std::to_string(number);
    return false;
  }
  reply->assign(size, 0);
  if (size && !readExactly(_channel.get(), reply->data(), size)) {
    why = "a short reply to request " + std::to_string(number);
    return false;
  }
  return true;
}

// The payload is three words (0, size, 0) and then size zero bytes, so a size of 8 sends 20 bytes.
bool VhostUserFrontEnd::getConfig(uint32_t size, std::vector<uint8_t>& reply, std::string& why) {
  std::vector<uint8_t> payload;
  put(payload, uint32_t{0});
  put(payload, size);
  put(payload, uint32_t{0});
  payload.resize(12 + size);
  return request(24, payload, {}, &reply, why);
}

// Disables the queue before asking for its base. The 8-byte reply holds the index and then the
// base, and only the second word is kept.
bool VhostUserFrontEnd::stopQueue(uint32_t index, uint32_t& base, std::string& why) {
  std::vector<uint8_t> payload, reply;
  put(payload, index);
  put(payload, uint32_t{0});
  if (!request(18, payload, {}, nullptr, why)) return false;
  if (!request(11, payload, {}, &reply, why)) return false;
  if (reply.size() != 8) {
    why = "a vring base reply of " + std::to_string(reply.size()) + " bytes";
    return false;
  }
  std::memcpy(&base, reply.data() + 4, 4);
  return true;
}

// Repeats the per-queue steps of start but not the features, memory table, call or error
// descriptors, which stay as start left them. The index must be 0 or 1, since it picks from _kick.
bool VhostUserFrontEnd::setUpQueue(uint32_t index, uint32_t size, uint16_t base, std::string& why) {
  // Ring places are sent as addresses in this process, not guest-physical ones; they match the
  // address given for each region in the memory table.
  uint64_t here = reinterpret_cast<uint64_t>(_memory);
  std::vector<uint8_t> p, reply;
  put(p, index);
  put(p, size);
  if (!request(8, p, {}, nullptr, why)) return false;
  p.clear();
  put(p, index);
  put(p, uint32_t{base});
  if (!request(10, p, {}, nullptr, why)) return false;
  p.clear();
  put(p, index);
  put(p, uint32_t{0});
  put(p, here + descriptorTable(static_cast<int>(index)));
  put(p, here + usedRing(static_cast<int>(index)));
  put(p, here + availableRing(static_cast<int>(index)));
  put(p, uint64_t{0});
  if (!request(9, p, {}, nullptr, why)) return false;
  p.clear();
  put(p, uint64_t{index});
  if (!request(12, p, {_kick[index].get()}, nullptr, why)) return false;
  p.clear();
  put(p, index);
  put(p, uint32_t{1});
  if (!request(18, p, {}, nullptr, why)) return false;
  return request(1, {}, {}, &reply, why);
}

bool VhostUserFrontEnd::start(std::string& why, bool eventIndex) {
  if (!_memory) {
    why = "no guest memory";
    return false;
  }
  std::vector<uint8_t> reply;
  if (!request(1, {}, {}, &reply, why)) return false;
  if (reply.size() != 8) return why = "features reply size", false;
  std::memcpy(&_features, reply.data(), 8);
  if (!request(15, {}, {}, &reply, why)) return false;
  uint64_t protocol = 0;
  std::memcpy(&protocol, reply.data(), 8);
  std::vector<uint8_t> p;
  // Takes at most bit 9, and only if it was offered: the value sent is 512 or 0.
  put(p, protocol & (1ULL << 9));
  if (!request(16, p, {}, nullptr, why)) return false;
  if (!request(3, {}, {}, nullptr, why)) return false;
  for (uint32_t q = 0; q < 2; ++q) {
    p.clear();
    put(p, uint64_t{q});
    if (!request(13, p, {_call[q].get()}, nullptr, why)) return false;
    if (!request(14, p, {_err[q].get()}, nullptr, why)) return false;
  }
  if (!getConfig(8, reply, why)) return false;
  p.clear();
  // The mask is what this driver would accept; the AND with _features drops whatever was not
  // offered. features() still returns the full offer.
  uint64_t taken = (1ULL << 32) | (1ULL << 30) | (eventIndex ? 1ULL << 29 : 0);
  _eventIndex = (_features & taken & (1ULL << 29)) != 0;
  put(p, _features & taken);
  if (!request(2, p, {}, nullptr, why)) return false;
  // The memory table: two regions of one memfd, as QEMU gives them.
  p.clear();
  // Each region is guest address, size, address here and offset in the memfd. The second has 8 MiB
  // as guest address and offset, so a guest address is also its offset from _memory. The memfd is
  // passed twice, once per region.
  put(p, uint32_t{2});
  put(p, uint32_t{0});
  uint64_t here = reinterpret_cast<uint64_t>(_memory);
  put(p, uint64_t{0});
  put(p, kRegionSplit);
  put(p, here);
  put(p, uint64_t{0});
  put(p, kRegionSplit);
  put(p, kMemoryBytes - kRegionSplit);
  put(p, here + kRegionSplit);
  put(p, kRegionSplit);
  if (!request(5, p, {_memfd.get(), _memfd.get()}, nullptr, why)) return false;
  // Queue 0 has its descriptor table at 0x1000, available ring at 0x2000 and used ring at 0x3000;
  // queue 1 has the same 0x10000 higher.
  for (uint32_t q = 0; q < 2; ++q) {
    p.clear();
    put(p, q);
    put(p, uint32_t{kQueueSize});
    if (!request(8, p, {}, nullptr, why)) return false;
    p.clear();
    put(p, q);
    put(p, uint32_t{0});
    if (!request(10, p, {}, nullptr, why)) return false;
    p.clear();
    put(p, q);
    put(p, uint32_t{0});
    put(p, here + descriptorTable(q));
    put(p, here + usedRing(q));
    put(p, here + availableRing(q));
    put(p, uint64_t{0});
    if (!request(9, p, {}, nullptr, why)) return false;
    p.clear();
    put(p, uint64_t{q});
    if (!request(12, p, {_kick[q].get()}, nullptr, why)) return false;
  }
  // Queues are enabled only after both have their size, base, place and kick descriptor.
  for (uint32_t q = 0; q < 2; ++q) {
    p.clear();
    put(p, q);
    put(p, uint32_t{1});
    if (!request(18, p, {}, nullptr, why)) return false;
  }
  // A round trip: every request before it has been taken.
  return request(1, {}, {}, &reply, why);
}

}  // namespace movik::test
