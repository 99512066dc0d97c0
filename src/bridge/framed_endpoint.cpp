#include "bridge/framed_endpoint.h"

#include <algorithm>

namespace movik {
namespace {

void appendPiece(std::vector<iovec>& pieces, const uint8_t* at, uint64_t length) {
  // Frames that follow each other in one buffer leave their payloads apart
  // by a header; pieces that touch are still joined, to keep writes short.
  if (!pieces.empty()) {
    iovec& last = pieces.back();
    if (static_cast<const uint8_t*>(last.iov_base) + last.iov_len == at) {
      last.iov_len += length;
      return;
    }
  }
  pieces.push_back({const_cast<uint8_t*>(at), length});
}

// One decoded item; false with the endpoint's violation set when the guest
// broke the format.
bool takeItem(FramedEndpoint& endpoint, int result, const uint8_t* payload, uint64_t length, uint32_t ackCount,
              FramedIntake& intake, std::vector<iovec>& toHost) {
  switch (result) {
    case egressBroken:
      endpoint.violation = FramedViolation::brokenFrame;
      return false;
    case egressAck: {
      uint64_t outstanding = endpoint.sentToGuest - endpoint.ackedByGuest;
      if (ackCount > outstanding) {
        endpoint.violation = FramedViolation::ackedTooMuch;
        return false;
      }
      if (outstanding >= kEgressWindow) intake.windowOpened = true;
      endpoint.ackedByGuest += ackCount;
      return true;
    }
    case egressEnd:
      endpoint.guestEnded = true;
      intake.ended = true;
      return true;
    default:
      endpoint.fromGuest += length;
      if (endpoint.fromGuest - endpoint.ackedToGuest > kEgressWindow) {
        endpoint.violation = FramedViolation::passedWindow;
        return false;
      }
      appendPiece(toHost, payload, length);
      intake.payload += length;
      return true;
  }
}

}  // namespace

const char* framedViolationText(FramedViolation violation) {
  switch (violation) {
    case FramedViolation::brokenFrame:
      return "the guest sent a broken frame";
    case FramedViolation::ackedTooMuch:
      return "the guest acknowledged more than the host sent";
    case FramedViolation::passedWindow:
      return "the guest passed the window";
    case FramedViolation::endedInsideFrame:
      return "the guest's data ended inside a frame";
    case FramedViolation::endedBeforeEndFrame:
      return "the guest's data ended before the end frame";
    case FramedViolation::none:
      break;
  }
  return "";
}

FramedIntake takeGuestBytes(FramedEndpoint& endpoint, const iovec* pieces, size_t count, std::vector<iovec>& toHost) {
  FramedIntake intake;
  if (endpoint.violation != FramedViolation::none) return intake;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* cursor = static_cast<const uint8_t*>(pieces[i].iov_base);
    uint64_t available = pieces[i].iov_len;
    for (;;) {
      const uint8_t* payload = nullptr;
      uint64_t length = 0;
      uint32_t ackCount = 0;
      int result = egressFrameNext(endpoint.decoder, cursor, available, payload, length, ackCount);
      if (result == egressNeedMore) break;
      if (!takeItem(endpoint, result, payload, length, ackCount, intake, toHost)) return intake;
    }
  }
  return intake;
}

void hostTook(FramedEndpoint& endpoint, uint64_t bytes) { endpoint.takenByHost += bytes; }

uint32_t owedAck(const FramedEndpoint& endpoint) {
  return static_cast<uint32_t>(std::min<uint64_t>(endpoint.takenByHost - endpoint.ackedToGuest, kEgressWindow));
}

uint64_t windowRoom(const FramedEndpoint& endpoint) {
  uint64_t outstanding = endpoint.sentToGuest - endpoint.ackedByGuest;
  return outstanding >= kEgressWindow ? 0 : kEgressWindow - outstanding;
}

FramedPlan planToGuest(const FramedEndpoint& endpoint, uint64_t room, bool hostReadable) {
  FramedPlan plan;
  if (room >= kFrameHeaderBytes) plan.ack = owedAck(endpoint);
  uint64_t left = room - plan.frameBytes();
  // A read may bring the host's end rather than bytes: the room for a
  // frame's header is room for the end frame too. A full window reads
  // nothing, so the end, like any byte, waits for an acknowledgement.
  bool mayRead = hostReadable && !endpoint.hostEnded && windowRoom(endpoint) > 0 && left > kFrameHeaderBytes;
  if (mayRead) {
    plan.readHost = true;
    plan.hostBytes = std::min({windowRoom(endpoint), kFramedReadSize, left - kFrameHeaderBytes});
  }
  return plan;
}

uint32_t finishToGuest(FramedEndpoint& endpoint, const FramedPlan& plan, uint64_t read, bool hostEnded,
                       uint8_t* frames) {
  uint32_t used = 0;
  if (plan.ack) {
    endpoint.ackedToGuest += plan.ack;
    egressFramePutHeader(frames + used, egressAckHeader(plan.ack));
    used += kFrameHeaderBytes;
  }
  if (!plan.readHost) return used;
  if (read > 0) {
    endpoint.sentToGuest += read;
    egressFramePutHeader(frames + used, static_cast<uint32_t>(read));
    used += kFrameHeaderBytes;
  } else if (hostEnded) {
    endpoint.hostEnded = true;
    endpoint.endSentToGuest = true;
    egressFramePutHeader(frames + used, 0);
    used += kFrameHeaderBytes;
  }
  return used;
}

bool guestEndIsClean(const FramedEndpoint& endpoint) {
  return endpoint.violation == FramedViolation::none && endpoint.decoder.ended && endpoint.endSentToGuest &&
         !egressFrameInside(endpoint.decoder);
}

FramedViolation guestEndViolation(const FramedEndpoint& endpoint, bool aborted) {
  if (guestEndIsClean(endpoint) || aborted || endpoint.decoder.ended) return FramedViolation::none;
  return egressFrameInside(endpoint.decoder) ? FramedViolation::endedInsideFrame
                                             : FramedViolation::endedBeforeEndFrame;
}

bool guestToHostDone(const FramedEndpoint& endpoint) {
  return endpoint.violation == FramedViolation::none && endpoint.guestEnded &&
         endpoint.takenByHost == endpoint.fromGuest;
}

}  // namespace movik
