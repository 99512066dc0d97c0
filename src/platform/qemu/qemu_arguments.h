// The QEMU command line of one guest machine: a pure function of what the
// machine is made of and of the descriptor numbers the emulator inherits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace movik {

enum class Accelerator { kvm, tcg };

// One virtio block device on a disk image the emulator inherits open: a
// read-only descriptor, and a read-write one unless the disk is read-only
// (the emulator takes the one whose mode it asks for).
struct QemuDisk {
  int readFd = -1;
  std::optional<int> writeFd;
};

struct QemuMachineLayout {
  std::string emulator;  // the program's path, argv[0]
  Accelerator accelerator = Accelerator::tcg;
  uint64_t cpuCount = 1;
  uint64_t memoryMiB = 0;
  int kernelFd = -1;  // the kernel image, inherited open (a sealed copy)
  std::optional<int> initrdFd;  // the initial ramdisk, inherited open (a sealed copy)
  std::string commandLine;
  // The host's time-stamp counter rate, which an emulated guest sees as its
  // own; none when unknown.
  std::optional<uint64_t> tscKhz;
  std::vector<QemuDisk> disks;  // in the guest's order: vda, vdb, ...
  int qmpFd = -1;               // a connected stream socket for the monitor
  std::optional<int> consoleFd;  // the write end of the console pipe
  bool entropy = false;
  std::optional<int> vhostUserFd;  // the virtio socket device's vhost-user channel
};

// "/proc/self/fd/N": how the emulator is told to open again a file it
// inherited where it takes nothing but a path (the kernel).
std::string inheritedPath(int fd);

// The kernel command line the guest gets: the machine's own, and under
// emulation the counter's rate.
std::string guestCommandLine(const QemuMachineLayout& layout);

std::vector<std::string> qemuArguments(const QemuMachineLayout& layout);

}  // namespace movik
