#include "platform/vsock/vsock_packet.h"

#include <algorithm>
#include <cstring>

namespace movik {
namespace {

template <typename T>
void put(uint8_t*& at, T value) {
  std::memcpy(at, &value, sizeof value);
  at += sizeof value;
}

template <typename T>
T take(const uint8_t*& at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  at += sizeof value;
  return value;
}

// Calls visit(piece bytes, count, offset in the range) for [skip, skip + length).
template <typename Visit>
uint64_t walk(const std::vector<iovec>& pieces, uint64_t skip, uint64_t length, Visit visit) {
  uint64_t done = 0;
  for (const iovec& piece : pieces) {
    if (done == length) break;
    if (skip >= piece.iov_len) {
      skip -= piece.iov_len;
      continue;
    }
    uint64_t count = std::min<uint64_t>(piece.iov_len - skip, length - done);
    visit(static_cast<uint8_t*>(piece.iov_base) + skip, count, done);
    done += count;
    skip = 0;
  }
  return done;
}

}  // namespace

void encodeHeader(const PacketHeader& h, uint8_t out[kPacketHeaderBytes]) {
  uint8_t* at = out;
  put(at, h.sourceCid);
  put(at, h.destinationCid);
  put(at, h.sourcePort);
  put(at, h.destinationPort);
  put(at, h.length);
  put(at, h.type);
  put(at, h.op);
  put(at, h.flags);
  put(at, h.bufferSize);
  put(at, h.forwarded);
}

PacketHeader decodeHeader(const uint8_t in[kPacketHeaderBytes]) {
  const uint8_t* at = in;
  PacketHeader h;
  h.sourceCid = take<uint64_t>(at);
  h.destinationCid = take<uint64_t>(at);
  h.sourcePort = take<uint32_t>(at);
  h.destinationPort = take<uint32_t>(at);
  h.length = take<uint32_t>(at);
  h.type = take<uint16_t>(at);
  h.op = take<uint16_t>(at);
  h.flags = take<uint32_t>(at);
  h.bufferSize = take<uint32_t>(at);
  h.forwarded = take<uint32_t>(at);
  return h;
}

uint64_t gatherFrom(const std::vector<iovec>& pieces, uint64_t skip, uint8_t* out, uint64_t length) {
  return walk(pieces, skip, length, [&](uint8_t* bytes, uint64_t count, uint64_t at) { std::memcpy(out + at, bytes, count); });
}

uint64_t scatterInto(const std::vector<iovec>& pieces, uint64_t skip, const uint8_t* in, uint64_t length) {
  return walk(pieces, skip, length, [&](uint8_t* bytes, uint64_t count, uint64_t at) { std::memcpy(bytes, in + at, count); });
}

void slicePieces(const std::vector<iovec>& pieces, uint64_t skip, uint64_t length, std::vector<iovec>& out) {
  walk(pieces, skip, length, [&](uint8_t* bytes, uint64_t count, uint64_t) { out.push_back(iovec{bytes, count}); });
}

}  // namespace movik
