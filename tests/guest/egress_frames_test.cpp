// The agent's encoder and decoder of the egress frame format.
#include <gtest/gtest.h>

#include <vector>

#include "egress_frames.h"

namespace movik::agent {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes header(uint32_t value) {
  Bytes bytes(4);
  putFrameHeader(bytes.data(), value);
  return bytes;
}

struct Decoded {
  FrameEvent event;
  Bytes payload;
  uint32_t ackCount = 0;
};

// Feeds the inputs one after the other, as separate reads, and collects every
// item; stops at a broken frame.
std::vector<Decoded> decode(FrameDecoder& decoder, const std::vector<Bytes>& inputs) {
  std::vector<Decoded> items;
  for (const Bytes& input : inputs) {
    const unsigned char* cursor = input.data();
    size_t available = input.size();
    for (;;) {
      FrameDecoder::Item item = decoder.next(cursor, available);
      if (item.event == FrameEvent::needMore) break;
      items.push_back({item.event, Bytes(item.payload, item.payload + item.payloadLength), item.ackCount});
      if (item.event == FrameEvent::broken) return items;
    }
    EXPECT_EQ(available, 0u);
  }
  return items;
}

TEST(AgentEgressFrames, HeadersAreBigEndian) {
  EXPECT_EQ(header(3), (Bytes{0, 0, 0, 3}));
  EXPECT_EQ(header(0), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(header(ackHeader(65536)), (Bytes{0x80, 0x01, 0x00, 0x00}));
  EXPECT_EQ(header(ackHeader(1048576)), (Bytes{0x80, 0x10, 0x00, 0x00}));
}

TEST(AgentEgressFrames, SplitHeadersDecodeAsIfWhole) {
  for (size_t split = 1; split < 4; ++split) {
    FrameDecoder decoder;
    Bytes frame = {0, 0, 0, 3, 'a', 'b', 'c'};
    Bytes first(frame.begin(), frame.begin() + static_cast<long>(split));
    Bytes second(frame.begin() + static_cast<long>(split), frame.end());
    auto items = decode(decoder, {first, second});
    ASSERT_EQ(items.size(), 1u) << "split " << split;
    EXPECT_EQ(items[0].event, FrameEvent::data);
    EXPECT_EQ(items[0].payload, (Bytes{'a', 'b', 'c'}));
    EXPECT_FALSE(decoder.inside());
  }
}

TEST(AgentEgressFrames, PayloadComesInPiecesAsItArrives) {
  FrameDecoder decoder;
  Bytes head = header(65536);
  auto items = decode(decoder, {head});
  EXPECT_TRUE(items.empty());
  EXPECT_TRUE(decoder.inside());
  items = decode(decoder, {Bytes(1000, 1), Bytes(60000, 2), Bytes(4536, 3)});
  ASSERT_EQ(items.size(), 3u);
  size_t total = 0;
  for (const Decoded& item : items) {
    EXPECT_EQ(item.event, FrameEvent::data);
    total += item.payload.size();
  }
  EXPECT_EQ(total, 65536u);
  EXPECT_FALSE(decoder.inside());
}

TEST(AgentEgressFrames, OneInputHoldingSeveralFramesGivesOneItemPerCall) {
  FrameDecoder decoder;
  Bytes input = header(2);
  input.insert(input.end(), {'h', 'i'});
  for (uint32_t value : {ackHeader(5), 0u, ackHeader(1)}) {
    Bytes more = header(value);
    input.insert(input.end(), more.begin(), more.end());
  }
  auto items = decode(decoder, {input});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].payload, (Bytes{'h', 'i'}));
  EXPECT_EQ(items[1].event, FrameEvent::ack);
  EXPECT_EQ(items[1].ackCount, 5u);
  EXPECT_EQ(items[2].event, FrameEvent::end);
  EXPECT_EQ(items[3].event, FrameEvent::ack);
  EXPECT_TRUE(decoder.ended());
}

TEST(AgentEgressFrames, LimitsOfEachKind) {
  struct Case {
    uint32_t value;
    FrameEvent event;
  };
  const Case cases[] = {
      {65536, FrameEvent::needMore},  // a data frame waiting for its payload
      {65537, FrameEvent::broken},
      {0x7FFFFFFF, FrameEvent::broken},
      {ackHeader(1), FrameEvent::ack},
      {ackHeader(1048576), FrameEvent::ack},
      {0x80000000u, FrameEvent::broken},
      {ackHeader(1048577), FrameEvent::broken},
      {0xFFFFFFFFu, FrameEvent::broken},
  };
  for (const Case& c : cases) {
    FrameDecoder decoder;
    auto items = decode(decoder, {header(c.value)});
    FrameEvent got = items.empty() ? FrameEvent::needMore : items[0].event;
    EXPECT_EQ(got, c.event) << std::hex << "header 0x" << c.value;
  }
}

TEST(AgentEgressFrames, AfterTheEndOnlyAcknowledgementsAreAllowed) {
  for (uint32_t late : {1u, 0u}) {
    FrameDecoder decoder;
    auto items = decode(decoder, {header(0), header(ackHeader(7)), header(late)});
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].event, FrameEvent::ack);
    EXPECT_EQ(items[2].event, FrameEvent::broken) << "late header " << late;
  }
}

TEST(AgentEgressFrames, EmptyInputChangesNothing) {
  FrameDecoder decoder;
  auto items = decode(decoder, {Bytes{}});
  EXPECT_TRUE(items.empty());
  EXPECT_FALSE(decoder.inside());
  EXPECT_FALSE(decoder.ended());
}

}  // namespace
}  // namespace movik::agent
