// Where the emulator runs: the guest may take it over, so it is held to
// the descriptors the helper gives it. Its root holds its program, its
// libraries and module folder, its firmware and a few harmless devices,
// all read-only; it runs in namespaces of its own, as an unprivileged user
// with no capability, under limits that fit it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/qemu/child_process.h"
#include "platform/qemu/qemu_arguments.h"

namespace movik {

// Started as root the emulator runs as these ids ("nobody" and "nogroup"
// on Debian), mapped to themselves in its user namespace.
inline constexpr uid_t kEmulatorUid = 65534;
inline constexpr gid_t kEmulatorGid = 65534;

// Open files: its disks, memory files, event descriptors and the
// vhost-user channel's, with room to spare.
inline constexpr rlim_t kEmulatorOpenFiles = 1024;
// Threads above one per processor: its main loop, its I/O worker pool (at
// most 64) and a few helpers.
inline constexpr rlim_t kEmulatorSpareThreads = 128;

ChildContainment emulatorContainment(const std::string& emulator, Accelerator accelerator, uint64_t cpuCount);

}  // namespace movik
