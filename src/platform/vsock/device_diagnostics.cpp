#include "platform/vsock/device_diagnostics.h"

#include <pthread.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/reporting.h"

namespace movik {
namespace {

// Lines waiting for the writer; more are dropped and counted.
constexpr size_t kWaitingLines = 32;

class DiagnosticWriter {
 public:
  void pacedLine(GuestFault kind, std::string message) {
    std::lock_guard<std::mutex> held(_lock);
    int64_t leftOut = lineLimitTake(_limits[static_cast<size_t>(kind)], monotonicNs());
    if (leftOut >= 0) queueLocked(std::move(message), leftOut);
  }

  void line(std::string message) {
    std::lock_guard<std::mutex> held(_lock);
    queueLocked(std::move(message), 0);
  }

  bool drain(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> held(_lock);
    return _changed.wait_for(held, limit, [this] { return _lines.empty() && !_writing; });
  }

 private:
  void queueLocked(std::string message, int64_t leftOut) {
    if (_lines.size() >= kWaitingLines) {
      _dropped += 1 + leftOut;
      return;
    }
    _lines.emplace_back(std::move(message), leftOut + std::exchange(_dropped, 0));
    // The writer lives as long as the process: lines come from any device
    // the process makes, and none of them may wait for it to start or end.
    if (!_writerStarted) {
      _writerStarted = true;
      std::thread([this] { write(); }).detach();
    }
    _changed.notify_all();
  }

  void write() {
    pthread_setname_np(pthread_self(), "movik-vsock-err");
    std::unique_lock<std::mutex> held(_lock);
    for (;;) {
      _changed.wait(held, [this] { return !_lines.empty(); });
      auto [message, leftOut] = std::move(_lines.front());
      _lines.pop_front();
      _writing = true;
      held.unlock();
      diagnoseCounted(message, leftOut);
      held.lock();
      _writing = false;
      _changed.notify_all();
    }
  }

  std::mutex _lock;
  std::condition_variable _changed;
  std::array<LineLimit, kGuestFaultKinds> _limits{};
  std::deque<std::pair<std::string, int64_t>> _lines;
  int64_t _dropped = 0;
  bool _writerStarted = false;
  bool _writing = false;
};

DiagnosticWriter& writer() {
  // Never destroyed: its thread may still be writing when the process ends.
  static DiagnosticWriter* const instance = new DiagnosticWriter;
  return *instance;
}

}  // namespace

void reportGuestFault(GuestFault kind, const std::string& message) {
  // An egress stream's lines speak of its frames, as the ports' own do.
  writer().pacedLine(kind, kind == GuestFault::brokenFrames ? message : "vsock: " + message);
}

void reportDeviceProblem(const std::string& message) { writer().line("vsock: " + message); }

bool drainDeviceDiagnostics(std::chrono::milliseconds limit) { return writer().drain(limit); }

}  // namespace movik
