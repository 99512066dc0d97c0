// The egress frame format, version 2, as the guest speaks it: 4-byte
// big-endian headers; 0 ends the sender's data, 1 to 65536 announce a data
// frame of that many bytes, bit 31 set acknowledges 1 to 1048576 bytes of the
// other direction. Pure, so the host's tests check it directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace movik::agent {

inline constexpr uint32_t kEgressWindow = 0x100000;     // unacknowledged bytes, each way
inline constexpr uint32_t kEgressMaxPayload = 0x10000;  // bytes in one data frame
inline constexpr uint32_t kEgressAckBit = 0x80000000u;
inline constexpr size_t kEgressHeaderSize = 4;

void putFrameHeader(unsigned char* out, uint32_t value);

// The header of an acknowledgement of count bytes (1 to 1048576).
inline uint32_t ackHeader(uint32_t count) { return count | kEgressAckBit; }

enum class FrameEvent {
  needMore,  // the input is used up
  data,      // a piece of a data frame's payload, inside the input
  ack,       // an acknowledgement and its count
  end,       // the end frame
  broken,    // the stream breaks the format; decode no further
};

// Decodes one direction of a connection. Headers may arrive split; payload is
// handed out in pieces as it arrives, never copied and never across frames.
class FrameDecoder {
 public:
  struct Item {
    FrameEvent event = FrameEvent::needMore;
    const unsigned char* payload = nullptr;
    size_t payloadLength = 0;
    uint32_t ackCount = 0;
  };

  // Takes what the next item needs from the input at cursor (available
  // bytes), advancing both; returns at most one item.
  Item next(const unsigned char*& cursor, size_t& available);

  // True between a header's first byte and its frame's last.
  bool inside() const { return _headerFill > 0 || _payloadLeft > 0; }
  bool ended() const { return _ended; }

 private:
  unsigned char _header[kEgressHeaderSize] = {};
  uint32_t _headerFill = 0;
  uint32_t _payloadLeft = 0;
  bool _ended = false;
};

}  // namespace movik::agent
