#include "egress_frames.h"

#include <algorithm>

namespace movik::agent {

void putFrameHeader(unsigned char* out, uint32_t value) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

FrameDecoder::Item FrameDecoder::next(const unsigned char*& cursor, size_t& available) {
  Item item;
  while (available > 0) {
    if (_payloadLeft > 0) {
      size_t piece = std::min<size_t>(available, _payloadLeft);
      item.event = FrameEvent::data;
      item.payload = cursor;
      item.payloadLength = piece;
      cursor += piece;
      available -= piece;
      _payloadLeft -= static_cast<uint32_t>(piece);
      return item;
    }
    _header[_headerFill++] = *cursor++;
    --available;
    if (_headerFill < kEgressHeaderSize) continue;
    _headerFill = 0;
    uint32_t value = (uint32_t{_header[0]} << 24) | (uint32_t{_header[1]} << 16) |
                     (uint32_t{_header[2]} << 8) | uint32_t{_header[3]};
    if (value & kEgressAckBit) {
      uint32_t count = value & ~kEgressAckBit;
      if (count == 0 || count > kEgressWindow) {
        item.event = FrameEvent::broken;
        return item;
      }
      item.event = FrameEvent::ack;
      item.ackCount = count;
      return item;
    }
    if (_ended || value > kEgressMaxPayload) {
      item.event = FrameEvent::broken;
      return item;
    }
    if (value == 0) {
      _ended = true;
      item.event = FrameEvent::end;
      return item;
    }
    _payloadLeft = value;
  }
  return item;
}

}  // namespace movik::agent
