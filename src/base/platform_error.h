// An error of the virtualization platform: what failed, in whose terms.
#pragma once

#include <string>

namespace movik {

struct PlatformError {
  std::string description;
  std::string domain;
  long code = 0;
};

// The seam's own error domain, and its code for a configuration the platform
// cannot run.
inline constexpr const char* kPlatformErrorDomain = "MovikPlatformErrorDomain";
inline constexpr long kErrorInvalidVirtualMachineConfiguration = 2;
// A connect refused because the guest's device holds as many connections as
// it serves: the guest can cause it as often as it likes.
inline constexpr long kErrorTooManyConnections = 3;

}  // namespace movik
