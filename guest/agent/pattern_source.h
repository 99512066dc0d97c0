// N bytes of the pattern as the guest's side of an egress connection, for
// the agent's "egress send" and its tests.
#pragma once

#include <algorithm>
#include <cstdint>

#include "egress_session.h"
#include "pattern.h"

namespace movik::agent {

class PatternSource : public EgressSource {
 public:
  PatternSource(uint64_t length, uint64_t seed) : _length(length), _pattern(seed) {}
  ssize_t produce(unsigned char* out, size_t length) override {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(length, _length - _done));
    _pattern.fill(_done, out, piece);
    _done += piece;
    return static_cast<ssize_t>(piece);
  }

 private:
  uint64_t _length;
  uint64_t _done = 0;
  Pattern _pattern;
};

}  // namespace movik::agent
