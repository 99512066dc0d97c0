// Every writer through which the helper speaks: event lines on standard
// output, diagnostic lines on standard error, and the small texts they use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace movik {

struct PlatformError;

using Json = nlohmann::json;

// Writes one JSON object as one line of standard output: encoded before any
// lock, then written, ended and flushed under the stream's own lock.
void printLine(const Json& object);

// Like printLine, but leaves standard output locked for good: after this the
// calling thread must end the process, and no other thread writes a line.
void printLastLine(const Json& object);

// An event line: a copy of fields (or {}) with "event" set to name.
void printEvent(std::string_view name, const Json& fields = Json());

// {"event":"error","message":...}; no message becomes "unknown error".
void printError(std::optional<std::string_view> message);

// "movik-vm: " and the message, one line on standard error.
void diagnose(std::string_view message);

// One message site that must not flood standard error: one line a second.
struct LineLimit {
  int32_t printed = 0;
  uint64_t lastNs = 0;
  int64_t dropped = 0;
};

// -1 suppress, 0 write plainly, n > 0 write with the count of lines left out.
int64_t lineLimitTake(LineLimit& limit, uint64_t nowNs);

// diagnose, saying how many lines were left out before it (when any): for
// callers that pace with lineLimitTake themselves.
void diagnoseCounted(std::string_view message, int64_t leftOut);

// diagnose, paced by the caller's own LineLimit.
void limitedDiagnose(LineLimit& limit, std::string_view message);

// Nanoseconds of the monotonic clock.
uint64_t monotonicNs();

// The system's text for the current errno.
std::string errnoText();

// "description (domain code)".
std::string describe(const PlatformError& error);

// printError(message), then the status of a refused run.
int refuse(std::string_view message);

// Whether the bytes are valid UTF-8: text that is not counts as no text.
bool isUtf8(std::string_view bytes);

}  // namespace movik
