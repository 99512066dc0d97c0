// Feeds the framed endpoint of egress streams the guest's byte stream in
// packets cut at pseudo-random places, each in a buffer of its own as the
// guest's packets are, with a host end that takes what it is given in
// pieces of its own size and acknowledgements going back as the endpoint
// lays them out. Every way of cutting must come to what the stream given
// whole comes to: the same host bytes, the same violation, the same
// acknowledgements taken; and the window each way holds throughout.
//
// The input's first eight bytes are the host bytes the guest may
// acknowledge (capped at two windows), the next four the guest's bytes
// already taken by the host and not yet acknowledged (capped at a window);
// the rest is the guest's stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/framed_endpoint.h"

namespace {

using movik::FramedEndpoint;
using movik::FramedViolation;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "framed endpoint fuzz: %s\n", what);
    std::abort();
  }
}

struct Outcome {
  std::string toHost;
  FramedViolation violation = FramedViolation::none;
  bool ended = false;
  uint64_t ackedByGuest = 0;
  bool operator==(const Outcome& other) const {
    return toHost == other.toHost && violation == other.violation && ended == other.ended &&
           ackedByGuest == other.ackedByGuest;
  }
};

uint64_t nextRandom(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

void checkWindows(const FramedEndpoint& endpoint) {
  check(endpoint.ackedByGuest <= endpoint.sentToGuest, "the guest acknowledged more than it got");
  check(endpoint.ackedToGuest <= endpoint.takenByHost, "acknowledged what the host did not take");
  check(endpoint.takenByHost <= endpoint.fromGuest, "the host took more than came");
  if (endpoint.violation == FramedViolation::none) {
    check(endpoint.fromGuest - endpoint.ackedToGuest <= movik::kEgressWindow, "the window was passed unnoticed");
  }
}

struct Start {
  uint64_t sentToGuest = 0;
  uint64_t unacked = 0;
};

// The stream in packets ending at the cuts; the host end takes at most
// hostStep bytes after each packet (0: all of them), and with acknowledge
// what it took is acknowledged through the endpoint's own layout.
Outcome feed(const Start& start, const uint8_t* data, size_t size, const std::vector<size_t>& cuts, uint64_t hostStep,
             bool acknowledge) {
  FramedEndpoint endpoint;
  endpoint.sentToGuest = start.sentToGuest;
  endpoint.fromGuest = endpoint.takenByHost = start.unacked;
  Outcome outcome;
  uint64_t waiting = 0;  // handed out, not yet taken by the host end
  std::vector<iovec> pieces;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t to = i < cuts.size() ? cuts[i] : size;
    std::vector<uint8_t> packet(data + from, data + to);
    from = to;
    iovec in{packet.data(), packet.size()};
    pieces.clear();
    movik::FramedIntake intake = movik::takeGuestBytes(endpoint, &in, 1, pieces);
    uint64_t sum = 0;
    for (const iovec& piece : pieces) {
      const uint8_t* base = static_cast<const uint8_t*>(piece.iov_base);
      check(base >= packet.data() && base + piece.iov_len <= packet.data() + packet.size(), "piece not in place");
      sum += piece.iov_len;
      // Handed out in order up to a violation, whatever the host end does.
      outcome.toHost.append(reinterpret_cast<const char*>(base), piece.iov_len);
    }
    check(sum == intake.payload, "the intake miscounts its pieces");
    waiting += sum;
    outcome.ended |= intake.ended;
    checkWindows(endpoint);
    if (endpoint.violation != FramedViolation::none) break;
    uint64_t take = hostStep == 0 ? waiting : std::min(hostStep, waiting);
    waiting -= take;
    movik::hostTook(endpoint, take);
    if (!acknowledge) continue;
    uint8_t frames[8];
    movik::FramedPlan plan = movik::planToGuest(endpoint, 4096, false);
    movik::finishToGuest(endpoint, plan, 0, false, frames);
    check(movik::owedAck(endpoint) == 0, "an acknowledgement left owed with room for it");
    checkWindows(endpoint);
  }
  outcome.violation = endpoint.violation;
  outcome.ackedByGuest = endpoint.ackedByGuest;
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  Start start;
  uint32_t unacked = 0;
  std::memcpy(&start.sentToGuest, data, 8);
  std::memcpy(&unacked, data + 8, 4);
  start.sentToGuest %= 2 * movik::kEgressWindow + 1;
  start.unacked = unacked % (movik::kEgressWindow + 1);
  data += 12;
  size -= 12;

  // Unacknowledged, the guest's window fills alike however its bytes come.
  Outcome whole = feed(start, data, size, {}, 0, false);
  uint64_t state = 0x9E3779B97F4A7C15ull ^ size;
  for (size_t i = 0; i < size; ++i) state = (state ^ data[i]) * 0x100000001B3ull;
  if (state == 0) state = 1;
  for (int round = 0; round < 3; ++round) {
    std::vector<size_t> cuts;
    size_t at = 0;
    while (size > 0) {
      at += nextRandom(state) % (round == 0 ? 6 : round == 1 ? 300 : 70000);
      if (at >= size) break;
      cuts.push_back(at);
    }
    Outcome cut = feed(start, data, size, cuts, 0, false);
    if (whole.violation == FramedViolation::passedWindow) {
      // The window is passed at a byte: a frame cut into pieces hands out
      // those before it, and never more than the window holds.
      check(cut.violation == whole.violation && cut.ended == whole.ended && cut.ackedByGuest == whole.ackedByGuest,
            "cut input passes the window elsewhere");
      check(cut.toHost.compare(0, whole.toHost.size(), whole.toHost) == 0, "cut input hands out other bytes");
      check(start.unacked + cut.toHost.size() <= movik::kEgressWindow, "handed out past the window");
    } else {
      check(cut == whole, "cut input comes to something else");
    }
    // Acknowledged by a host end that takes everything at once, or little
    // at a time: only when the window opens differs, and a guest that keeps
    // to it never sees the difference.
    for (uint64_t step : {uint64_t{0}, 1 + nextRandom(state) % 5000}) {
      Outcome acknowledged = feed(start, data, size, cuts, step, true);
      if (whole.violation != FramedViolation::passedWindow &&
          acknowledged.violation != FramedViolation::passedWindow) {
        check(acknowledged == whole, "acknowledging changes what comes");
      }
    }
  }
  return 0;
}
