#include "input/line_reader.h"

#include <utility>

namespace movik {

LineReader::LineReader(std::function<void(const std::string&)> onLine, std::function<void()> onTooLong)
    : _onLine(std::move(onLine)), _onTooLong(std::move(onTooLong)) {}

void LineReader::feed(std::string_view bytes) {
  size_t position = 0;
  while (position < bytes.size()) {
    size_t newline = bytes.find('\n', position);
    size_t end = newline == std::string_view::npos ? bytes.size() : newline;
    if (!_dropping) _pending.append(bytes.data() + position, end - position);
    // Told before the newline arrives, so a parent sees the fault while it
    // is still writing the line.
    if (_pending.size() > kLineLimit) {
      _onTooLong();
      _pending.clear();
      _dropping = true;
    }
    if (newline == std::string_view::npos) return;
    if (!_dropping && !_pending.empty()) _onLine(_pending);
    _pending.clear();
    _dropping = false;
    position = newline + 1;
  }
}

}  // namespace movik
