// The rate of this host's time-stamp counter. Under software emulation the
// guest reads the host's counter as its own, so this is also the guest's
// rate.
#pragma once

#include <cstdint>
#include <optional>

namespace movik {

// The counter's rate in kHz, measured against the monotonic clock; none on
// hosts without such a counter, or when the measurement makes no sense.
std::optional<uint64_t> measureHostTscKhz();

}  // namespace movik
