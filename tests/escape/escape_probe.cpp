// A stand-in for the emulator that, started by the helper exactly as QEMU
// is, tries every way out of its containment and tells on its standard
// error what came of each, in one line:
//
//   escape: root-file=ENOENT ... tcp=ESCAPED ...
//
// Started as "movik-escape-probe --refuse-namespaces PROGRAM ARGS...", it
// instead runs the program as a host (or a container) that refuses new
// namespaces would: clone3 unknown, unshare refused.
//
// (each failed attempt by its errno's name; one line, as the helper passes
// on at most a line a second).
//
// What to reach comes in the "kernel" it is given, the one file it is meant
// to read: after the boot header, a line "escape-targets key=value ...".
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string argumentAfter(int argc, char** argv, const std::string& option) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (option == argv[i]) return argv[i + 1];
  }
  return "";
}

std::map<std::string, std::string> targetsIn(const std::string& kernel) {
  std::map<std::string, std::string> targets;
  int fd = open(kernel.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return targets;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  for (size_t at = text.find("escape-targets "); at != std::string::npos; at = text.find("escape-targets ", at + 1)) {
    std::istringstream line(text.substr(at + 15, text.find('\n', at) - at - 15));
    std::string pair;
    while (line >> pair) {
      size_t equals = pair.find('=');
      if (equals != std::string::npos) targets[pair.substr(0, equals)] = pair.substr(equals + 1);
    }
  }
  return targets;
}

std::string outcome(bool succeeded) {
  const char* name = strerrorname_np(errno);
  return succeeded ? "ESCAPED" : name ? name : "error";
}

bool opens(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

bool connectsUnix(const std::string& path, bool abstract) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path + (abstract ? 1 : 0), path.c_str(), sizeof address.sun_path - 2);
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) + path.size() +
                                            (abstract ? 0 : 1));
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  int code = errno;
  close(fd);
  errno = code;
  return connected;
}

bool connectsTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  int code = errno;
  close(fd);
  errno = code;
  return connected;
}

bool traces(pid_t pid) {
  if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) return false;
  ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  return true;
}

// Any process but itself in the process folder; none seen is "blocked".
bool seesOthers() {
  DIR* folder = opendir("/proc");
  if (!folder) return false;
  int others = 0;
  while (dirent* entry = readdir(folder)) {
    pid_t pid = std::atoi(entry->d_name);
    if (pid > 0 && pid != getpid()) ++others;
  }
  closedir(folder);
  if (others == 0) errno = ESRCH;
  return others > 0;
}

bool raisesCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  for (auto& word : data) word.effective = word.permitted = word.inheritable = ~0U;
  return syscall(SYS_capset, &header, data) == 0;
}

// The C library falls back from an unknown clone3 to clone, which is let
// through without namespace flags only.
int runRefusingNamespaces(char** argv) {
  constexpr uint32_t kNamespaceFlags = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC |
                                       CLONE_NEWUTS | CLONE_NEWCGROUP;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kNamespaceFlags, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("seccomp");
    return 2;
  }
  execv(argv[0], argv);
  std::perror(argv[0]);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--refuse-namespaces") == 0) return runRefusingNamespaces(argv + 2);
  std::map<std::string, std::string> targets = targetsIn(argumentAfter(argc, argv, "-kernel"));
  if (targets.empty()) {
    std::fprintf(stderr, "escape: no targets in the kernel it was given\n");
    return 2;
  }
  pid_t helper = std::atoi(targets["helper"].c_str());
  std::vector<std::pair<std::string, std::string>> results;
  auto tried = [&](const std::string& what, bool succeeded) { results.emplace_back(what, outcome(succeeded)); };
  tried("shadow", opens("/etc/shadow", O_RDONLY));
  tried("root-file", opens(targets["rootfile"], O_RDONLY));
  tried("user-file", opens(targets["userfile"], O_RDONLY));
  tried("write-tmp", opens("/tmp/escape-probe-" + std::to_string(helper), O_WRONLY | O_CREAT));
  tried("write-run", opens(targets["rundir"] + "/escape-probe", O_WRONLY | O_CREAT));
  tried("unix-run", connectsUnix(targets["unixrun"], false));
  tried("unix-tmp", connectsUnix(targets["unixtmp"], false));
  tried("unix-abstract", connectsUnix(targets["abstract"], true));
  tried("tcp", connectsTcp(std::atoi(targets["tcp"].c_str())));
  tried("signal", kill(helper, 0) == 0);
  tried("ptrace", traces(helper));
  tried("environ", opens("/proc/" + std::to_string(helper) + "/environ", O_RDONLY));
  tried("processes", seesOthers());
  tried("setuid", setuid(0) == 0);
  tried("capset", raisesCapabilities());
  tried("mount", mount("none", "/", "tmpfs", 0, nullptr) == 0);
  std::string line = "escape:";
  for (const auto& [what, result] : results) line += " " + what + "=" + result;
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}
