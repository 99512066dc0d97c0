// `movik-vm --version`: which release this is, and the egress frame protocol
// it speaks.
#pragma once

namespace movik {

// Writes {"version":"X.Y.Z","egress":2} as one line and returns 0.
int printVersion();

}  // namespace movik
