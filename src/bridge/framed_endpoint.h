// The framed endpoint of an egress stream, as plain state: the guest speaks
// the egress frame format, the host service plain bytes. The guest's bytes
// arrive in packets cut anywhere; the decoder carries a frame across them,
// and the data it finds is handed out as pieces of the guest's own memory
// for one write to the host end. What goes to the guest is laid out here
// (owed acknowledgement, then a data frame or the end frame) around the
// host's bytes, which the transport reads straight into the guest's buffer.
//
// Flow control is the format's own, 1 MiB each way: no more host bytes go
// to the guest than it has acknowledged plus the window, and the guest is
// acknowledged only for bytes the host end has taken. A guest that passes
// the window, acknowledges more than it got or breaks the format is cut off.
//
// Nothing here makes a system call; the transport does what these say.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include "bridge/egress_frame.h"

namespace movik {

// Host bytes read into one data frame at most.
inline constexpr uint64_t kFramedReadSize = kEgressMaxPayload;
// An acknowledgement frame, a data frame's header or the end frame.
inline constexpr uint32_t kFrameHeaderBytes = 4;

enum class FramedViolation {
  none,
  brokenFrame,
  ackedTooMuch,
  passedWindow,
  endedInsideFrame,
  endedBeforeEndFrame,
};

// The words said of a guest that broke the format.
const char* framedViolationText(FramedViolation violation);

struct FramedEndpoint {
  EgressFrameDecoder decoder;
  // Host to guest.
  uint64_t sentToGuest = 0;    // payload bytes put into data frames
  uint64_t ackedByGuest = 0;
  bool hostEnded = false;      // the host end sends no more
  bool endSentToGuest = false;
  // Guest to host.
  uint64_t fromGuest = 0;      // payload bytes decoded from the guest
  uint64_t takenByHost = 0;    // of those, written to the host end (or dropped with it)
  uint64_t ackedToGuest = 0;   // of those, acknowledged in frames given to the guest
  bool guestEnded = false;     // the guest's end frame came
  FramedViolation violation = FramedViolation::none;
};

// What a run of the guest's bytes came to.
struct FramedIntake {
  uint64_t payload = 0;        // data bytes appended as pieces for the host end
  bool ended = false;          // the guest's end frame was among them
  bool windowOpened = false;   // an acknowledgement gave room to a full window
};

// Decodes the guest's bytes in the pieces, in order, appending the data they
// carry to toHost as pieces of the same memory. Stops at the first
// violation, which stays in the endpoint; nothing after it is taken (and
// the pieces already appended are not to be written).
FramedIntake takeGuestBytes(FramedEndpoint& endpoint, const iovec* pieces, size_t count, std::vector<iovec>& toHost);

// The host end took bytes of the guest's data (or will take none of it
// again: then the rest counts as taken, so that the guest is not held up).
void hostTook(FramedEndpoint& endpoint, uint64_t bytes);

// The acknowledgement owed to the guest now: the bytes the host end took
// since the last one, at most a window's worth; 0 when none.
uint32_t owedAck(const FramedEndpoint& endpoint);

// The host bytes the window lets go to the guest now.
uint64_t windowRoom(const FramedEndpoint& endpoint);

// The next payload for the guest, laid out for a receive buffer with room
// bytes of payload and the guest's stream credit: an owed acknowledgement
// first, then, when the host may be read, the header of a data frame with
// up to hostBytes of the host's bytes after it.
struct FramedPlan {
  uint32_t ack = 0;
  bool readHost = false;
  uint64_t hostBytes = 0;
  // Bytes before the host's: the acknowledgement and the frame header.
  uint32_t frameBytes() const { return (ack ? kFrameHeaderBytes : 0) + (readHost ? kFrameHeaderBytes : 0); }
  bool empty() const { return ack == 0 && !readHost; }
};
FramedPlan planToGuest(const FramedEndpoint& endpoint, uint64_t room, bool hostReadable);

// After the plan's read of the host end: read bytes came (hostEnded false),
// or the host's end came (read 0, hostEnded true), or nothing (read 0). Puts
// the frames' bytes into frames (room for 8) and says how many; the payload
// is those followed by the read bytes. The counts move on as sent.
uint32_t finishToGuest(FramedEndpoint& endpoint, const FramedPlan& plan, uint64_t read, bool hostEnded,
                       uint8_t* frames);

// Whether the guest's end of its stream is the clean one: it sent its end
// frame whole, after the host's end frame went out.
bool guestEndIsClean(const FramedEndpoint& endpoint);
// The violation an unclean end is (none: cut off without a word, as when the
// endpoint was already aborted or the guest had sent its end frame).
FramedViolation guestEndViolation(const FramedEndpoint& endpoint, bool aborted);

// Whether everything the guest sent has reached the host end and nothing
// more will: its writing side is to be shut.
bool guestToHostDone(const FramedEndpoint& endpoint);

}  // namespace movik
