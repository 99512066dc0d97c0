/*
 * Checks the work queue and its event sources against a real queue thread, real pipes, files and
 * signals. The fixture starts a queue served by its own thread, and each test hands it items,
 * timers or sources from the test's thread. State that handlers change is read back through
 * runAndWait or after a promise is set, so the tests need no locks. Readiness and cancelling take
 * effect on the other thread, which is why some tests poll with short sleeps.
 */
#include "platform/queues.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "support/temp_dir.h"

namespace movik {
namespace {

using namespace std::chrono_literals;

class Queue : public ::testing::Test {
 protected:
  Queue() { queue.serveOnOwnThread(); }
  WorkQueue queue{"test"};
};

TEST_F(Queue, RunsItemsOneAtATimeInTheOrderPosted) {
  std::vector<int> order;  // touched by the queue only, read after runAndWait
  std::atomic<int> running{0};
  bool overlapped = false;
  for (int i = 0; i < 2000; ++i) {
    queue.post([&, i] {
      // fetch_add returns the value from before the addition, so anything but 0 means another item
      // is between its own add and subtract.
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  // An empty item posted last: when it has run, the 2000 before it have run too.
  queue.runAndWait([] {});
  ASSERT_EQ(order.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
}

TEST_F(Queue, RunAndWaitRunsOnTheQueueAndReturnsAfterTheItem) {
  bool onQueue = false;
  int value = 0;
  EXPECT_FALSE(queue.isCurrent());
  queue.runAndWait([&] {
    onQueue = queue.isCurrent();
    // Without the pause, a runAndWait that returned too early could still find 42 by luck.
    std::this_thread::sleep_for(20ms);
    value = 42;
  });
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(value, 42);
  // From an item of the same queue it runs in place instead of waiting for
  // itself.
  int nested = 0;
  queue.runAndWait([&] { queue.runAndWait([&] { nested = 1; }); });
  EXPECT_EQ(nested, 1);
}

TEST_F(Queue, TimersRunNoEarlierThanTheirDelayAndInTheOrderOfTheirDeadlines) {
  std::promise<void> done;
  std::vector<std::string> order;
  std::chrono::steady_clock::duration waited{};
  auto posted = std::chrono::steady_clock::now();
  // The longer delay is registered first, so running timers in the order of registration would
  // give the wrong result. As the last to run, it also ends the wait.
  queue.after(60ms, [&] {
    order.push_back("late");
    done.set_value();
  });
  queue.after(30ms, [&] {
    waited = std::chrono::steady_clock::now() - posted;
    order.push_back("early");
  });
  queue.post([&] { order.push_back("posted"); });
  done.get_future().wait();
  EXPECT_GE(waited, 30ms);
  EXPECT_EQ(order, (std::vector<std::string>{"posted", "early", "late"}));
}

// Reads 16 KiB or less per call, as the program's read handlers do.
struct Reader {
  int fd;
  std::unique_ptr<EventSource> source;
  size_t total = 0;
  int calls = 0;
  bool ended = false;
  // Runs on the queue. The end of the data cancels the source from inside its own handler.
  void read() {
    ++calls;
    char buffer[16384];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) total += static_cast<size_t>(n);
    if (n == 0) {
      ended = true;
      source->cancel();
    }
  }
};

TEST_F(Queue, ReadSourceOnAPipeCallsAgainWhileDataIsLeft) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  Reader reader{readEnd.get()};
  reader.source = makeReadSource(queue, readEnd.get(), [&] { reader.read(); });
  reader.source->resume();
  // More than one read's worth in one go: no further write raises the rest.
  std::string bytes(40000, 'x');
  // Fits in a pipe's default 64 KiB, so the write does not block, yet takes three reads: 16384,
  // 16384 and 7232 bytes.
  ASSERT_EQ(write(writeEnd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  for (int i = 0; i < 2000; ++i) {
    size_t total = 0;
    queue.runAndWait([&] { total = reader.total; });
    if (total == bytes.size()) break;
    std::this_thread::sleep_for(5ms);
  }
  writeEnd.reset();
  bool ended = false;
  for (int i = 0; i < 2000 && !ended; ++i) {
    queue.runAndWait([&] { ended = reader.ended; });
    if (!ended) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(ended);
  int calls = 0;
  queue.runAndWait([&] { calls = reader.calls; });
  std::this_thread::sleep_for(20ms);
  queue.runAndWait([&] {
    EXPECT_EQ(reader.total, bytes.size());
    EXPECT_EQ(reader.calls, calls) << "called again after cancel";
  });
  // The descriptor is still the caller's.
  EXPECT_NE(fcntl(readEnd.get(), F_GETFD), -1);
}

TEST_F(Queue, ReadSourceTakesFilesEpollCannotWatchAsAlwaysReadable) {
  test::TempDir dir;
  std::string content(50000, 'f');
  for (std::string path : {dir.write("input", content), std::string("/dev/null")}) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    std::promise<void> ended;
    Reader reader{fd.get()};
    reader.source = makeReadSource(queue, fd.get(), [&] {
      reader.read();
      // A second set_value would throw, so this also relies on no call following the cancel in
      // read().
      if (reader.ended) ended.set_value();
    });
    reader.source->resume();
    ended.get_future().wait();
    // Also waits out the handler call that set the promise, before the locals it uses go.
    queue.runAndWait([&] { EXPECT_EQ(reader.total, path == "/dev/null" ? 0u : content.size()) << path; });
    EXPECT_NE(fcntl(fd.get(), F_GETFD), -1);
  }
}

TEST_F(Queue, SignalSourceReplacesAnIgnoredAction) {
  // The kernel discards an ignored signal, so delivery below depends on the source changing this
  // action.
  signal(SIGUSR1, SIG_IGN);
  std::promise<void> delivered;
  std::unique_ptr<EventSource> source = makeSignalSource(queue, SIGUSR1, [&] { delivered.set_value(); });
  ASSERT_NE(source, nullptr);
  source->resume();
  kill(getpid(), SIGUSR1);
  EXPECT_EQ(delivered.get_future().wait_for(30s), std::future_status::ready);
  source->cancel();
  queue.runAndWait([] {});
}

}  // namespace
}  // namespace movik
