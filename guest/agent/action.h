// One action line of the agent's protocol, parsed. Pure: no input or output,
// so the host's tests check it directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace movik::agent {

enum class ActionKind {
  ping,
  console,
  diskWrite,
  diskRead,
  diskSpeed,
  sleep,
  poweroff,
  panic,
  hang,
  echo,
  sink,
  source,
  egressConnect,
  egressSend,
  egressRecv,
  egressRelay,
};

struct Action {
  ActionKind kind = ActionKind::ping;
  uint64_t offset = 0;        // disk-write, disk-read
  uint64_t length = 0;        // disk-read, sink, source, egress send; disk-speed in MiB
  uint64_t milliseconds = 0;  // sleep
  uint64_t seed = 0;          // source, egress send
  uint32_t port = 0;          // egress
  std::string text;           // console, disk-write
};

// Why a line is not an action, in words fit for an "error TEXT" reply.
struct ActionError {
  std::string text;
};

// The largest disk-read: its reply is one line of hex.
inline constexpr uint64_t kMaxDiskRead = 65536;

// The most a disk-speed writes: 4 GiB, well inside the helper's 8 GiB disk.
inline constexpr uint64_t kMaxDiskSpeedMiB = 4096;

std::variant<Action, ActionError> parseAction(std::string_view line);

// The action's first word, as the script's console lines name it.
std::string_view actionName(std::string_view line);

}  // namespace movik::agent
