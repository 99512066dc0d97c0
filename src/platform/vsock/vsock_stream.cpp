#include "platform/vsock/vsock_stream.h"

#include "platform/vsock/vsock_packet.h"

namespace movik {

uint32_t guestCredit(const VsockStream& stream) {
  uint32_t inFlight = stream.sent - stream.guestForwarded;
  return inFlight >= stream.guestBuffer ? 0 : stream.guestBuffer - inFlight;
}

// What the guest is to be told of the host end: it takes no more (closed,
// or nothing more can come since the guest ended its sending and the host
// end its own), and it sends no more.
uint32_t owedShutdown(const VsockStream& stream) {
  bool bothSent = stream.hostWriteShut && stream.hostReadEnded;
  return (stream.hostNoReceive || bothSent ? kShutdownReceive : 0) | (stream.hostReadEnded ? kShutdownSend : 0);
}

OwedPacket nextPacket(const VsockStream& stream, uint64_t payloadRoom) {
  if (stream.phase == StreamPhase::requesting) return stream.sendRequest ? OwedPacket::request : OwedPacket::none;
  if (stream.sendReset) return OwedPacket::reset;
  if (stream.guestGone || stream.phase != StreamPhase::connected) return OwedPacket::none;
  if (stream.sendResponse) return OwedPacket::response;
  bool dataWaits = stream.hostReadable && !stream.hostReadEnded && guestCredit(stream) > 0;
  if (dataWaits && payloadRoom > 0) return OwedPacket::data;
  if (owedShutdown(stream) & ~stream.shutdownSent) return OwedPacket::shutdown;
  if (stream.sendCredit) return OwedPacket::credit;
  return OwedPacket::none;
}

}  // namespace movik
