#include "platform/qemu/emulator_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/reporting.h"

namespace movik {
namespace {

constexpr size_t kLongestMessage = 512;
// Reads of one turn of the queue: an emulator that writes without pause
// must not hold the queue from everything else the machine does.
constexpr int kReadsPerTurn = 16;

// Control characters reach no terminal as themselves: an escape sequence or
// a bell in what the emulator wrote shows as its code, "\x1b".
std::string escapeControls(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string escaped;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      escaped += "\\x";
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xf];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace

EmulatorOutput::EmulatorOutput(WorkQueue& queue, UniqueFd readEnd)
    : _queue(queue), _readEnd(std::move(readEnd)), _self(std::make_shared<EmulatorOutput*>(this)) {
  fcntl(_readEnd.get(), F_SETFL, fcntl(_readEnd.get(), F_GETFL) | O_NONBLOCK);
  _source = makeReadSource(queue, _readEnd.get(), [this] { readTurn(); });
}

EmulatorOutput::~EmulatorOutput() {
  if (_source) _source->cancel();
}

void EmulatorOutput::resume() { _source->resume(); }

void EmulatorOutput::readAvailable() {
  // Once the emulator has ended, what is left is finite.
  while (readSome(kReadsPerTurn)) {
  }
}

void EmulatorOutput::readTurn() {
  if (!readSome(kReadsPerTurn) || _readSoon) return;
  // More is waiting: it is read on a later turn, after whatever else queued.
  _readSoon = true;
  std::weak_ptr<EmulatorOutput*> self = _self;
  _queue.post([self] {
    std::shared_ptr<EmulatorOutput*> alive = self.lock();
    if (!alive) return;
    (*alive)->_readSoon = false;
    (*alive)->readTurn();
  });
}

bool EmulatorOutput::readSome(int reads) {
  if (_closed) return false;
  char buffer[4096];
  for (int done = 0; done < reads;) {
    ssize_t n = read(_readEnd.get(), buffer, sizeof buffer);
    if (n > 0) {
      ++done;
      take(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    _closed = true;
    _source->cancel();
    if (!_line.empty()) endLine();
    return false;
  }
  return true;
}

void EmulatorOutput::take(const char* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] == '\n') {
      endLine();
    } else if (_line.size() < kLongestMessage && bytes[i] != '\r') {
      _line.push_back(bytes[i]);
    }
  }
}

void EmulatorOutput::endLine() {
  if (_line.empty()) return;
  // Text only: whatever else the emulator wrote is not passed on.
  _line = isUtf8(_line) ? escapeControls(_line) : "(a message that is not text)";
  static LineLimit limit;
  limitedDiagnose(limit, "emulator: " + _line);
  _last = std::move(_line);
  _line.clear();
}

std::string EmulatorOutput::lastMessage() const { return _line.empty() ? _last : _line; }

}  // namespace movik
