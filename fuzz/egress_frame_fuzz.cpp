// Feeds arbitrary bytes to the egress frame decoder, whole, byte by byte and
// cut at pseudo-random places, and checks it against a plain reading of the
// format: pieces never span frames, every count is in range, every way of
// cutting decodes as the whole, and nothing comes after a broken frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bridge/egress_frame.h"

namespace {

using movik::EgressFrameDecoder;

struct Item {
  int kind;
  uint64_t start;   // data: offset of the payload in the stream
  uint64_t length;  // data: bytes; ack: the count
  bool operator==(const Item& other) const {
    return kind == other.kind && start == other.start && length == other.length;
  }
};

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "egress frame fuzz: %s\n", what);
    std::abort();
  }
}

uint32_t headerAt(const uint8_t* data) {
  return (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
}

// The format read plainly from the whole stream: one item per frame, a data
// frame cut short by the end of the input counting what arrived of it.
std::vector<Item> readPlainly(const uint8_t* data, uint64_t size, std::vector<Item>& frames) {
  std::vector<Item> items;
  uint64_t at = 0;
  bool ended = false;
  while (size - at >= 4) {
    uint32_t h = headerAt(data + at);
    at += 4;
    if (h & 0x80000000u) {
      uint32_t n = h & 0x7FFFFFFFu;
      if (n == 0 || n > 0x100000) {
        items.push_back({movik::egressBroken, 0, 0});
        return items;
      }
      items.push_back({movik::egressAck, 0, n});
    } else if (ended) {
      items.push_back({movik::egressBroken, 0, 0});
      return items;
    } else if (h == 0) {
      ended = true;
      items.push_back({movik::egressEnd, 0, 0});
    } else if (h > 0x10000) {
      items.push_back({movik::egressBroken, 0, 0});
      return items;
    } else {
      frames.push_back({movik::egressData, at, h});
      uint64_t arrived = h < size - at ? h : size - at;
      if (arrived > 0) items.push_back({movik::egressData, at, arrived});
      at += arrived;
    }
  }
  return items;
}

// The frame whose payload holds the offset, or none.
const Item* frameHolding(const std::vector<Item>& frames, uint64_t offset) {
  // Frames lie in stream order: the last one starting at or before offset.
  auto after = std::upper_bound(frames.begin(), frames.end(), offset,
                                [](uint64_t at, const Item& frame) { return at < frame.start; });
  if (after == frames.begin()) return nullptr;
  const Item& frame = *(after - 1);
  return offset < frame.start + frame.length ? &frame : nullptr;
}

// Decodes the stream fed in the given cuts, checking every call, and joins
// the pieces of each frame into one item.
std::vector<Item> decode(const uint8_t* data, uint64_t size, const std::vector<uint64_t>& cuts,
                         const std::vector<Item>& frames) {
  std::vector<Item> items;
  EgressFrameDecoder decoder;
  uint64_t from = 0;
  const Item* openFrame = nullptr;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    uint64_t to = i < cuts.size() ? cuts[i] : size;
    const uint8_t* cursor = data + from;
    uint64_t available = to - from;
    from = to;
    for (;;) {
      const uint8_t* before = cursor;
      uint64_t availableBefore = available;
      const uint8_t* payload = nullptr;
      uint64_t length = 0;
      uint32_t ack = 0;
      int result = movik::egressFrameNext(decoder, cursor, available, payload, length, ack);
      check(result >= movik::egressNeedMore && result <= movik::egressBroken, "result code out of range");
      check(cursor >= before && static_cast<uint64_t>(cursor - before) == availableBefore - available,
            "cursor and available disagree");
      check(decoder.headerFill <= 3, "header fill out of range");
      check(movik::egressFrameInside(decoder) == (decoder.headerFill > 0 || decoder.payloadLeft > 0),
            "inside disagrees with the state");
      if (result == movik::egressNeedMore) {
        check(available == 0, "need more with input left");
        break;
      }
      if (result == movik::egressData) {
        check(length >= 1 && length <= 0x10000, "piece length out of range");
        check(payload >= before && payload + length == cursor, "piece not in place");
        uint64_t start = static_cast<uint64_t>(payload - data);
        const Item* frame = frameHolding(frames, start);
        check(frame != nullptr && start + length <= frame->start + frame->length, "piece spans frames");
        if (frame == openFrame && !items.empty() && items.back().kind == movik::egressData &&
            items.back().start + items.back().length == start) {
          items.back().length += length;
        } else {
          items.push_back({movik::egressData, start, length});
        }
        openFrame = frame;
        continue;
      }
      openFrame = nullptr;
      if (result == movik::egressAck) {
        check(ack >= 1 && ack <= 0x100000, "acknowledgement out of range");
        items.push_back({movik::egressAck, 0, ack});
      } else {
        items.push_back({result, 0, 0});
      }
      if (result == movik::egressBroken) return items;
    }
  }
  return items;
}

uint64_t nextRandom(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Item> frames;
  std::vector<Item> expected = readPlainly(data, size, frames);
  for (size_t i = 0; i < expected.size(); ++i) {
    check(expected[i].kind != movik::egressBroken || i + 1 == expected.size(), "reference past broken");
  }

  check(decode(data, size, {}, frames) == expected, "whole input decodes differently");

  // Cuts from the input's own bytes, so that each input always cuts alike.
  uint64_t state = 0x9E3779B97F4A7C15ull ^ size;
  for (size_t i = 0; i < size; ++i) state = (state ^ data[i]) * 0x100000001B3ull;
  if (state == 0) state = 1;
  for (int round = 0; round < 3; ++round) {
    std::vector<uint64_t> cuts;
    uint64_t at = 0;
    while (size > 0) {
      // Mostly short steps, so that headers split too.
      uint64_t step = nextRandom(state) % (round == 0 ? 5 : round == 1 ? 70 : 70000);
      at += step;
      if (at >= size) break;
      cuts.push_back(at);
    }
    check(decode(data, size, cuts, frames) == expected, "cut input decodes differently");
  }
  if (size <= 4096) {
    std::vector<uint64_t> everyByte;
    for (uint64_t at = 1; at < size; ++at) everyByte.push_back(at);
    check(decode(data, size, everyByte, frames) == expected, "byte by byte decodes differently");
  }
  return 0;
}
