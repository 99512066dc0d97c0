#include "platform/pressure_stall.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/unique_fd.h"

namespace movik {
namespace {

bool hostTakesTrigger(const char* trigger) {
  UniqueFd fd(open(kMemoryPressurePath, O_RDWR | O_NONBLOCK | O_CLOEXEC));
  size_t length = std::strlen(trigger) + 1;
  return fd && write(fd.get(), trigger, length) == static_cast<ssize_t>(length);
}

TEST(PressureStall, NoSourceWhereTheHostOffersNoTrigger) {
  WorkQueue queue("test");
  queue.serveOnOwnThread();
  auto ignore = [](unsigned) {};
  EXPECT_EQ(makePressureStallSource(queue, kMemoryPressureWarn | kMemoryPressureCritical, ignore,
                                    "/nonexistent/pressure/memory"),
            nullptr);
  EXPECT_EQ(makePressureStallSource(queue, 0, ignore), nullptr) << "no level asked for";
}

TEST(PressureStall, BothTriggersAreAcceptedByThisHost) {
  if (access(kMemoryPressurePath, W_OK) != 0) GTEST_SKIP() << "this host has no pressure stall information";
  // The thresholds must be ones the kernel takes from an ordinary process.
  EXPECT_TRUE(hostTakesTrigger(kPressureWarnTrigger));
  EXPECT_TRUE(hostTakesTrigger(kPressureCriticalTrigger));
  WorkQueue queue("test");
  queue.serveOnOwnThread();
  std::unique_ptr<EventSource> source =
      makePressureStallSource(queue, kMemoryPressureWarn | kMemoryPressureCritical, [](unsigned) {});
  ASSERT_NE(source, nullptr);
  source->resume();
  source->cancel();
  queue.runAndWait([] {});
}

}  // namespace
}  // namespace movik
