#include "bridge/egress_frame.h"

#include <algorithm>

namespace movik {

void egressFramePutHeader(uint8_t* buffer, uint32_t value) {
  buffer[0] = static_cast<uint8_t>(value >> 24);
  buffer[1] = static_cast<uint8_t>(value >> 16);
  buffer[2] = static_cast<uint8_t>(value >> 8);
  buffer[3] = static_cast<uint8_t>(value);
}

uint32_t egressAckHeader(uint32_t count) { return count | kEgressAckBit; }

int egressFrameNext(EgressFrameDecoder& decoder, const uint8_t*& cursor, uint64_t& available,
                    const uint8_t*& payload, uint64_t& payloadLength, uint32_t& ackCount) {
  while (available > 0) {
    if (decoder.payloadLeft > 0) {
      uint64_t piece = std::min<uint64_t>(available, decoder.payloadLeft);
      payload = cursor;
      payloadLength = piece;
      cursor += piece;
      available -= piece;
      decoder.payloadLeft -= static_cast<uint32_t>(piece);
      return egressData;
    }
    decoder.header[decoder.headerFill++] = *cursor;
    cursor += 1;
    available -= 1;
    if (decoder.headerFill < 4) continue;
    decoder.headerFill = 0;
    uint32_t h = (uint32_t{decoder.header[0]} << 24) | (uint32_t{decoder.header[1]} << 16) |
                 (uint32_t{decoder.header[2]} << 8) | uint32_t{decoder.header[3]};
    if (h & kEgressAckBit) {
      uint32_t n = h & ~kEgressAckBit;
      if (n == 0 || n > kEgressWindow) return egressBroken;
      ackCount = n;
      return egressAck;
    }
    if (decoder.ended) return egressBroken;
    if (h == 0) {
      decoder.ended = 1;
      return egressEnd;
    }
    if (h > kEgressMaxPayload) return egressBroken;
    decoder.payloadLeft = h;
  }
  return egressNeedMore;
}

bool egressFrameInside(const EgressFrameDecoder& decoder) {
  return decoder.headerFill > 0 || decoder.payloadLeft > 0;
}

}  // namespace movik
