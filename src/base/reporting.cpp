#include "base/reporting.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/platform_error.h"

namespace movik {
namespace {

std::string encode(const Json& object) {
  // Replacing never throws on text that is not valid UTF-8.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void writeLineLocked(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void writeDiagnostic(std::string_view message, int64_t count) {
  // One formatted write per line keeps lines whole across threads.
  if (count > 0) {
    std::fprintf(stderr, "movik-vm: %.*s (%lld more since the last line)\n",
                 static_cast<int>(message.size()), message.data(),
                 static_cast<long long>(count));
  } else {
    std::fprintf(stderr, "movik-vm: %.*s\n", static_cast<int>(message.size()),
                 message.data());
  }
}

}  // namespace

void printLine(const Json& object) {
  std::string bytes = encode(object);
  flockfile(stdout);
  writeLineLocked(bytes);
  funlockfile(stdout);
}

void printLastLine(const Json& object) {
  std::string bytes = encode(object);
  flockfile(stdout);
  writeLineLocked(bytes);
}

void printEvent(std::string_view name, const Json& fields) {
  Json line = fields.is_object() ? fields : Json::object();
  line["event"] = std::string(name);
  printLine(line);
}

void printError(std::optional<std::string_view> message) {
  printEvent("error", Json{{"message", std::string(message.value_or("unknown error"))}});
}

void diagnose(std::string_view message) { writeDiagnostic(message, 0); }

void diagnoseCounted(std::string_view message, int64_t leftOut) { writeDiagnostic(message, leftOut); }

int64_t lineLimitTake(LineLimit& limit, uint64_t nowNs) {
  // A time before the last line's (a caller that read the clock earlier)
  // belongs to that line's second.
  if (limit.printed != 0 && (nowNs < limit.lastNs || nowNs - limit.lastNs < 1'000'000'000ULL)) {
    limit.dropped += 1;
    return -1;
  }
  int64_t n = limit.dropped;
  limit.printed = 1;
  limit.lastNs = nowNs;
  limit.dropped = 0;
  return n;
}

void limitedDiagnose(LineLimit& limit, std::string_view message) {
  static std::mutex lock;
  std::lock_guard<std::mutex> held(lock);
  // Read under the lock, so that the times the limit sees never go back.
  int64_t n = lineLimitTake(limit, monotonicNs());
  if (n >= 0) writeDiagnostic(message, n);
}

uint64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(now.tv_nsec);
}

std::string errnoText() {
  int saved = errno;
  char buffer[256];
  // The GNU strerror_r returns the text, which may not be in buffer.
  const char* text = strerror_r(saved, buffer, sizeof buffer);
  errno = saved;
  return text;
}

std::string describe(const PlatformError& error) {
  return error.description + " (" + error.domain + " " + std::to_string(error.code) + ")";
}

int refuse(std::string_view message) {
  printError(message);
  return 64;
}

bool isUtf8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1; cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2; cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3; cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= n) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(bytes[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace movik
