#include "script.h"

namespace movik::agent {

std::optional<std::vector<std::string>> parseScript(std::string_view block) {
  block = block.substr(0, kScriptBlockSize);
  std::string magicLine = std::string(kScriptMagic) + "\n";
  if (block.substr(0, magicLine.size()) != magicLine) return std::nullopt;
  block.remove_prefix(magicLine.size());
  block = block.substr(0, block.find('\0'));
  std::vector<std::string> lines;
  while (!block.empty()) {
    size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace movik::agent
