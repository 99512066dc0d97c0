#include "platform/host_checks.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include "support/temp_dir.h"

namespace movik {
namespace {

TEST(HostChecks, KvmCountsOnlyAsADeviceServedByKvmIntelOrKvmAmd) {
  test::TempDir modules;
  // /dev/null stands in for the device: a character device anyone may open.
  EXPECT_FALSE(hostHasKvm("/dev/null", modules.path()));
  modules.folder("kvm");  // the generic module alone is no hardware support
  EXPECT_FALSE(hostHasKvm("/dev/null", modules.path()));
  modules.folder("kvm_amd");
  EXPECT_TRUE(hostHasKvm("/dev/null", modules.path()));
  EXPECT_FALSE(hostHasKvm(modules / "missing", modules.path()));
  EXPECT_FALSE(hostHasKvm(modules.write("plain", "x"), modules.path())) << "a regular file is no device";
  EXPECT_TRUE(mayUseKvm("/dev/null"));
  EXPECT_FALSE(mayUseKvm(modules / "missing"));
}

TEST(HostChecks, QemuMustOfferEveryDeviceOfTheMachine) {
  std::string help;
  for (const std::string& device : requiredQemuDevices()) help += "name \"" + device + "\", bus PCI\n";
  EXPECT_TRUE(offersRequiredDevices(help));
  for (const std::string& device : requiredQemuDevices()) {
    std::string without = help;
    without.erase(without.find("name \"" + device + "\""), device.size() + 8);
    EXPECT_FALSE(offersRequiredDevices(without)) << device;
  }
  // A longer name that merely starts the same is not the device.
  EXPECT_FALSE(offersRequiredDevices("name \"virtio-blk-pci-transitional\"\n"));
}

uint64_t signalBits(const std::string& status, const std::string& field) {
  size_t at = status.find(field + ":\t");
  if (at == std::string::npos) return ~0ULL;
  return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
}

TEST(HostChecks, AChildStartsWithDefaultSignalActionsAndAnEmptyMask) {
  signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  std::optional<std::string> status = childOutput({"/bin/cat", "/proc/self/status"}, std::chrono::seconds(30));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(status.has_value());
  // Signals 1 to 31; the C library's own real-time signals are not ours to
  // change.
  EXPECT_EQ(signalBits(*status, "SigIgn") & 0x7fffffffULL, 0u) << *status;
  EXPECT_EQ(signalBits(*status, "SigBlk") & 0x7fffffffULL, 0u) << *status;
}

TEST(HostChecks, AChildThatFailsOrOverrunsGivesNoOutput) {
  EXPECT_FALSE(childOutput({"/bin/false"}, std::chrono::seconds(30)).has_value());
  EXPECT_FALSE(childOutput({"/nonexistent/program"}, std::chrono::seconds(30)).has_value());
  EXPECT_FALSE(childOutput({"/bin/sleep", "30"}, std::chrono::milliseconds(50)).has_value());
  EXPECT_EQ(childOutput({"/bin/echo", "hi"}, std::chrono::seconds(30)), "hi\n");
}

}  // namespace
}  // namespace movik
