#include "input/command_parsing.h"

#include <string>

namespace movik {

std::optional<Json> parseCommandObject(std::string_view line) {
  // The parser takes a NUL byte for the end of its input, which would let
  // "{}" followed by a NUL and anything at all pass; no JSON text holds one.
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  Json value = Json::parse(line.begin(), line.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

CommandOp commandOp(const Json& command) {
  auto found = command.find("op");
  if (found == command.end() || !found->is_string()) return CommandOp::unknown;
  const std::string& op = found->get_ref<const std::string&>();
  if (op == "egress.open") return CommandOp::egressOpen;
  if (op == "egress.close") return CommandOp::egressClose;
  if (op == "stop") return CommandOp::stop;
  return CommandOp::unknown;
}

}  // namespace movik
