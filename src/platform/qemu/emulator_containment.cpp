#include "platform/qemu/emulator_containment.h"

#include <grp.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/host_checks.h"

namespace movik {
namespace {

bool isFolder(const std::string& path) {
  struct stat about {};
  return lstat(path.c_str(), &about) == 0 && S_ISDIR(about.st_mode);
}

std::optional<std::string> linkText(const std::string& path) {
  char text[PATH_MAX];
  ssize_t n = readlink(path.c_str(), text, sizeof text);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return std::nullopt;
  return std::string(text, static_cast<size_t>(n));
}

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// What the emulator's program needs of the host's folders: the libraries
// (and the dynamic loader, reached through /lib64 and the like, which are
// links into /usr on a merged host and folders elsewhere), its module
// folder, and its firmware, which it finds beside its program's prefix.
void addProgramFolders(const std::string& program, std::vector<RootEntry>& root) {
  // Programs too: a wrapper script named as the emulator runs with its
  // shell (none of them gains anything: no new privileges, no capability).
  for (const char* top : {"/lib", "/lib64", "/lib32", "/libx32", "/bin"}) {
    if (std::optional<std::string> text = linkText(top)) {
      root.push_back({RootEntryKind::link, top, *text});
    } else if (isFolder(top)) {
      root.push_back({RootEntryKind::folder, top, ""});
    }
  }
  std::string prefix = parentOf(parentOf(program));
  if (prefix == "/") prefix = "/usr";
  for (const std::string& folder : {std::string("/usr/bin"), std::string("/usr/lib"), std::string("/usr/lib64"), prefix + "/lib",
                                    prefix + "/lib64", prefix + "/share/qemu", std::string("/usr/share/qemu"),
                                    std::string("/usr/share/seabios")}) {
    if (!isFolder(folder)) continue;
    bool listed = false;
    for (const RootEntry& entry : root) listed = listed || entry.path == folder;
    if (!listed) root.push_back({RootEntryKind::folder, folder, ""});
  }
}

}  // namespace

ChildContainment emulatorContainment(const std::string& emulator, Accelerator accelerator, uint64_t cpuCount) {
  ChildContainment contained;
  contained.asUser = geteuid() != 0;
  contained.uid = contained.asUser ? geteuid() : kEmulatorUid;
  contained.gid = contained.asUser ? getegid() : kEmulatorGid;
  std::vector<RootEntry>& root = contained.root;
  char* real = realpath(emulator.c_str(), nullptr);
  std::string program = real ? real : emulator;
  free(real);
  addProgramFolders(program, root);
  // The program itself, at the path it is started by (and, where that is a
  // link, the path it resolves to, beside which it looks for its firmware).
  root.push_back({RootEntryKind::file, emulator, ""});
  if (program != emulator) root.push_back({RootEntryKind::file, program, ""});
  if (access("/etc/ld.so.cache", R_OK) == 0) root.push_back({RootEntryKind::file, "/etc/ld.so.cache", ""});
  for (const char* device : {"/dev/null", "/dev/zero", "/dev/random", "/dev/urandom"}) {
    root.push_back({RootEntryKind::file, device, ""});
  }
  if (accelerator == Accelerator::kvm) {
    // The emulator opens the device itself, by this path: as root it gets
    // the device's group for that, as a user it keeps its own groups.
    root.push_back({RootEntryKind::file, kKvmPath, ""});
    struct stat device {};
    if (!contained.asUser && stat(kKvmPath, &device) == 0) contained.groups.push_back(device.st_gid);
  }
  // Its own processes only: the kernel is opened again through
  // /proc/self/fd.
  root.push_back({RootEntryKind::processes, "/proc", ""});
  contained.openFiles = kEmulatorOpenFiles;
  contained.processes = static_cast<rlim_t>(cpuCount) + kEmulatorSpareThreads;
  return contained;
}

}  // namespace movik
