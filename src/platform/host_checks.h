// What a Linux host offers for running guests: the hypervisor device, the
// QEMU system emulator and its devices. Asked by the Linux backend's probe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace movik {

inline constexpr const char* kKvmPath = "/dev/kvm";
inline constexpr const char* kModulesPath = "/sys/module";

// The machine type and the devices the QEMU backend starts, by the names of
// QEMU's "-machine help" and "-device help".
inline constexpr const char* kQemuMachineType = "microvm";
inline constexpr const char* kQemuBlockDevice = "virtio-blk-device";
inline constexpr const char* kQemuSerialDevice = "virtio-serial-device";
inline constexpr const char* kQemuConsoleDevice = "virtconsole";
inline constexpr const char* kQemuEntropyDevice = "virtio-rng-device";
inline constexpr const char* kQemuSocketDevice = "vhost-user-vsock-device";
inline constexpr const char* kQemuPanicDevice = "pvpanic";
inline constexpr const char* kQemuLegacySerialDevice = "isa-serial";

inline const std::vector<std::string>& requiredQemuDevices() {
  static const std::vector<std::string> devices = {kQemuBlockDevice,   kQemuSerialDevice, kQemuConsoleDevice,
                                                   kQemuEntropyDevice, kQemuSocketDevice, kQemuPanicDevice};
  return devices;
}

// The host has hardware virtualization: the device exists and kvm_intel or
// kvm_amd serves it.
bool hostHasKvm(const std::string& kvmPath = kKvmPath, const std::string& modulesPath = kModulesPath);

// This process may open the device for reading and writing.
bool mayUseKvm(const std::string& kvmPath = kKvmPath);

inline constexpr const char* kQemuSystemName = "qemu-system-x86_64";
// Names the emulator to use instead of looking for it.
inline constexpr const char* kQemuVariable = "MOVIK_QEMU";

// The QEMU system emulator for this host's architecture: the program that
// MOVIK_QEMU names when it is set, else the first qemu-system-x86_64 on PATH,
// else one in the usual install places. Each must be an executable file.
std::optional<std::string> findQemuSystem(const char* named, const char* path);
std::optional<std::string> findQemuSystem();

// The sandbox the emulator runs in: no obsolete system calls, no change of
// its privileges, no new processes or programs, no change of its scheduling.
inline constexpr const char* kQemuSandbox = "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny";

// The "-device help" text names every required device.
bool offersRequiredDevices(const std::string& deviceHelp);

// The "-machine help" text lists the machine type.
bool offersMachineType(const std::string& machineHelp);

// The host can run the backend's machine: QEMU answered both questions, and
// offers the machine type and every device. Hardware virtualization is not
// asked: without it the guest runs under software emulation.
bool qemuSupportsMachine(const std::optional<std::string>& machineHelp, const std::optional<std::string>& deviceHelp);

// What QEMU answers to "-machine help" and "-device help", or none each
// when it cannot be asked; and whether it takes the sandbox (a QEMU built
// without seccomp refuses the option).
struct QemuHelp {
  std::optional<std::string> machines;
  std::optional<std::string> devices;
  bool sandbox = false;
};
QemuHelp askQemu(const std::string& emulator);

// Runs a program with default signal actions and an empty signal mask, no
// input, and returns its standard output when it exits with 0 within the
// limit; it is killed past the limit.
std::optional<std::string> childOutput(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace movik
