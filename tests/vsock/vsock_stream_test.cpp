// What a stream puts into the guest's next receive buffer, by the room the
// buffer has after its header: the one answer the send queue and the
// sending share.
#include <gtest/gtest.h>

#include "platform/vsock/vsock_packet.h"
#include "platform/vsock/vsock_stream.h"

namespace movik {
namespace {

// A connected stream with nothing owed.
VsockStream connectedStream() {
  VsockStream stream(1);
  stream.phase = StreamPhase::connected;
  stream.guestBuffer = 65536;
  return stream;
}

TEST(VsockStreamTest, TheNextPacketIsWhatTheStreamOwesThatFitsTheRoom) {
  struct Case {
    const char* name;
    void (*set)(VsockStream&);
    uint64_t room;
    OwedPacket expected;
  };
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
    VsockStream stream = connectedStream();
    c.set(stream);
    EXPECT_EQ(nextPacket(stream, c.room), c.expected);
  }
}

}  // namespace
}  // namespace movik
