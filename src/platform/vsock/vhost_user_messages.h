// The vhost-user protocol's messages as they cross the socket between the
// emulator (front-end) and this device (back-end): a 12-byte header of
// request, flags and payload size in the host's byte order, then the
// payload, with descriptors riding along as SCM_RIGHTS.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/unique_fd.h"

namespace movik {

enum VhostUserRequest : uint32_t {
  kGetFeatures = 1,
  kSetFeatures = 2,
  kSetOwner = 3,
  kResetOwner = 4,
  kSetMemTable = 5,
  kSetLogBase = 6,
  kSetLogFd = 7,
  kSetVringNum = 8,
  kSetVringAddr = 9,
  kSetVringBase = 10,
  kGetVringBase = 11,
  kSetVringKick = 12,
  kSetVringCall = 13,
  kSetVringErr = 14,
  kGetProtocolFeatures = 15,
  kSetProtocolFeatures = 16,
  kGetQueueNum = 17,
  kSetVringEnable = 18,
  kGetConfig = 24,
  kSetConfig = 25,
};

inline constexpr uint32_t kMessageVersion = 0x1;
inline constexpr uint32_t kMessageVersionMask = 0x3;
inline constexpr uint32_t kMessageReply = 0x4;
inline constexpr uint32_t kMessageNeedReply = 0x8;
inline constexpr uint32_t kMessageHeaderBytes = 12;
// Larger than any message this device takes.
inline constexpr uint32_t kMaxMessagePayload = 4096;
inline constexpr size_t kMaxMessageFds = 8;

// Feature bits.
inline constexpr uint64_t kFeatureEventIndex = 1ULL << 29;
inline constexpr uint64_t kFeatureProtocolFeatures = 1ULL << 30;
inline constexpr uint64_t kFeatureVersion1 = 1ULL << 32;
inline constexpr uint64_t kProtocolFeatureConfig = 1ULL << 9;

// In the payload of the kick, call and error messages: the queue index, and
// the flag that says no descriptor came.
inline constexpr uint64_t kVringIndexMask = 0xff;
inline constexpr uint64_t kVringNoFd = 1ULL << 8;

struct VhostUserMessage {
  uint32_t request = 0;
  uint32_t flags = 0;
  std::vector<uint8_t> payload;
  std::vector<UniqueFd> fds;
};

// Reads messages from a non-blocking socket piece by piece.
class VhostUserReader {
 public:
  enum class Result { message, wait, closed, broken };
  // Takes what the socket has toward the next message: message when one is
  // whole (in out), wait when more must come, closed at the end, broken when
  // the bytes are no message of this protocol.
  Result read(int fd, VhostUserMessage& out);

 private:
  bool receive(int fd, uint8_t* into, size_t length, size_t& got, bool& closed);
  uint8_t _header[kMessageHeaderBytes];
  size_t _headerFill = 0;
  VhostUserMessage _partial;
  size_t _payloadFill = 0;
};

// The reply to a request: the same request number, the reply flag, and the
// payload.
std::vector<uint8_t> replyBytes(uint32_t request, const std::vector<uint8_t>& payload);

}  // namespace movik
