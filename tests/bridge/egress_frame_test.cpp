#include "bridge/egress_frame.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace movik {
namespace {

std::string bytesOf(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes.push_back(static_cast<char>(value));
  return bytes;
}

// What a stream decodes to, one word per item: "data:<payload>" (pieces of
// one frame joined), "ack:<n>", "end", "broken". Inputs are cut at splits.
struct Decoded {
  std::vector<std::string> items;
  std::vector<uint64_t> pieces;
  bool inside = false;
};

Decoded decode(const std::string& stream, const std::vector<size_t>& splits) {
  Decoded out;
  EgressFrameDecoder decoder;
  size_t from = 0;
  bool dataOpen = false;
  std::vector<size_t> cuts = splits;
  cuts.push_back(stream.size());
  for (size_t cut : cuts) {
    const auto* cursor = reinterpret_cast<const uint8_t*>(stream.data()) + from;
    uint64_t available = cut - from;
    from = cut;
    for (;;) {
      const uint8_t* payload = nullptr;
      uint64_t length = 0;
      uint32_t ack = 0;
      int result = egressFrameNext(decoder, cursor, available, payload, length, ack);
      if (result == egressNeedMore) break;
      if (result == egressData) {
        if (!dataOpen) out.items.push_back("data:");
        out.items.back().append(reinterpret_cast<const char*>(payload), length);
        out.pieces.push_back(length);
        dataOpen = decoder.payloadLeft > 0;
        continue;
      }
      dataOpen = false;
      if (result == egressAck) out.items.push_back("ack:" + std::to_string(ack));
      if (result == egressEnd) out.items.push_back("end");
      if (result == egressBroken) {
        out.items.push_back("broken");
        return out;
      }
    }
  }
  out.inside = egressFrameInside(decoder);
  return out;
}

struct FrameCase {
  const char* name;
  std::string stream;
  std::vector<std::string> items;
};

void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.name; }

class FrameStreams : public ::testing::TestWithParam<FrameCase> {};

// Every stream decodes the same whole, cut anywhere once, and byte by byte.
TEST_P(FrameStreams, DecodeAlikeWhateverTheCuts) {
  const FrameCase& c = GetParam();
  EXPECT_EQ(decode(c.stream, {}).items, c.items);
  // Every cut near a frame's edge, and a sample of those inside long payloads.
  for (size_t cut = 0; cut <= c.stream.size(); cut += (cut < 16 || c.stream.size() - cut < 16) ? 1 : 251) {
    EXPECT_EQ(decode(c.stream, {cut}).items, c.items) << "cut at " << cut;
  }
  std::vector<size_t> everyByte;
  for (size_t cut = 1; cut < c.stream.size(); ++cut) everyByte.push_back(cut);
  EXPECT_EQ(decode(c.stream, everyByte).items, c.items);
}

const std::string kBig(65536, 'z');

INSTANTIATE_TEST_SUITE_P(
    Egress, FrameStreams,
    ::testing::Values(
        FrameCase{"data", bytesOf({0, 0, 0, 3, 'a', 'b', 'c'}), {"data:abc"}},
        FrameCase{"end", bytesOf({0, 0, 0, 0}), {"end"}},
        FrameCase{"ackOf65536", bytesOf({0x80, 1, 0, 0}), {"ack:65536"}},
        FrameCase{"ackOf1", bytesOf({0x80, 0, 0, 1}), {"ack:1"}},
        FrameCase{"ackOfWindow", bytesOf({0x80, 0x10, 0, 0}), {"ack:1048576"}},
        FrameCase{"ackOf0", bytesOf({0x80, 0, 0, 0, 0, 0, 0, 0}), {"broken"}},
        FrameCase{"dataOf65537", bytesOf({0, 1, 0, 1}) + "x", {"broken"}},
        FrameCase{"ackPastWindow", bytesOf({0x80, 0x10, 0, 1}), {"broken"}},
        FrameCase{"largestData", bytesOf({0, 1, 0, 0}) + kBig, {"data:" + kBig}},
        FrameCase{"ackAfterEnd", bytesOf({0, 0, 0, 1, 'q', 0, 0, 0, 0, 0x80, 0, 0, 5}),
                  {"data:q", "end", "ack:5"}},
        FrameCase{"dataAfterEnd", bytesOf({0, 0, 0, 0, 0, 0, 0, 1, 'q'}), {"end", "broken"}},
        FrameCase{"secondEnd", bytesOf({0, 0, 0, 0, 0, 0, 0, 0}), {"end", "broken"}},
        FrameCase{"framesInARow", bytesOf({0, 0, 0, 2, 'h', 'i', 0x80, 0, 0, 7, 0, 0, 0, 1, '!'}),
                  {"data:hi", "ack:7", "data:!"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EgressFrameDecoder, HandsOutPayloadAsItArrivesInsideTheInput) {
  std::string stream = bytesOf({0, 1, 0, 0}) + kBig + bytesOf({0, 0, 0, 1, 'n'});
  // Header alone, then the payload in three inputs that end inside the
  // frame, then the rest together with the next frame.
  Decoded decoded = decode(stream, {4, 20004, 40004});
  EXPECT_EQ(decoded.pieces, (std::vector<uint64_t>{20000, 20000, 25536, 1}));
  EXPECT_EQ(decoded.items, (std::vector<std::string>{"data:" + kBig, "data:n"}));
}

TEST(EgressFrameDecoder, HeaderAloneNeedsMoreAndPiecesPointIntoTheInput) {
  EgressFrameDecoder decoder;
  const uint8_t header[4] = {0, 0, 0, 2};
  const uint8_t* cursor = header;
  uint64_t available = 4;
  const uint8_t* payload = nullptr;
  uint64_t length = 0;
  uint32_t ack = 0;
  EXPECT_EQ(egressFrameNext(decoder, cursor, available, payload, length, ack), egressNeedMore);
  EXPECT_EQ(available, 0u);
  EXPECT_TRUE(egressFrameInside(decoder));

  const uint8_t body[3] = {'o', 'k', 0};
  cursor = body;
  available = 0;
  EXPECT_EQ(egressFrameNext(decoder, cursor, available, payload, length, ack), egressNeedMore);
  EXPECT_EQ(cursor, body);
  available = 3;
  EXPECT_EQ(egressFrameNext(decoder, cursor, available, payload, length, ack), egressData);
  EXPECT_EQ(payload, body);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(available, 1u);
  EXPECT_FALSE(egressFrameInside(decoder));
  EXPECT_EQ(egressFrameNext(decoder, cursor, available, payload, length, ack), egressNeedMore);
  EXPECT_TRUE(egressFrameInside(decoder));
  EXPECT_EQ(decoder.headerFill, 1u);
}

TEST(EgressFrameHeaders, AreBigEndianAndAcksCarryBit31) {
  uint8_t buffer[4];
  egressFramePutHeader(buffer, 0x01020304);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), bytesOf({1, 2, 3, 4}));
  EXPECT_EQ(egressAckHeader(1), 0x80000001u);
  EXPECT_EQ(egressAckHeader(0x100000), 0x80100000u);
}

}  // namespace
}  // namespace movik
