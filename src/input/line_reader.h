// Cuts a byte stream into lines, bounding how long one line may grow: the
// reader of the command channel, kept apart from the descriptor it reads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace movik {

// Longest line handled; one byte more and the line is thrown away.
inline constexpr size_t kLineLimit = 65536;

class LineReader {
 public:
  // onLine gets every complete, non-empty line without its newline; onTooLong
  // is called once per line as soon as it passes kLineLimit bytes.
  LineReader(std::function<void(const std::string& line)> onLine, std::function<void()> onTooLong);

  // Hands over the next bytes of the stream, in any split.
  void feed(std::string_view bytes);

  // Whether the rest of an overlong line is being thrown away.
  bool dropping() const { return _dropping; }

 private:
  std::function<void(const std::string&)> _onLine;
  std::function<void()> _onTooLong;
  std::string _pending;
  bool _dropping = false;
};

}  // namespace movik
