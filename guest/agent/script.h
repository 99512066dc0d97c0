// The scripted actions a test leaves at the start of the data disk before the
// boot. Pure, so the host's tests check it directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movik::agent {

// The block the agent reads from the start of the data disk.
inline constexpr size_t kScriptBlockSize = 4096;

// The line that marks a block as a script.
inline constexpr std::string_view kScriptMagic = "movik-actions";

// The action lines of a block: every line after the first up to the first NUL
// byte or the end of the block, empty lines left out. Nothing when the block
// does not start with the magic line.
std::optional<std::vector<std::string>> parseScript(std::string_view block);

}  // namespace movik::agent
