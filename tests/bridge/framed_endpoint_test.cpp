// The framed endpoint of egress streams as plain state: the guest's bytes in
// packets cut anywhere, the window each way, what goes to the guest around
// the host's bytes, and how the guest's end of its stream is judged.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/framed_endpoint.h"

namespace movik {
namespace {

void putHeader(std::string& out, uint32_t value) {
  uint8_t bytes[4];
  egressFramePutHeader(bytes, value);
  out.append(reinterpret_cast<const char*>(bytes), 4);
}

std::string dataFrame(const std::string& payload) {
  std::string out;
  putHeader(out, static_cast<uint32_t>(payload.size()));
  return out + payload;
}

std::string ackFrame(uint32_t count) {
  std::string out;
  putHeader(out, egressAckHeader(count));
  return out;
}

std::string endFrame() {
  std::string out;
  putHeader(out, 0);
  return out;
}

std::string joined(const std::vector<iovec>& pieces) {
  std::string out;
  for (const iovec& piece : pieces) out.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
  return out;
}

// What the guest's bytes came to when given in packets cut at the offsets.
struct Outcome {
  std::string toHost;
  FramedViolation violation = FramedViolation::none;
  bool ended = false;
  uint64_t ackedByGuest = 0;
  bool piecesInInput = true;
};

Outcome feed(FramedEndpoint endpoint, const std::string& stream, const std::vector<size_t>& cuts) {
  Outcome outcome;
  std::vector<iovec> pieces;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(stream.size());
  for (size_t to : ends) {
    // Each packet is its own buffer, as the guest's are.
    std::vector<uint8_t> packet(stream.begin() + static_cast<long>(from), stream.begin() + static_cast<long>(to));
    iovec in{packet.data(), packet.size()};
    pieces.clear();
    FramedIntake intake = takeGuestBytes(endpoint, &in, 1, pieces);
    uint64_t sum = 0;
    for (const iovec& piece : pieces) {
      const uint8_t* base = static_cast<const uint8_t*>(piece.iov_base);
      outcome.piecesInInput &= base >= packet.data() && base + piece.iov_len <= packet.data() + packet.size();
      sum += piece.iov_len;
    }
    EXPECT_EQ(sum, intake.payload);
    outcome.toHost += joined(pieces);
    outcome.ended |= intake.ended;
    from = to;
  }
  outcome.violation = endpoint.violation;
  outcome.ackedByGuest = endpoint.ackedByGuest;
  return outcome;
}

TEST(FramedEndpointTest, TheGuestsBytesCutAnywhereComeToTheSameHostBytes) {
  FramedEndpoint start;
  start.sentToGuest = 100;
  const std::string whole = dataFrame("hello") + ackFrame(60) + dataFrame("abc") + ackFrame(40) + endFrame();
  Outcome once = feed(start, whole, {});
  ASSERT_EQ(once.violation, FramedViolation::none);
  EXPECT_EQ(once.toHost, "helloabc");
  EXPECT_TRUE(once.ended);
  EXPECT_EQ(once.ackedByGuest, 100u);
  // Every single cut and every pair of cuts.
  for (size_t a = 1; a < whole.size(); ++a) {
    for (size_t b = a; b < whole.size(); ++b) {
      Outcome cut = feed(start, whole, a == b ? std::vector<size_t>{a} : std::vector<size_t>{a, b});
      ASSERT_EQ(cut.toHost, once.toHost) << a << "," << b;
      ASSERT_EQ(cut.violation, FramedViolation::none);
      ASSERT_TRUE(cut.ended);
      ASSERT_EQ(cut.ackedByGuest, 100u);
      ASSERT_TRUE(cut.piecesInInput) << "the payload is handed out in place, not copied";
    }
  }
}

TEST(FramedEndpointTest, LargeFramesInRandomPacketsReachTheHostInOrder) {
  std::mt19937 random(7);
  std::string payload;
  std::string stream;
  for (int frame = 0; frame < 14; ++frame) {
    std::string bytes(1 + random() % kEgressMaxPayload, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    payload += bytes;
    stream += dataFrame(bytes);
  }
  stream += endFrame();
  std::vector<size_t> cuts;
  for (size_t at = 0; at < stream.size();) {
    at += 1 + random() % 9000;
    if (at < stream.size()) cuts.push_back(at);
  }
  // All of it fits the window unacknowledged.
  ASSERT_LE(payload.size(), kEgressWindow);
  Outcome outcome = feed(FramedEndpoint{}, stream, cuts);
  EXPECT_EQ(outcome.violation, FramedViolation::none);
  EXPECT_TRUE(outcome.toHost == payload);
  EXPECT_TRUE(outcome.ended);
}

TEST(FramedEndpointTest, AGuestThatBreaksTheFormatIsCutOffAtThatFrame) {
  struct Case {
    const char* name;
    uint64_t sentToGuest;   // host bytes the guest may acknowledge
    uint64_t unacked;       // guest bytes already waiting, unacknowledged
    std::string bytes;
    FramedViolation expected;
    std::string toHost;     // what was handed out before the violation
  };
  const std::string tail = dataFrame("zz");
  const Case cases[] = {
      {"an acknowledgement of all outstanding", 10, 0, ackFrame(10) + tail, FramedViolation::none, "zz"},
      {"one byte more than outstanding", 10, 0, ackFrame(11) + tail, FramedViolation::ackedTooMuch, ""},
      {"an acknowledgement of nothing", 10, 0, ackFrame(0) + tail, FramedViolation::brokenFrame, ""},
      {"an acknowledgement beyond a window", 10, 0, ackFrame(kEgressWindow + 1), FramedViolation::brokenFrame, ""},
      {"a frame larger than the largest", 0, 0, std::string("\x00\x01\x00\x01", 4) + tail,
       FramedViolation::brokenFrame, ""},
      {"the window filled exactly", 0, kEgressWindow - 2, tail, FramedViolation::none, "zz"},
      {"one byte past the window", 0, kEgressWindow - 1, dataFrame("a") + tail, FramedViolation::passedWindow, "a"},
      {"data after the end frame", 0, 0, dataFrame("a") + endFrame() + tail, FramedViolation::brokenFrame, "a"},
      {"acknowledgements after the end frame", 4, 0, endFrame() + ackFrame(4), FramedViolation::none, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramedEndpoint endpoint;
    endpoint.sentToGuest = c.sentToGuest;
    endpoint.fromGuest = c.unacked;
    endpoint.takenByHost = c.unacked;
    std::vector<uint8_t> packet(c.bytes.begin(), c.bytes.end());
    iovec in{packet.data(), packet.size()};
    std::vector<iovec> pieces;
    takeGuestBytes(endpoint, &in, 1, pieces);
    EXPECT_EQ(endpoint.violation, c.expected);
    EXPECT_EQ(joined(pieces), c.toHost);
    if (c.expected == FramedViolation::none) continue;
    // Nothing more is taken from a guest that broke the format.
    pieces.clear();
    FramedIntake later = takeGuestBytes(endpoint, &in, 1, pieces);
    EXPECT_TRUE(pieces.empty());
    EXPECT_EQ(later.payload, 0u);
    EXPECT_STRNE(framedViolationText(endpoint.violation), "");
  }
}

TEST(FramedEndpointTest, TheGuestsEndOfItsStreamIsJudgedByWhereItCameAndWhatWasSent) {
  struct Case {
    const char* name;
    std::string bytes;
    bool endSentToGuest;
    bool aborted;
    bool clean;
    FramedViolation violation;
  };
  const Case cases[] = {
      {"after both end frames", dataFrame("ab") + endFrame(), true, false, true, FramedViolation::none},
      {"inside a header", dataFrame("ab") + std::string("\x00\x00", 2), true, false, false,
       FramedViolation::endedInsideFrame},
      {"inside a payload", dataFrame("abc").substr(0, 6), true, false, false, FramedViolation::endedInsideFrame},
      {"at a frame's end, before the end frame", dataFrame("ab"), true, false, false,
       FramedViolation::endedBeforeEndFrame},
      {"its end frame before the host's was sent", endFrame(), false, false, false, FramedViolation::none},
      {"inside a frame after its end frame", endFrame() + std::string("\x80", 1), true, false, false,
       FramedViolation::none},
      {"inside a frame of an aborted stream", dataFrame("abc").substr(0, 5), true, true, false,
       FramedViolation::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramedEndpoint endpoint;
    endpoint.endSentToGuest = c.endSentToGuest;
    std::vector<uint8_t> packet(c.bytes.begin(), c.bytes.end());
    iovec in{packet.data(), packet.size()};
    std::vector<iovec> pieces;
    takeGuestBytes(endpoint, &in, 1, pieces);
    EXPECT_EQ(guestEndIsClean(endpoint), c.clean);
    EXPECT_EQ(guestEndViolation(endpoint, c.aborted), c.violation);
  }
}

TEST(FramedEndpointTest, TheHostIsReadOnlyAsFarAsTheWindowAllows) {
  FramedEndpoint endpoint;
  endpoint.sentToGuest = kEgressWindow;
  // A full window reads nothing: not even the host's end.
  FramedPlan full = planToGuest(endpoint, 65536, true);
  EXPECT_TRUE(full.empty());
  // An acknowledgement opens the window by its count, and no more; a large
  // one by a frame's payload at a time.
  std::string ack = ackFrame(300);
  std::vector<uint8_t> packet(ack.begin(), ack.end());
  iovec in{packet.data(), packet.size()};
  std::vector<iovec> pieces;
  FramedIntake intake = takeGuestBytes(endpoint, &in, 1, pieces);
  EXPECT_TRUE(intake.windowOpened);
  FramedPlan opened = planToGuest(endpoint, 65536, true);
  EXPECT_TRUE(opened.readHost);
  EXPECT_EQ(opened.hostBytes, 300u);
  endpoint.ackedByGuest = endpoint.sentToGuest;
  EXPECT_EQ(planToGuest(endpoint, 200000, true).hostBytes, kFramedReadSize);
  // Nothing is read from a host end that has nothing, or that ended.
  EXPECT_TRUE(planToGuest(endpoint, 65536, false).empty());
}

TEST(FramedEndpointTest, WhatGoesToTheGuestIsTheOwedAcknowledgementThenOneFrame) {
  struct Case {
    const char* name;
    uint64_t taken;       // guest bytes the host end took, unacknowledged
    uint64_t room;        // payload room in the buffer, within the guest's credit
    bool readable;
    uint64_t read;        // what the read brought
    bool hostEnded;
    std::vector<uint32_t> frames;
    uint64_t hostBytesAtMost;
  };
  const Case cases[] = {
      {"an acknowledgement alone", 100, 4, true, 0, false, {egressAckHeader(100)}, 0},
      {"room for a header is no room to read", 0, 4, true, 0, false, {}, 0},
      {"room for one byte", 0, 5, true, 1, false, {1}, 1},
      {"an acknowledgement and data", 100, 1000, true, 992, false, {egressAckHeader(100), 992}, 992},
      {"the host had nothing after all", 100, 1000, true, 0, false, {egressAckHeader(100)}, 992},
      {"the host's end", 0, 1000, true, 0, true, {0}, 996},
      {"an acknowledgement and the host's end", 7, 1000, true, 0, true, {egressAckHeader(7), 0}, 992},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramedEndpoint endpoint;
    endpoint.fromGuest = endpoint.takenByHost = c.taken;
    FramedPlan plan = planToGuest(endpoint, c.room, c.readable);
    EXPECT_EQ(plan.hostBytes, c.hostBytesAtMost);
    // A read of nothing would look like the host's end.
    EXPECT_EQ(plan.readHost, c.hostBytesAtMost > 0);
    uint8_t bytes[8];
    uint32_t used = finishToGuest(endpoint, plan, c.read, c.hostEnded, bytes);
    ASSERT_EQ(used, c.frames.size() * 4);
    for (size_t i = 0; i < c.frames.size(); ++i) {
      uint8_t expected[4];
      egressFramePutHeader(expected, c.frames[i]);
      EXPECT_EQ(std::memcmp(bytes + 4 * i, expected, 4), 0) << "frame " << i;
    }
    EXPECT_LE(used + c.read, c.room);
    EXPECT_EQ(endpoint.ackedToGuest, c.taken);
    EXPECT_EQ(endpoint.sentToGuest, c.read);
    EXPECT_EQ(endpoint.endSentToGuest, c.hostEnded);
    EXPECT_EQ(owedAck(endpoint), 0u);
  }
}

TEST(FramedEndpointTest, TheGuestIsAcknowledgedOnlyForWhatTheHostTookAndThenItsSideEnds) {
  FramedEndpoint endpoint;
  std::string bytes = dataFrame(std::string(3000, 'x')) + endFrame();
  std::vector<uint8_t> packet(bytes.begin(), bytes.end());
  iovec in{packet.data(), packet.size()};
  std::vector<iovec> pieces;
  takeGuestBytes(endpoint, &in, 1, pieces);
  EXPECT_EQ(owedAck(endpoint), 0u) << "nothing taken yet";
  EXPECT_FALSE(guestToHostDone(endpoint)) << "the host has not had it all";
  hostTook(endpoint, 1000);
  uint8_t frames[8];
  finishToGuest(endpoint, planToGuest(endpoint, 64, false), 0, false, frames);
  EXPECT_EQ(endpoint.ackedToGuest, 1000u);
  hostTook(endpoint, 2000);
  EXPECT_EQ(owedAck(endpoint), 2000u);
  EXPECT_TRUE(guestToHostDone(endpoint));
}

}  // namespace
}  // namespace movik
