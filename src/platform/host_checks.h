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

// The devices of QEMU's "-device help" the machine is made of.
inline const std::vector<std::string>& requiredQemuDevices() {
  static const std::vector<std::string> devices = {"virtio-blk-pci", "virtio-rng-pci", "virtio-serial-pci",
                                                   "virtconsole", "vhost-user-vsock-pci"};
  return devices;
}

// The host has hardware virtualization: the device exists and kvm_intel or
// kvm_amd serves it.
bool hostHasKvm(const std::string& kvmPath = kKvmPath, const std::string& modulesPath = kModulesPath);

// This process may open the device for reading and writing.
bool mayUseKvm(const std::string& kvmPath = kKvmPath);

// The QEMU system emulator for this host's architecture, from the usual
// install places (the program reads no PATH).
std::optional<std::string> findQemuSystem();

// The "-device help" text names every required device.
bool offersRequiredDevices(const std::string& deviceHelp);

// Runs a program with default signal actions and an empty signal mask, no
// input, and returns its standard output when it exits with 0 within the
// limit; it is killed past the limit.
std::optional<std::string> childOutput(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace movik
