// What a stream puts into the guest's next receive buffer, by the room the
// buffer has after its header: the one answer the send queue and the
// sending share.
#include <optional>

#include <gtest/gtest.h>

#include "platform/vsock/vsock_packet.h"
#include "platform/vsock/vsock_stream.h"

namespace movik {
namespace {

// A connected stream with nothing owed.
VsockStream connectedStream() {
  VsockStream stream(1);
  stream.phase = StreamPhase::connected;
  // The credit cases rest on this number: a row that sets sent to 65536 has used up the whole
  // buffer, 65536 - 65536 = 0. Change the two together.
  stream.guestBuffer = 65536;
  return stream;
}

TEST(VsockStreamTest, TheNextPacketIsWhatTheStreamOwesThatFitsTheRoom) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; each
    // one changes a fresh connected stream into the state its row names.
    void (*set)(VsockStream&);
    // Bytes left after the header. At 0 a packet that is only a header still fits, which is why
    // requests, resets, credit and shutdowns are expected there and data is not.
    uint64_t room;
    OwedPacket expected;
  };
  // Rows that set two flags fix the order of precedence: a reset or a response goes ahead of data,
  // and data ahead of credit. Credit overtakes data only when the room is 0, since a single byte
  // of room is enough for data to go first.
  const Case cases[] = {
      {"nothing owed", [](VsockStream&) {}, 4096, OwedPacket::none},
      {"a request, header only", [](VsockStream& s) { s.phase = StreamPhase::requesting; s.sendRequest = true; }, 0,
       OwedPacket::request},
      {"a request already sent", [](VsockStream& s) { s.phase = StreamPhase::requesting; }, 4096, OwedPacket::none},
      {"a refusal while deciding", [](VsockStream& s) { s.phase = StreamPhase::deciding; s.sendReset = true; }, 0,
       OwedPacket::reset},
      {"nothing while deciding", [](VsockStream& s) { s.phase = StreamPhase::deciding; s.hostReadable = true; }, 4096,
       OwedPacket::none},
      {"a reset before data", [](VsockStream& s) { s.sendReset = true; s.hostReadable = true; }, 4096,
       OwedPacket::reset},
      {"the response before data", [](VsockStream& s) { s.sendResponse = true; s.hostReadable = true; }, 4096,
       OwedPacket::response},
      {"data with room and credit", [](VsockStream& s) { s.hostReadable = true; }, 1, OwedPacket::data},
      {"data without room waits", [](VsockStream& s) { s.hostReadable = true; }, 0, OwedPacket::none},
      {"data without credit waits", [](VsockStream& s) { s.hostReadable = true; s.sent = 65536; }, 4096,
       OwedPacket::none},
      {"credit fits where data does not", [](VsockStream& s) { s.hostReadable = true; s.sendCredit = true; }, 0,
       OwedPacket::credit},
      {"data before credit when it fits", [](VsockStream& s) { s.hostReadable = true; s.sendCredit = true; }, 1,
       OwedPacket::data},
      {"the host end's end", [](VsockStream& s) { s.hostReadEnded = true; }, 0, OwedPacket::shutdown},
      {"the host end's end, told", [](VsockStream& s) { s.hostReadEnded = true; s.shutdownSent = kShutdownSend; }, 0,
       OwedPacket::none},
      {"a host end that takes no more", [](VsockStream& s) { s.hostNoReceive = true; }, 0, OwedPacket::shutdown},
      {"nothing to a guest that reset", [](VsockStream& s) { s.guestGone = true; s.sendCredit = true; }, 4096,
       OwedPacket::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so flags set by one case cannot leak into the next.
    VsockStream stream = connectedStream();
    c.set(stream);
    EXPECT_EQ(nextPacket(stream, c.room), c.expected);
  }
}

// The verdict on a guest's packet turns on the stream's phase as much as on
// the packet.
TEST(VsockStreamTest, AGuestPacketsVerdictByTheStreamsPhase) {
  struct Case {
    const char* name;
    uint16_t op;
    std::optional<StreamPhase> phase;  // none: no live stream
    GuestVerdict expected;
    // The reason that goes with the verdict. In this table it is empty except where the stream is
    // broken, and the test pins its exact wording.
    const char* why;
  };
  // The same operation gets different answers by phase: data is a loose reset with no stream,
  // breaks the stream while requesting or deciding, and is accepted once connected. A reset, by
  // contrast, is honoured both while requesting and while deciding.
  const Case cases[] = {
      {"a request of no stream", kOpRequest, std::nullopt, GuestVerdict::request, ""},
      {"data of no stream", kOpData, std::nullopt, GuestVerdict::looseReset, ""},
      {"a response while requesting", kOpResponse, StreamPhase::requesting, GuestVerdict::response, ""},
      {"a refusal while requesting", kOpReset, StreamPhase::requesting, GuestVerdict::guestReset, ""},
      {"data before the response", kOpData, StreamPhase::requesting, GuestVerdict::breakStream,
       "a packet before the response"},
      {"data before the host decided", kOpData, StreamPhase::deciding, GuestVerdict::breakStream,
       "a packet before the stream was accepted"},
      {"giving up before the host decided", kOpReset, StreamPhase::deciding, GuestVerdict::guestReset, ""},
      {"a second response", kOpResponse, StreamPhase::connected, GuestVerdict::breakStream, "a response to no request"},
      {"data", kOpData, StreamPhase::connected, GuestVerdict::data, ""},
      {"a shutdown", kOpShutdown, StreamPhase::connected, GuestVerdict::shutdown, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VsockStream stream = connectedStream();
    if (c.phase) stream.phase = *c.phase;
    PacketHeader header;
    // The addresses and the type are those of a proper guest packet, which leaves the operation
    // and the phase to decide the verdict.
    header.sourceCid = kGuestCid;
    header.destinationCid = kHostCid;
    header.type = kSocketTypeStream;
    header.op = c.op;
    // A row without a phase passes a null stream, and the one built above goes unused.
    PacketVerdict verdict = judgeGuestPacket(header, 0, c.phase ? &stream : nullptr);
    EXPECT_EQ(verdict.verdict, c.expected);
    EXPECT_EQ(verdict.why, c.why);
  }
}

// What a stream's course owes its host end once the guest is done with it.
TEST(VsockStreamTest, SettlingSaysWhatTheHostEndIsOwedOnce) {
  VsockStream stream = connectedStream();
  // The guest will send no more, so the host end is owed an end of file: the device shuts the
  // writing side of its own socket, while the other direction stays open.
  takeGuestShutdown(stream, kShutdownSend);
  SettleEffects first = settleStream(stream);
  EXPECT_TRUE(first.shutWrite);
  EXPECT_FALSE(first.shutRead || first.remove || first.closeDeadline);
  EXPECT_FALSE(settleStream(stream).shutWrite) << "a shutdown is owed once";

  // Only the receive flag is passed this time, yet the stream counts as done both ways, so the
  // earlier send flag must have been kept and not replaced.
  takeGuestShutdown(stream, kShutdownReceive);
  SettleEffects both = settleStream(stream);
  EXPECT_TRUE(both.shutRead);
  EXPECT_TRUE(stream.sendReset) << "a guest done both ways is owed the reset that closes the stream";
  // The reset must fit a buffer with no room beyond the header.
  EXPECT_EQ(nextPacket(stream, 0), OwedPacket::reset);

  // Clearing the flag plays the part of the reset having been sent. With the guest gone as well,
  // the stream may be removed, which the first settling above had not yet allowed.
  stream.sendReset = false;
  stream.guestGone = true;
  EXPECT_TRUE(settleStream(stream).remove);
}

}  // namespace
}  // namespace movik
