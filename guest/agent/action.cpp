#include "action.h"

#include <optional>
#include <vector>

namespace movik::agent {
namespace {

// Splits off the first word; the rest starts after exactly one space.
std::pair<std::string_view, std::string_view> splitWord(std::string_view text) {
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return {text, {}};
  return {text.substr(0, space), text.substr(space + 1)};
}

// Every word, empty ones too: "a  b" and "a " are not plain words.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> result;
  for (;;) {
    size_t space = text.find(' ');
    result.push_back(text.substr(0, space));
    if (space == std::string_view::npos) return result;
    text.remove_prefix(space + 1);
  }
}

// Plain decimal: digits only, no sign, no overflow.
std::optional<uint64_t> parseNumber(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

ActionError badNumber(std::string_view what) { return {"bad " + std::string(what)}; }

ActionError wrongArguments(std::string_view name) {
  return {"wrong arguments for " + std::string(name)};
}

std::variant<Action, ActionError> parseEgress(const std::vector<std::string_view>& args) {
  if (args.size() < 2) return wrongArguments("egress");
  auto port = parseNumber(args[0]);
  if (!port || *port > UINT32_MAX) return badNumber("port");
  Action action;
  action.port = static_cast<uint32_t>(*port);
  std::string_view mode = args[1];
  if (mode == "connect" || mode == "recv" || mode == "relay") {
    if (args.size() != 2) return wrongArguments("egress " + std::string(mode));
    action.kind = mode == "connect" ? ActionKind::egressConnect
                  : mode == "recv"  ? ActionKind::egressRecv
                                    : ActionKind::egressRelay;
    return action;
  }
  if (mode == "send") {
    if (args.size() != 4) return wrongArguments("egress send");
    auto length = parseNumber(args[2]);
    if (!length) return badNumber("length");
    auto seed = parseNumber(args[3]);
    if (!seed) return badNumber("seed");
    action.kind = ActionKind::egressSend;
    action.length = *length;
    action.seed = *seed;
    return action;
  }
  return ActionError{"unknown egress mode " + std::string(mode)};
}

}  // namespace

std::string_view actionName(std::string_view line) { return splitWord(line).first; }

std::variant<Action, ActionError> parseAction(std::string_view line) {
  auto [name, rest] = splitWord(line);
  Action action;
  // Texts keep their spaces; everything else is words.
  if (name == "console") {
    action.kind = ActionKind::console;
    action.text = std::string(rest);
    return action;
  }
  if (name == "disk-write") {
    auto [offsetWord, text] = splitWord(rest);
    auto offset = parseNumber(offsetWord);
    if (!offset) return badNumber("offset");
    if (text.empty()) return wrongArguments(name);
    action.kind = ActionKind::diskWrite;
    action.offset = *offset;
    action.text = std::string(text);
    return action;
  }
  bool hasArguments = line.size() > name.size();
  std::vector<std::string_view> args = hasArguments ? words(rest) : std::vector<std::string_view>{};
  auto noArguments = [&](ActionKind kind) -> std::variant<Action, ActionError> {
    if (!args.empty()) return wrongArguments(name);
    action.kind = kind;
    return action;
  };
  if (name == "ping") return noArguments(ActionKind::ping);
  if (name == "poweroff") return noArguments(ActionKind::poweroff);
  if (name == "panic") return noArguments(ActionKind::panic);
  if (name == "hang") return noArguments(ActionKind::hang);
  if (name == "echo") return noArguments(ActionKind::echo);
  if (name == "disk-read") {
    if (args.size() != 2) return wrongArguments(name);
    auto offset = parseNumber(args[0]);
    if (!offset) return badNumber("offset");
    auto length = parseNumber(args[1]);
    if (!length || *length > kMaxDiskRead) return badNumber("length");
    action.kind = ActionKind::diskRead;
    action.offset = *offset;
    action.length = *length;
    return action;
  }
  if (name == "disk-speed") {
    if (args.size() != 1) return wrongArguments(name);
    auto mebibytes = parseNumber(args[0]);
    if (!mebibytes || *mebibytes == 0 || *mebibytes > kMaxDiskSpeedMiB) return badNumber("size");
    action.kind = ActionKind::diskSpeed;
    action.length = *mebibytes;
    return action;
  }
  if (name == "sleep") {
    if (args.size() != 1) return wrongArguments(name);
    auto milliseconds = parseNumber(args[0]);
    if (!milliseconds) return badNumber("time");
    action.kind = ActionKind::sleep;
    action.milliseconds = *milliseconds;
    return action;
  }
  if (name == "sink") {
    if (args.size() != 1) return wrongArguments(name);
    auto length = parseNumber(args[0]);
    if (!length) return badNumber("length");
    action.kind = ActionKind::sink;
    action.length = *length;
    return action;
  }
  if (name == "source") {
    if (args.size() != 2) return wrongArguments(name);
    auto length = parseNumber(args[0]);
    if (!length) return badNumber("length");
    auto seed = parseNumber(args[1]);
    if (!seed) return badNumber("seed");
    action.kind = ActionKind::source;
    action.length = *length;
    action.seed = *seed;
    return action;
  }
  if (name == "egress") return parseEgress(args);
  if (name.empty()) return ActionError{"empty action"};
  return ActionError{"unknown action " + std::string(name)};
}

}  // namespace movik::agent
