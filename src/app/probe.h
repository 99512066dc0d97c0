// `movik-vm --probe`: can this host and this executable run guests at all?
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace movik {

inline constexpr const char* kEntitlement = "com.apple.security.virtualization";

// Writes the one probe line and returns its status (0, 2, 3 or 4).
int probe();

// Writes {"probe":"error","message":...} and returns 4.
int probeError(std::optional<std::string_view> message);

// This process holds kEntitlement with the boolean value true.
bool hasEntitlement();

// text is present and holds word, case-sensitively.
bool names(const std::optional<std::string>& text, std::string_view word);

}  // namespace movik
