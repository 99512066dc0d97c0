// The emulator's command line, built from what the machine is made of.
#include "platform/qemu/qemu_arguments.h"
#include "platform/qemu/host_tsc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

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
  layout.disks = {{6, std::nullopt}, {7, 8}};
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
      "-kernel", "/proc/self/fd/5",
      "-append", "console=ttyS0 console=hvc0 root=/dev/vda ro init=/sbin/movik-init panic=-1",
      "-chardev", "socket,id=qmp,fd=3", "-mon", "chardev=qmp,mode=control",
      "-add-fd", "fd=6,set=6",
      "-drive", "id=disk0,file=/dev/fdset/6,format=raw,if=none,readonly=on", "-device", "virtio-blk-device,drive=disk0",
      "-add-fd", "fd=7,set=7", "-add-fd", "fd=8,set=7",
      "-drive", "id=disk1,file=/dev/fdset/7,format=raw,if=none", "-device", "virtio-blk-device,drive=disk1",
      "-add-fd", "fd=4,set=4",
      "-device", "virtio-serial-device,emergency-write=off",
      "-chardev", "file,id=con,path=/dev/fdset/4,append=on", "-device", "virtconsole,chardev=con",
      "-chardev", "file,id=serial,path=/dev/fdset/4,append=on", "-device", "isa-serial,chardev=serial",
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
  EXPECT_TRUE(has(args, {"-kernel", "/proc/self/fd/5"}));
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
            (std::vector<std::string>{"-kernel", "/proc/self/fd/5", "-initrd", "/proc/self/fd/9"}));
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

TEST(HostTsc, TheHostMustSayItsCounterKeepsOneRateOnEveryProcessor) {
  const std::string good = "flags\t\t: fpu tsc constant_tsc nonstop_tsc rdtscp\n";
  struct Case {
    std::string cpuinfo;
    std::optional<std::string> problem;  // a word the problem names
  };
  for (const Case& c : {
           Case{"processor\t: 0\n" + good + "\nprocessor\t: 1\n" + good, std::nullopt},
           Case{"processor\t: 0\n" + good + "processor\t: 1\nflags\t\t: tsc nonstop_tsc\n", "constant_tsc"},
           Case{"flags\t\t: tsc constant_tsc\n", "nonstop_tsc"},
           Case{"flags\t\t: tsc\n", "neither"},
           // A flag that only begins like the one asked for is not it.
           Case{"flags\t\t: constant_tsc_x nonstop_tsc\n", "constant_tsc"},
           Case{"vm flags\t: constant_tsc nonstop_tsc\n", "flags"},
           Case{"", "flags"},
       }) {
    std::optional<std::string> problem = tscFlagsProblem(c.cpuinfo);
    ASSERT_EQ(problem.has_value(), c.problem.has_value()) << c.cpuinfo;
    if (problem) {
      EXPECT_NE(problem->find(*c.problem), std::string::npos) << *problem;
    }
  }
}

TEST(HostTsc, ARateIsTrustedOnlyFromSharpSteadyReadings) {
  // 3 GHz: 3 ticks a nanosecond, over two halves of 10 ms.
  constexpr uint64_t kHalf = 10000000;
  auto at = [](uint64_t ns, uint64_t ticks, uint64_t window = 40) { return TscReading{ns, ticks, window}; };
  struct Case {
    const char* name;
    std::vector<TscReading> readings;
    std::optional<uint64_t> khz;
  };
  for (const Case& c : {
           Case{"steady", {at(1000, 5000), at(1000 + kHalf, 5000 + 3 * kHalf), at(1000 + 2 * kHalf, 5000 + 6 * kHalf)},
                3000000},
           // 10 ppm apart: within what the readings can tell.
           Case{"close halves", {at(0, 0), at(kHalf, 3 * kHalf), at(2 * kHalf, 6 * kHalf + 300)}, 3000015},
           // 500 ppm apart: a counter whose rate changed under the measurement.
           Case{"unsteady", {at(0, 0), at(kHalf, 3 * kHalf), at(2 * kHalf, 6 * kHalf + 15000)}, std::nullopt},
           // Each time good only to 1 us: 50 ppm over 20 ms.
           Case{"blurred", {at(0, 0, 1000), at(kHalf, 3 * kHalf, 1000), at(2 * kHalf, 6 * kHalf, 1000)}, std::nullopt},
           Case{"counter stood", {at(0, 7), at(kHalf, 7), at(2 * kHalf, 7)}, std::nullopt},
           Case{"clock went back", {at(2 * kHalf, 0), at(kHalf, 3 * kHalf), at(0, 6 * kHalf)}, std::nullopt},
           Case{"too few", {at(0, 0), at(2 * kHalf, 6 * kHalf)}, std::nullopt},
           Case{"implausible", {at(0, 0), at(kHalf, kHalf / 100), at(2 * kHalf, kHalf / 50)}, std::nullopt},
       }) {
    TscRate rate = tscRateFrom(c.readings);
    EXPECT_EQ(rate.khz, c.khz) << c.name << ": " << rate.problem;
    EXPECT_EQ(rate.problem.empty(), rate.khz.has_value()) << c.name;
  }
  // Over many readings the rate is fitted to all of them: a last reading 20
  // ns late moves it by well under a kHz, where the slope from the first to
  // the last would lose 3.
  std::vector<TscReading> many;
  for (uint64_t i = 0; i <= 32; ++i) many.push_back(at(i * kHalf / 16, 3 * i * kHalf / 16));
  many.back().ns += 20;
  TscRate fitted = tscRateFrom(many);
  ASSERT_TRUE(fitted.khz) << fitted.problem;
  EXPECT_NEAR(static_cast<double>(*fitted.khz), 3000000.0, 1.0);
}

// One measurement in line, and two begun earlier as a start takes them:
// one completed at once, one after the start's preparations took longer
// than its first half.
TEST(HostTsc, MeasurementsOfThisHostAgree) {
  std::ifstream file("/proc/cpuinfo");
  std::string cpuinfo((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::optional<uint64_t> first = hostTscKhz();
  TscMeasurement atOnce;
  std::optional<uint64_t> second = atOnce.khz();
  EXPECT_EQ(atOnce.khz(), second) << "asked twice";
  TscMeasurement late;
  std::this_thread::sleep_for(std::chrono::milliseconds(4));
  std::optional<uint64_t> third = late.khz();
  EXPECT_EQ(third.has_value(), second.has_value());
  if (second && third) {
    uint64_t lateGap = *second > *third ? *second - *third : *third - *second;
    EXPECT_LT(lateGap * 10000, *second) << *second << " " << *third;
  }
#if defined(__x86_64__)
  if (std::optional<std::string> problem = tscFlagsProblem(cpuinfo)) {
    EXPECT_FALSE(first || second) << "a rate given though " << *problem;
    return;
  }
  ASSERT_TRUE(first && second);
  // Each is trusted to 20 ppm; 100 leaves room for a noisy machine.
  uint64_t gap = *first > *second ? *first - *second : *second - *first;
  EXPECT_LT(gap * 10000, *first) << *first << " " << *second;
#else
  EXPECT_FALSE(first || second);
#endif
}

}  // namespace
}  // namespace movik
