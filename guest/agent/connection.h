// One control connection: its action lines and the stream actions that carry
// bytes after their reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "io.h"

namespace movik::agent {

class Console;

// The longest action line a connection takes.
inline constexpr size_t kMaxLineLength = 4096;

class Connection {
 public:
  explicit Connection(Fd socket) : _socket(std::move(socket)) {}

  // Serves action lines until the client ends or a stream action ends the
  // connection.
  void serve(Console& console);

 private:
  // The next line without its newline; nothing at the end of the stream, on
  // an error or when a line is too long.
  std::optional<std::string> readLine();
  // Bytes that came after the last line, then the socket's own.
  ssize_t readBytes(unsigned char* out, size_t length);
  bool reply(std::string_view line);

  void echo();
  std::string sink(uint64_t length);
  void source(uint64_t length, uint64_t seed);
  void relay(uint32_t port);
  // After the agent has ended its side: waits for the client's end, so that
  // closing never throws away bytes the client still sends.
  void drainUntilEnd();

  Fd _socket;
  std::string _buffered;
};

}  // namespace movik::agent
