#include "platform/qemu/qemu_arguments.h"

#include "platform/host_checks.h"

namespace movik {

std::string inheritedPath(int fd) { return "/dev/fd/" + std::to_string(fd); }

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
      // Paused until the monitor says "cont": the machine is built and
      // checked before the guest runs.
      "-S",
      "-smp", std::to_string(layout.cpuCount),
      "-m", memory,
      // microvm's virtio-mmio transports are legacy otherwise.
      "-global", "virtio-mmio.force-legacy=false",
      "-kernel", inheritedPath(layout.kernelFd),
      "-append", layout.commandLine,
      "-chardev", "socket,id=qmp,fd=" + std::to_string(layout.qmpFd),
      "-mon", "chardev=qmp,mode=control",
  });
  for (size_t i = 0; i < layout.disks.size(); ++i) {
    const QemuDisk& disk = layout.disks[i];
    std::string id = "disk" + std::to_string(i);
    // The format is always given: a guessed format guards block 0 of a raw
    // image against the guest.
    std::string drive = "id=" + id + ",file=" + inheritedPath(disk.fd) + ",format=raw,if=none";
    if (disk.readOnly) drive += ",readonly=on";
    args.insert(args.end(), {"-drive", drive, "-device", std::string(kQemuBlockDevice) + ",drive=" + id});
  }
  if (layout.consoleFd) {
    // With modern virtio-mmio and the emergency write feature on, the guest
    // hangs before its first console line.
    args.insert(args.end(), {"-device", std::string(kQemuSerialDevice) + ",emergency-write=off",
                             "-chardev", "file,id=con,path=" + inheritedPath(*layout.consoleFd),
                             "-device", std::string(kQemuConsoleDevice) + ",chardev=con"});
  }
  if (layout.entropy) args.insert(args.end(), {"-device", kQemuEntropyDevice});
  if (layout.vhostUserFd) {
    args.insert(args.end(), {"-chardev", "socket,id=vsock,fd=" + std::to_string(*layout.vhostUserFd),
                             "-device", std::string(kQemuSocketDevice) + ",chardev=vsock"});
  }
  return args;
}

}  // namespace movik
