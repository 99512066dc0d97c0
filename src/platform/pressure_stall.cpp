#include "platform/pressure_stall.h"

#include <fcntl.h>
#include <unistd.h>

#include <asio.hpp>

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/unique_fd.h"

namespace movik {
namespace {

// One trigger file, open for as long as the trigger should live.
UniqueFd openTrigger(const std::string& path, const char* trigger) {
  UniqueFd fd(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fd;
  size_t length = std::strlen(trigger) + 1;
  if (write(fd.get(), trigger, length) != static_cast<ssize_t>(length)) fd.reset();
  return fd;
}

struct Trigger {
  Trigger(asio::io_context& context, unsigned l) : descriptor(context), level(l) {}
  asio::posix::stream_descriptor descriptor;  // owns the trigger's descriptor
  unsigned level;
};

struct StallWatch : std::enable_shared_from_this<StallWatch> {
  StallWatch(WorkQueue& q, std::function<void(unsigned)> h) : queue(q), handler(std::move(h)) {}

  WorkQueue& queue;
  std::function<void(unsigned)> handler;
  std::vector<std::unique_ptr<Trigger>> triggers;
  std::atomic<bool> cancelled{false};

  void arm(Trigger& trigger) {
    trigger.descriptor.async_wait(asio::posix::descriptor_base::wait_error,
                                  [self = shared_from_this(), &trigger](const asio::error_code& error) {
                                    if (error || self->cancelled) return;
                                    self->handler(trigger.level);
                                    self->arm(trigger);
                                  });
  }

  void stop() {
    for (auto& trigger : triggers) {
      asio::error_code ignored;
      trigger->descriptor.close(ignored);
    }
  }
};

class StallSource final : public EventSource {
 public:
  explicit StallSource(std::shared_ptr<StallWatch> watch) : _watch(std::move(watch)) {}
  ~StallSource() override { cancel(); }

  void resume() override {
    if (_resumed.exchange(true)) return;
    _watch->queue.post([watch = _watch] {
      for (auto& trigger : watch->triggers) watch->arm(*trigger);
    });
  }

  void cancel() override {
    if (_watch->cancelled.exchange(true)) return;
    _watch->queue.post([watch = _watch] { watch->stop(); });
  }

 private:
  std::shared_ptr<StallWatch> _watch;
  std::atomic<bool> _resumed{false};
};

}  // namespace

std::unique_ptr<EventSource> makePressureStallSource(WorkQueue& queue, unsigned mask,
                                                     std::function<void(unsigned)> handler, const std::string& path) {
  auto watch = std::make_shared<StallWatch>(queue, std::move(handler));
  const std::pair<unsigned, const char*> levels[] = {{kMemoryPressureWarn, kPressureWarnTrigger},
                                                     {kMemoryPressureCritical, kPressureCriticalTrigger}};
  for (const auto& [level, text] : levels) {
    if ((mask & level) == 0) continue;
    UniqueFd fd = openTrigger(path, text);
    if (!fd) continue;
    asio::error_code error;
    auto trigger = std::make_unique<Trigger>(queue.context(), level);
    trigger->descriptor.assign(fd.get(), error);
    if (error) continue;
    fd.release();
    watch->triggers.push_back(std::move(trigger));
  }
  if (watch->triggers.empty()) return nullptr;
  return std::make_unique<StallSource>(std::move(watch));
}

}  // namespace movik
