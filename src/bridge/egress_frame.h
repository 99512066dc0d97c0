// The egress frame format (version 2) spoken on every guest connection of an
// egress port: 4-byte big-endian headers; 0 ends the sender's data, 1 to
// 65,536 is a data frame of that many payload bytes, bit 31 set acknowledges
// 1 to 1,048,576 bytes of the other direction.
#pragma once

#include <cstdint>

namespace movik {

inline constexpr uint32_t kEgressMaxPayload = 0x10000;
inline constexpr uint32_t kEgressWindow = 0x100000;
inline constexpr uint32_t kEgressAckBit = 0x80000000u;

// Result codes of egressFrameNext.
inline constexpr int egressNeedMore = 0;
inline constexpr int egressData = 1;
inline constexpr int egressAck = 2;
inline constexpr int egressEnd = 3;
inline constexpr int egressBroken = 4;

// One per guest connection, all zero at the start of the stream.
struct EgressFrameDecoder {
  uint8_t header[4] = {0, 0, 0, 0};
  uint32_t headerFill = 0;
  uint32_t payloadLeft = 0;
  uint32_t ended = 0;
};

// Stores value at buffer, most significant byte first.
void egressFramePutHeader(uint8_t* buffer, uint32_t value);

// The header of an acknowledgement of count bytes (1 to 1,048,576).
uint32_t egressAckHeader(uint32_t count);

// Decodes at most one item from the input at cursor, consuming what it used.
// Payload pieces point into the input and never span two frames. Call again
// on the same input until egressNeedMore; stop decoding after egressBroken.
int egressFrameNext(EgressFrameDecoder& decoder, const uint8_t*& cursor, uint64_t& available,
                    const uint8_t*& payload, uint64_t& payloadLength, uint32_t& ackCount);

// True between a frame's first header byte and its last payload byte.
bool egressFrameInside(const EgressFrameDecoder& decoder);

}  // namespace movik
