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

// Excerpts of what QEMU 7.2 answers, with the backend's machine and devices.
const char* const kMachineHelp =
    "Supported machines are:\n"
    "microvm              microvm (i386)\n"
    "pc                   Standard PC (i440FX + PIIX, 1996) (alias of pc-i440fx-7.2)\n"
    "q35                  Standard PC (Q35 + ICH9, 2009) (alias of pc-q35-7.2)\n";
const char* const kDeviceHelp =
    "Storage devices:\n"
    "name \"virtio-blk-device\", bus virtio-bus\n"
    "name \"virtio-blk-pci\", bus PCI, alias \"virtio-blk\"\n"
    "\nInput devices:\n"
    "name \"virtconsole\", bus virtio-serial-bus\n"
    "name \"virtio-serial-device\", bus virtio-bus\n"
    "\nMisc devices:\n"
    "name \"pvpanic\", bus ISA\n"
    "name \"vhost-user-vsock-device\", bus virtio-bus\n"
    "name \"virtio-rng-device\", bus virtio-bus\n"
    "name \"virtio-rng-pci\", bus PCI\n";

std::string without(std::string text, const std::string& part) {
  size_t at = text.find(part);
  EXPECT_NE(at, std::string::npos) << part;
  if (at != std::string::npos) text.erase(at, part.size());
  return text;
}

TEST(HostChecks, QemuSupportsTheMachineOnlyWithItsMachineTypeAndEveryDevice) {
  EXPECT_TRUE(qemuSupportsMachine(kMachineHelp, kDeviceHelp));
  for (const std::string& device : requiredQemuDevices()) {
    EXPECT_FALSE(qemuSupportsMachine(kMachineHelp, without(kDeviceHelp, "name \"" + device + "\"")))
        << "without " << device;
  }
  EXPECT_FALSE(qemuSupportsMachine(without(kMachineHelp, "microvm              microvm (i386)\n"), kDeviceHelp));
  // QEMU that could not be asked, or the PCI devices of another machine.
  EXPECT_FALSE(qemuSupportsMachine(std::nullopt, kDeviceHelp));
  EXPECT_FALSE(qemuSupportsMachine(kMachineHelp, std::nullopt));
  EXPECT_FALSE(qemuSupportsMachine(kMachineHelp,
                                   "name \"virtio-blk-pci\"\nname \"virtio-rng-pci\"\n"
                                   "name \"virtio-serial-pci\"\nname \"virtconsole\"\n"));
  // A longer name that merely starts the same is neither the device nor the
  // machine, and the machine's name must begin its line.
  EXPECT_FALSE(offersRequiredDevices("name \"virtio-blk-device-x\"\nname \"virtio-serial-device\"\n"
                                     "name \"virtconsole\"\nname \"virtio-rng-device\"\n"));
  EXPECT_FALSE(offersMachineType("microvm-8.0           microvm (i386)\n"));
  EXPECT_FALSE(offersMachineType("pc                   not a microvm (i386)\n"));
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
