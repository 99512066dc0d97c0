// System calls made straight to the kernel, for a child between its clone
// and its exec. The child is a copy of a process with other threads, made
// with a raw clone: whatever stands between a program and the kernel (the C
// library's wrappers with their locks, a sanitizer's interceptors with
// theirs) may be held by a thread the child does not have, and would wait
// for it for good. `syscall` itself is a plain trap into the kernel.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

// The child's code is kept out of the sanitizers' reach too: their checks
// of its memory would call into their runtimes.
#define MOVIK_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

namespace movik::kernel {

// Eight bytes of signal mask, as the kernel takes it.
constexpr long kSignalSetBytes = sizeof(uint64_t);

MOVIK_CHILD_CODE inline long closeFd(int fd) { return syscall(SYS_close, fd); }

MOVIK_CHILD_CODE inline long readFd(int fd, void* bytes, size_t size) { return syscall(SYS_read, fd, bytes, size); }

MOVIK_CHILD_CODE inline long writeFd(int fd, const void* bytes, size_t size) {
  return syscall(SYS_write, fd, bytes, size);
}

[[noreturn]] MOVIK_CHILD_CODE inline void exitNow(int status) {
  syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

MOVIK_CHILD_CODE inline int openPath(const char* path, int flags, mode_t mode = 0) {
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

MOVIK_CHILD_CODE inline long makeFolder(const char* path, mode_t mode) {
  return syscall(SYS_mkdirat, AT_FDCWD, path, mode);
}

MOVIK_CHILD_CODE inline long makeLink(const char* text, const char* path) {
  return syscall(SYS_symlinkat, text, AT_FDCWD, path);
}

MOVIK_CHILD_CODE inline long changeFolder(const char* path) { return syscall(SYS_chdir, path); }

MOVIK_CHILD_CODE inline long mountAt(const char* source, const char* target, const char* type, unsigned long flags,
                                     const void* data) {
  return syscall(SYS_mount, source, target, type, flags, data);
}

MOVIK_CHILD_CODE inline long unmount(const char* target, int flags) { return syscall(SYS_umount2, target, flags); }

MOVIK_CHILD_CODE inline long fileSystemOf(const char* path, struct statfs* about) {
  return syscall(SYS_statfs, path, about);
}

MOVIK_CHILD_CODE inline long processControl(int option, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0,
                                            unsigned long d = 0) {
  return syscall(SYS_prctl, option, a, b, c, d);
}

MOVIK_CHILD_CODE inline long setLimit(int resource, const rlimit& limit) {
  return syscall(SYS_prlimit64, 0, resource, &limit, nullptr);
}

MOVIK_CHILD_CODE inline long ownProcessGroup() { return syscall(SYS_setpgid, 0, 0); }

// Whether the descriptor has anything to read, now.
MOVIK_CHILD_CODE inline long pollNow(pollfd* watch, nfds_t count) {
  timespec now{0, 0};
  return syscall(SYS_ppoll, watch, count, &now, nullptr, kSignalSetBytes);
}

MOVIK_CHILD_CODE inline long receiveMessage(int fd, msghdr* message, int flags) {
  return syscall(SYS_recvmsg, fd, message, flags);
}

MOVIK_CHILD_CODE inline int copyAbove(int fd, int floor) {
  return static_cast<int>(syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, floor));
}

MOVIK_CHILD_CODE inline long copyTo(int fd, int number, int flags) { return syscall(SYS_dup3, fd, number, flags); }

MOVIK_CHILD_CODE inline long closeFrom(unsigned first) { return syscall(SYS_close_range, first, ~0U, 0); }

// The kernel's own form of a signal's action, which the C library's differs
// from.
struct SignalAction {
  void (*handler)(int) = SIG_DFL;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  uint64_t mask = 0;
};

MOVIK_CHILD_CODE inline long defaultAction(int signal) {
  SignalAction standard;
  return syscall(SYS_rt_sigaction, signal, &standard, nullptr, kSignalSetBytes);
}

MOVIK_CHILD_CODE inline long unblockAllSignals() {
  uint64_t none = 0;
  return syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kSignalSetBytes);
}

MOVIK_CHILD_CODE inline long execute(const char* path, char* const* argv, char* const* envp) {
  return syscall(SYS_execve, path, argv, envp);
}

}  // namespace movik::kernel
