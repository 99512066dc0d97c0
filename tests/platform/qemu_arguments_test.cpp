// The emulator's command line, built from what the machine is made of.
#include "platform/qemu/qemu_arguments.h"
#include "platform/qemu/host_tsc.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace movik {
namespace {

QemuMachineLayout guestLayout() {
  QemuMachineLayout layout;
  layout.emulator = "/usr/bin/qemu-system-x86_64";
  layout.accelerator = Accelerator::tcg;
  layout.cpuCount = 2;
  layout.memoryMiB = 512;
  layout.kernelFd = 5;
  layout.commandLine = "console=ttyS0 console=hvc0 root=/dev/vda ro init=/sbin/movik-init panic=-1";
  layout.disks = {{6, true}, {7, false}};
  layout.qmpFd = 3;
  layout.consoleFd = 4;
  layout.entropy = true;
  return layout;
}

TEST(QemuArguments, TheGuestMachineIsExactlyTheOneThatBoots) {
  const std::vector<std::string> expected = {
      "/usr/bin/qemu-system-x86_64",
      "-machine", "microvm,acpi=on,memory-backend=mem",
      "-object", "memory-backend-memfd,id=mem,size=512M,share=on",
      "-accel", "tcg",
      "-nodefaults", "-no-user-config", "-display", "none",
      "-sandbox", "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny", "-S",
      "-no-reboot", "-action", "panic=shutdown", "-device", "pvpanic",
      "-smp", "2", "-m", "512M",
      "-global", "virtio-mmio.force-legacy=false",
      "-kernel", "/dev/fd/5",
      "-append", "console=ttyS0 console=hvc0 root=/dev/vda ro init=/sbin/movik-init panic=-1",
      "-chardev", "socket,id=qmp,fd=3", "-mon", "chardev=qmp,mode=control",
      "-drive", "id=disk0,file=/dev/fd/6,format=raw,if=none,readonly=on", "-device", "virtio-blk-device,drive=disk0",
      "-drive", "id=disk1,file=/dev/fd/7,format=raw,if=none", "-device", "virtio-blk-device,drive=disk1",
      "-device", "virtio-serial-device,emergency-write=off",
      "-chardev", "file,id=con,path=/dev/fd/4", "-device", "virtconsole,chardev=con",
      "-chardev", "file,id=serial,path=/dev/fd/4", "-device", "isa-serial,chardev=serial",
      "-device", "virtio-rng-device",
  };
  EXPECT_EQ(qemuArguments(guestLayout()), expected);
}

bool has(const std::vector<std::string>& args, const std::vector<std::string>& run) {
  return std::search(args.begin(), args.end(), run.begin(), run.end()) != args.end();
}

TEST(QemuArguments, KvmTheVsockChannelAndLeftOutDevices) {
  QemuMachineLayout layout = guestLayout();
  layout.accelerator = Accelerator::kvm;
  layout.vhostUserFd = 9;
  std::vector<std::string> args = qemuArguments(layout);
  EXPECT_TRUE(has(args, {"-accel", "kvm", "-cpu", "host"}));
  EXPECT_TRUE(has(args, {"-chardev", "socket,id=vsock,fd=9", "-device", "vhost-user-vsock-device,chardev=vsock"}));

  layout = guestLayout();
  layout.consoleFd.reset();
  layout.entropy = false;
  layout.disks.clear();
  args = qemuArguments(layout);
  for (const char* gone :
       {"virtconsole,chardev=con", "isa-serial,chardev=serial", "virtio-rng-device", "-drive", "vhost-user-vsock-device,chardev=vsock", "-cpu"}) {
    EXPECT_EQ(std::find(args.begin(), args.end(), gone), args.end()) << gone;
  }
  // Without a console the guest's output has nowhere to go, but the machine
  // is still whole.
  EXPECT_TRUE(has(args, {"-kernel", "/dev/fd/5"}));
}

TEST(QemuArguments, AnInitialRamdiskFollowsTheKernelOnlyWhenGiven) {
  QemuMachineLayout layout = guestLayout();
  std::vector<std::string> without = qemuArguments(layout);
  EXPECT_EQ(std::count(without.begin(), without.end(), "-initrd"), 0);
  layout.initrdFd = 9;
  std::vector<std::string> with = qemuArguments(layout);
  auto kernel = std::find(with.begin(), with.end(), "-kernel");
  ASSERT_LE(kernel + 4, with.end());
  EXPECT_EQ(std::vector<std::string>(kernel, kernel + 4),
            (std::vector<std::string>{"-kernel", "/dev/fd/5", "-initrd", "/dev/fd/9"}));
  // Nothing else changes.
  with.erase(kernel + 2, kernel + 4);
  EXPECT_EQ(with, without);
}

TEST(QemuArguments, AnEmulatedGuestIsToldTheCounterRateAndOnlyThen) {
  const std::string base = guestLayout().commandLine;
  struct Case {
    Accelerator accelerator;
    std::optional<uint64_t> tscKhz;
    std::string commandLine;
  };
  for (const Case& c : {Case{Accelerator::tcg, 2899998, base + " tsc_early_khz=2899998"},
                        Case{Accelerator::tcg, std::nullopt, base},
                        Case{Accelerator::kvm, 2899998, base}}) {
    QemuMachineLayout layout = guestLayout();
    layout.accelerator = c.accelerator;
    layout.tscKhz = c.tscKhz;
    EXPECT_TRUE(has(qemuArguments(layout), {"-append", c.commandLine})) << c.commandLine;
  }
}

TEST(HostTsc, TwoMeasurementsAgree) {
  std::optional<uint64_t> first = measureHostTscKhz();
  std::optional<uint64_t> second = measureHostTscKhz();
#if defined(__x86_64__)
  ASSERT_TRUE(first && second);
  // Both far from zero and within 1% of each other: the rate, not noise.
  uint64_t gap = *first > *second ? *first - *second : *second - *first;
  EXPECT_LT(gap * 100, *first) << *first << " " << *second;
#else
  EXPECT_FALSE(first || second);
#endif
}

}  // namespace
}  // namespace movik
