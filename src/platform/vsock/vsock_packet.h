// The virtio socket packet header: 44 little-endian bytes before every
// packet's payload, and the gather and scatter of bytes across the pieces of
// a descriptor chain.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <vector>

namespace movik {

inline constexpr uint64_t kHostCid = 2;
inline constexpr uint64_t kGuestCid = 3;
inline constexpr uint32_t kPacketHeaderBytes = 44;
// The most payload one packet may carry either way.
inline constexpr uint32_t kMaxPacketPayload = 65536;

inline constexpr uint16_t kSocketTypeStream = 1;

enum VsockOp : uint16_t {
  kOpInvalid = 0,
  kOpRequest = 1,
  kOpResponse = 2,
  kOpReset = 3,
  kOpShutdown = 4,
  kOpData = 5,
  kOpCreditUpdate = 6,
  kOpCreditRequest = 7,
};

// Shutdown flags: the sender will receive no more, will send no more.
inline constexpr uint32_t kShutdownReceive = 1;
inline constexpr uint32_t kShutdownSend = 2;

struct PacketHeader {
  uint64_t sourceCid = 0;
  uint64_t destinationCid = 0;
  uint32_t sourcePort = 0;
  uint32_t destinationPort = 0;
  uint32_t length = 0;
  uint16_t type = 0;
  uint16_t op = 0;
  uint32_t flags = 0;
  uint32_t bufferSize = 0;    // the sender's receive buffer for this stream
  uint32_t forwarded = 0;     // bytes of this stream the sender has consumed
};

void encodeHeader(const PacketHeader& header, uint8_t out[kPacketHeaderBytes]);
PacketHeader decodeHeader(const uint8_t in[kPacketHeaderBytes]);

// Copies up to length bytes starting skip bytes into the pieces; the count
// copied.
uint64_t gatherFrom(const std::vector<iovec>& pieces, uint64_t skip, uint8_t* out, uint64_t length);
uint64_t scatterInto(const std::vector<iovec>& pieces, uint64_t skip, const uint8_t* in, uint64_t length);

// The pieces of [skip, skip + length) of the pieces, appended to out.
void slicePieces(const std::vector<iovec>& pieces, uint64_t skip, uint64_t length, std::vector<iovec>& out);

}  // namespace movik
