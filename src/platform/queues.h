// Work queues and event sources: the main queue, served by the main thread
// for good, and serial queues such as the machine queue. A queue runs one
// item at a time, in the order posted; a timer's item runs on its queue no
// earlier than its delay.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace asio {
class io_context;
}

namespace movik {

class WorkQueue {
 public:
  explicit WorkQueue(std::string label);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  const std::string& label() const;

  // Queues the item and returns at once.
  void post(std::function<void()> item);

  // Queues the item and waits until it has run. Never call it from an item
  // of the same queue.
  void runAndWait(std::function<void()> item);

  // A one-shot timer: runs the item on this queue after the delay.
  void after(std::chrono::nanoseconds delay, std::function<void()> item);

  // Starts the one thread that serves this queue from now on.
  void serveOnOwnThread();

  // Serves this queue on the calling thread; never returns.
  [[noreturn]] void serveForever();

  // Whether the calling thread is the one serving this queue.
  bool isCurrent() const;

  // For event sources built on the same event loop.
  asio::io_context& context();

 private:
  struct State;
  std::unique_ptr<State> _state;
};

// The process's main queue.
WorkQueue& mainQueue();

// An event source delivers its handler on one queue until cancelled. It is
// made suspended; resume starts it.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual void resume() = 0;
  virtual void cancel() = 0;
};

// Calls the handler on the queue whenever the descriptor has data to read (or
// its end), as long as data is left: the handler need not read all of it. A
// descriptor that epoll cannot watch, such as a regular file or /dev/null, is
// taken as always readable: the handler is called again and again until the
// source is cancelled. The descriptor stays the caller's; cancel (also from
// within the handler) stops the calls from the next turn of the queue on.
std::unique_ptr<EventSource> makeReadSource(WorkQueue& queue, int fd, std::function<void()> handler);

// Calls the handler on the queue for each delivery of the signal. Making the
// source replaces the signal's ignored or default action with the source's at
// once; deliveries before resume are kept for it. None when the signal cannot
// be watched.
std::unique_ptr<EventSource> makeSignalSource(WorkQueue& queue, int signal, std::function<void()> handler);

}  // namespace movik
