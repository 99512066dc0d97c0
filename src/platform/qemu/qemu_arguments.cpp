#include "platform/qemu/qemu_arguments.h"

#include "platform/host_checks.h"

namespace movik {

std::string inheritedPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

namespace {

// The emulator takes descriptors it inherited into sets, and opens
// "/dev/fdset/N" as a copy of the one of set N with the mode it asks for:
// nothing is opened again by path, which a user other than the files'
// owner could not do. Each set is numbered by its first descriptor.
std::string fdSetPath(int set) { return "/dev/fdset/" + std::to_string(set); }

void addToFdSet(std::vector<std::string>& args, int fd, int set) {
  args.insert(args.end(), {"-add-fd", "fd=" + std::to_string(fd) + ",set=" + std::to_string(set)});
}

}  // namespace

std::string guestCommandLine(const QemuMachineLayout& layout) {
  // microvm declares ACPI's reduced hardware: the guest sets up no legacy
  // timer tick, so its early calibration of the time-stamp counter against
  // the PIT fails at random under emulation, and the delay-loop calibration
  // after it then waits for a tick that never comes (the guest hangs before
  // its first console line). Told the rate, it calibrates nothing. Under KVM
  // the guest takes the rate from its paravirtual clock instead.
  if (layout.accelerator != Accelerator::tcg || !layout.tscKhz) return layout.commandLine;
  return layout.commandLine + " tsc_early_khz=" + std::to_string(*layout.tscKhz);
}

std::vector<std::string> qemuArguments(const QemuMachineLayout& layout) {
  const std::string memory = std::to_string(layout.memoryMiB) + "M";
  std::vector<std::string> args = {
      layout.emulator,
      // Guest memory is a shared memfd so that a vhost-user device process
      // can map it.
      "-machine", std::string(kQemuMachineType) + ",acpi=on,memory-backend=mem",
      "-object", "memory-backend-memfd,id=mem,size=" + memory + ",share=on",
      "-accel", layout.accelerator == Accelerator::kvm ? "kvm" : "tcg",
  };
  if (layout.accelerator == Accelerator::kvm) {
    args.insert(args.end(), {"-cpu", "host"});
  }
  args.insert(args.end(), {
      // Nothing but what is named here: no default devices, no configuration
      // file, and no display (which would open a VNC server any local user
      // can reach).
      "-nodefaults", "-no-user-config", "-display", "none",
      // The guest is untrusted, and so is an emulator it may take over:
      // QEMU runs under its own system call filter.
      "-sandbox", kQemuSandbox,
      // Paused until the monitor says "cont": the machine is built and
      // checked before the guest runs.
      "-S",
      // A guest that resets (a reboot, a triple fault, the reset loop of a
      // broken kernel) or reports a panic on the panic device ends the
      // emulator, with the reason on the monitor: the restart is known
      // without guessing from the console.
      "-no-reboot", "-action", "panic=shutdown", "-device", kQemuPanicDevice,
      "-smp", std::to_string(layout.cpuCount),
      "-m", memory,
      // microvm's virtio-mmio transports are legacy otherwise.
      "-global", "virtio-mmio.force-legacy=false",
      "-kernel", inheritedPath(layout.kernelFd),
  });
  if (layout.initrdFd) args.insert(args.end(), {"-initrd", inheritedPath(*layout.initrdFd)});
  args.insert(args.end(), {
      "-append", guestCommandLine(layout),
      "-chardev", "socket,id=qmp,fd=" + std::to_string(layout.qmpFd),
      "-mon", "chardev=qmp,mode=control",
  });
  for (size_t i = 0; i < layout.disks.size(); ++i) {
    const QemuDisk& disk = layout.disks[i];
    std::string id = "disk" + std::to_string(i);
    // The format is always given: a guessed format guards block 0 of a raw
    // image against the guest.
    addToFdSet(args, disk.readFd, disk.readFd);
    if (disk.writeFd) addToFdSet(args, *disk.writeFd, disk.readFd);
    std::string drive = "id=" + id + ",file=" + fdSetPath(disk.readFd) + ",format=raw,if=none";
    if (!disk.writeFd) drive += ",readonly=on";
    args.insert(args.end(), {"-drive", drive, "-device", std::string(kQemuBlockDevice) + ",drive=" + id});
  }
  if (layout.consoleFd) {
    // With modern virtio-mmio and the emergency write feature on, the guest
    // hangs before its first console line.
    // Appending: the console is a pipe, which cannot be truncated.
    addToFdSet(args, *layout.consoleFd, *layout.consoleFd);
    args.insert(args.end(), {"-device", std::string(kQemuSerialDevice) + ",emergency-write=off",
                             "-chardev", "file,id=con,path=" + fdSetPath(*layout.consoleFd) + ",append=on",
                             "-device", std::string(kQemuConsoleDevice) + ",chardev=con"});
    // A kernel whose virtio console is a module (a distribution's) has no
    // hvc0 until its ramdisk loads it, and a ramdisk with no console to hand
    // over to the guest's init ends in a panic: the legacy serial port is a
    // console such a kernel has from its start, written to the same log.
    args.insert(args.end(), {"-chardev", "file,id=serial,path=" + fdSetPath(*layout.consoleFd) + ",append=on",
                             "-device", std::string(kQemuLegacySerialDevice) + ",chardev=serial"});
  }
  if (layout.entropy) args.insert(args.end(), {"-device", kQemuEntropyDevice});
  if (layout.vhostUserFd) {
    args.insert(args.end(), {"-chardev", "socket,id=vsock,fd=" + std::to_string(*layout.vhostUserFd),
                             "-device", std::string(kQemuSocketDevice) + ",chardev=vsock"});
  }
  return args;
}

}  // namespace movik
