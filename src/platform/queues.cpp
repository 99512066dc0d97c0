#include "platform/queues.h"

#include <pthread.h>

#include <asio.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace movik {

struct WorkQueue::State {
  explicit State(std::string name) : label(std::move(name)), context(1), keepRunning(context.get_executor()) {}

  std::string label;
  asio::io_context context;
  // Keeps run() serving while the queue is empty.
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning;
  std::thread thread;
};

WorkQueue::WorkQueue(std::string label) : _state(std::make_unique<State>(std::move(label))) {}

WorkQueue::~WorkQueue() {
  _state->keepRunning.reset();
  _state->context.stop();
  if (_state->thread.joinable()) _state->thread.join();
}

const std::string& WorkQueue::label() const { return _state->label; }

void WorkQueue::post(std::function<void()> item) { asio::post(_state->context, std::move(item)); }

void WorkQueue::runAndWait(std::function<void()> item) {
  if (isCurrent()) {
    item();
    return;
  }
  std::mutex lock;
  std::condition_variable doneChanged;
  bool done = false;
  post([&] {
    item();
    std::lock_guard<std::mutex> held(lock);
    done = true;
    doneChanged.notify_one();
  });
  std::unique_lock<std::mutex> held(lock);
  doneChanged.wait(held, [&] { return done; });
}

void WorkQueue::after(std::chrono::nanoseconds delay, std::function<void()> item) {
  // The timer is made by the queue itself, so the delay runs from a moment no
  // earlier than this call.
  post([this, delay, item = std::move(item)]() mutable {
    auto timer = std::make_shared<asio::steady_timer>(_state->context, delay);
    timer->async_wait([timer, item = std::move(item)](const asio::error_code& error) {
      if (!error) item();
    });
  });
}

void WorkQueue::serveOnOwnThread() {
  _state->thread = std::thread([state = _state.get()] {
    // Named after the queue, so that a debugger or top shows which it is.
    pthread_setname_np(pthread_self(), state->label.substr(0, 15).c_str());
    state->context.run();
  });
}

void WorkQueue::serveForever() {
  for (;;) {
    _state->context.run();
    _state->context.restart();
  }
}

bool WorkQueue::isCurrent() const { return _state->context.get_executor().running_in_this_thread(); }

asio::io_context& WorkQueue::context() { return _state->context; }

WorkQueue& mainQueue() {
  // Never destroyed: the process ends with _exit while queues still run.
  static WorkQueue* queue = new WorkQueue("main");
  return *queue;
}

namespace {

// What a source shares with its pending waits, which may outlive the source
// object itself by one turn of the queue.
struct ReadWatch : std::enable_shared_from_this<ReadWatch> {
  ReadWatch(WorkQueue& q, int fd, std::function<void()> h) : queue(q), descriptor(q.context()), handler(std::move(h)) {
    asio::error_code error;
    descriptor.assign(fd, error);
    // A descriptor the loop cannot take is left to the handler's own read,
    // which then sees the error.
    if (error) pollable = false;
  }
  ~ReadWatch() { finish(); }

  WorkQueue& queue;
  asio::posix::stream_descriptor descriptor;
  std::function<void()> handler;
  std::atomic<bool> cancelled{false};
  bool pollable = true;

  void arm() {
    if (cancelled) return finish();
    if (!pollable) {
      // epoll cannot watch this descriptor (a regular file, /dev/null): it
      // never blocks, so it is always readable.
      asio::post(queue.context(), [self = shared_from_this()] { self->deliver(); });
      return;
    }
    descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                          [self = shared_from_this()](const asio::error_code& error) {
                            if (error == asio::error::operation_not_supported) {
                              self->pollable = false;
                            } else if (error) {
                              return self->finish();
                            }
                            self->deliver();
                          });
  }

  void deliver() {
    if (cancelled) return finish();
    handler();
    arm();
  }

  // A wait under way ends with an error and finishes the watch; a watch never
  // armed is finished here.
  void stop(bool armed) {
    if (descriptor.is_open()) {
      asio::error_code ignored;
      descriptor.cancel(ignored);
    }
    if (!armed) finish();
  }

  // The descriptor belongs to the caller: never closed here.
  void finish() {
    if (descriptor.is_open()) descriptor.release();
    handler = nullptr;
  }
};

struct SignalWatch : std::enable_shared_from_this<SignalWatch> {
  SignalWatch(WorkQueue& q, int signal, std::function<void()> h)
      : queue(q), signals(q.context()), number(signal), handler(std::move(h)) {}

  WorkQueue& queue;
  asio::signal_set signals;
  int number;
  std::function<void()> handler;
  std::atomic<bool> cancelled{false};

  void arm() {
    signals.async_wait([self = shared_from_this()](const asio::error_code& error, int) {
      if (error || self->cancelled) return;
      self->handler();
      self->arm();
    });
  }

  void stop(bool) {
    asio::error_code ignored;
    signals.cancel(ignored);
  }
};

// The source a caller holds over a watch that lives on its queue: resume arms
// the watch once, cancel stops it there, since asio objects are touched on
// their queue only.
template <class Watch>
class QueuedSource final : public EventSource {
 public:
  explicit QueuedSource(std::shared_ptr<Watch> watch) : _watch(std::move(watch)) {}
  ~QueuedSource() override { cancel(); }

  void resume() override {
    if (_resumed.exchange(true)) return;
    _watch->queue.post([watch = _watch] { watch->arm(); });
  }

  void cancel() override {
    if (_watch->cancelled.exchange(true)) return;
    _watch->queue.post([watch = _watch, armed = _resumed.load()] { watch->stop(armed); });
  }

 private:
  std::shared_ptr<Watch> _watch;
  std::atomic<bool> _resumed{false};
};

}  // namespace

std::unique_ptr<EventSource> makeReadSource(WorkQueue& queue, int fd, std::function<void()> handler) {
  return std::make_unique<QueuedSource<ReadWatch>>(std::make_shared<ReadWatch>(queue, fd, std::move(handler)));
}

std::unique_ptr<EventSource> makeSignalSource(WorkQueue& queue, int signal, std::function<void()> handler) {
  auto watch = std::make_shared<SignalWatch>(queue, signal, std::move(handler));
  // Added at once, not at resume: from here on a delivery is queued for the
  // source instead of being lost to an ignored action.
  asio::error_code error;
  watch->signals.add(signal, error);
  if (error) return nullptr;
  return std::make_unique<QueuedSource<SignalWatch>>(std::move(watch));
}

}  // namespace movik
