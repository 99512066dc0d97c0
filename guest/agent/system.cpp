#include "system.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "console.h"
#include "io.h"

namespace movik::agent {
namespace {

void mountOne(Console& console, const char* type, const char* target, unsigned long flags,
              const char* options) {
  ::mkdir(target, 0755);
  if (::mount(type, target, type, flags, options) == 0 || errno == EBUSY) return;
  console.line(std::string("cannot mount ") + type + " on " + target + ": " + errnoText());
}

}  // namespace

void mountFileSystems(Console& console) {
  // The kernel mounts /dev itself after the root (DEVTMPFS_MOUNT); EBUSY says so.
  mountOne(console, "devtmpfs", "/dev", MS_NOSUID, "mode=0755");
  mountOne(console, "proc", "/proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  mountOne(console, "sysfs", "/sys", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  mountOne(console, "tmpfs", "/tmp", MS_NOSUID | MS_NODEV, "mode=1777");
  mountOne(console, "tmpfs", "/run", MS_NOSUID | MS_NODEV, "mode=0755");
}

void powerOff() {
  ::sync();
  ::reboot(RB_POWER_OFF);
  // Only reached when the kernel refuses; the end of init still stops the guest.
  ::_exit(1);
}

void endInit() {
  ::sync();
  ::_exit(1);
}

void blockSignals() {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

void reapChildrenForever() {
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::sigwaitinfo(&child, nullptr);
  }
}

}  // namespace movik::agent
