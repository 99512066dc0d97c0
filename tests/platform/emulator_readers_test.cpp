// The emulator's monitor and message readers share the machine queue with
// everything else the machine does: an emulator that writes without pause
// must not hold it.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/qemu/emulator_output.h"
#include "platform/qemu/qmp_client.h"

namespace movik {
namespace {

constexpr std::chrono::seconds kWait{30};

// Writes the chunk over and over until it is let go of.
class Flood {
 public:
  Flood(UniqueFd fd, std::string chunk) : _fd(std::move(fd)), _chunk(std::move(chunk)) {
    fcntl(_fd.get(), F_SETFL, fcntl(_fd.get(), F_GETFL) | O_NONBLOCK);
    _thread = std::thread([this] { run(); });
  }
  ~Flood() {
    _stop = true;
    _thread.join();
  }
  uint64_t written() const { return _written; }

 private:
  void run() {
    size_t at = 0;  // whole lines, however the pipe takes them
    while (!_stop) {
      ssize_t n = write(_fd.get(), _chunk.data() + at, _chunk.size() - at);
      if (n > 0) {
        _written += static_cast<uint64_t>(n);
        at = (at + static_cast<size_t>(n)) % _chunk.size();
        continue;
      }
      pollfd ready{_fd.get(), POLLOUT, 0};
      poll(&ready, 1, 10);
    }
  }

  UniqueFd _fd;
  std::string _chunk;
  std::atomic<bool> _stop{false};
  std::atomic<uint64_t> _written{0};
  std::thread _thread;
};

// Whether a work item posted now runs while the reader is busy.
bool queueServed(WorkQueue& queue) {
  std::promise<void> served;
  queue.post([&] { served.set_value(); });
  return served.get_future().wait_for(kWait) == std::future_status::ready;
}

std::string repeated(const std::string& line, size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += line;
  return text;
}

TEST(EmulatorReaders, AFloodOnTheMonitorLeavesTheQueueServed) {
  WorkQueue queue("monitor-flood");
  queue.serveOnOwnThread();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::atomic<uint64_t> events{0};
  std::unique_ptr<QmpClient> client;
  queue.runAndWait([&] {
    // Each event takes the machine a moment, so that the writer always keeps
    // ahead of the reader, as a flooding emulator does.
    client = std::make_unique<QmpClient>(queue, UniqueFd(pair[0]), nullptr, [&](const nlohmann::json&) {
      ++events;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    });
    client->resume();
  });
  {
    Flood flood(UniqueFd(pair[1]), repeated("{\"event\": \"RTC_CHANGE\", \"data\": {\"offset\": 0}}\n", 65536));
    while (events == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(queueServed(queue)) << "the monitor's reader held the queue";
    EXPECT_GT(flood.written(), 0u);
  }
  queue.runAndWait([&] { client.reset(); });
}

// Standard error is a pipe; /dev/zero stands for one that is never empty.
TEST(EmulatorReaders, EndlessMessagesLeaveTheQueueServed) {
  WorkQueue queue("messages-flood");
  queue.serveOnOwnThread();
  UniqueFd zero(open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(zero);
  std::unique_ptr<EmulatorOutput> output;
  queue.runAndWait([&] {
    output = std::make_unique<EmulatorOutput>(queue, std::move(zero));
    output->resume();
  });
  EXPECT_TRUE(queueServed(queue)) << "the message reader held the queue";
  EXPECT_TRUE(queueServed(queue));
  queue.runAndWait([&] { output.reset(); });

  // A pipe written without pause, in lines: passed on all the same.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  queue.runAndWait([&] {
    output = std::make_unique<EmulatorOutput>(queue, UniqueFd(ends[0]));
    output->resume();
  });
  {
    Flood flood(UniqueFd(ends[1]), repeated("qemu: a message\n", 65536));
    while (flood.written() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(queueServed(queue)) << "the message reader held the queue";
  }
  std::string last;
  queue.runAndWait([&] {
    output->readAvailable();
    last = output->lastMessage();
    output.reset();
  });
  EXPECT_EQ(last, "qemu: a message");
}

}  // namespace
}  // namespace movik
