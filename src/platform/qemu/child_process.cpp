#include "platform/qemu/child_process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/sched.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/child_spawn.h"
#include "platform/qemu/kernel_calls.h"
#include "platform/qemu/landlock_rules.h"

namespace movik {
namespace {

// Above every fixed number a child is given: descriptors are parked here
// while they are moved, so that no move overwrites one still to be moved.
constexpr int kParkingFloor = 64;

// Where the child builds its new root, in its own mount namespace: a
// folder every Linux host has and no program lives in (what is bound into
// the new root is looked up after it is covered by an empty file system).
constexpr const char* kRootBuildFolder = "/sys";

constexpr int kNamespaces = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS |
                            CLONE_NEWCGROUP;

// The step of the child's start that failed, told to the parent with its
// errno.
enum class Step : int { start, ids, root, rootEntry, pivot, capabilities, limits, landlock, exec };

const char* stepText(Step step) {
  switch (step) {
    case Step::start: return "";
    case Step::ids: return "cannot contain it (its user ids): ";
    case Step::root: return "cannot contain it (its own root folder): ";
    case Step::rootEntry: return "cannot contain it (a file of its root folder): ";
    case Step::pivot: return "cannot contain it (entering its root folder): ";
    case Step::capabilities: return "cannot contain it (dropping its capabilities): ";
    case Step::limits: return "cannot contain it (its limits): ";
    case Step::landlock: return "cannot contain it (its Landlock rules): ";
    case Step::exec: return "";
  }
  return "";
}

struct Report {
  Step step = Step::start;
  int code = 0;
};

// One step of building the child's root, with every path made before the
// fork (the child may not allocate).
struct RootStep {
  enum class Kind { makeFolder, makeFile, bind, link, processes } kind;
  const char* source = nullptr;  // the host's path, or a link's text
  const char* target = nullptr;  // under the build folder
};

// Everything the child needs, computed before the fork.
struct ChildStart {
  // Filled by the child from the sync socket, once it is contained, as are
  // its descriptors: the caller prepares them meanwhile.
  char* argumentBytes = nullptr;
  size_t argumentCapacity = 0;
  char** argv = nullptr;
  size_t argumentSlots = 0;  // pointers argv holds, its closing null included
  char* const* envp = nullptr;
  int reportFd = -1;
  int syncFd = -1;  // the parent's word to go on, then its orders; open as long as the parent waits
  int syncWriteFd = -1;  // the parent's end, closed at once in the child
  const ChildContainment* containment = nullptr;
  const gid_t* groups = nullptr;  // the containment's, as a plain array
  size_t groupCount = 0;
  bool namespaces = false;
  int landlockFd = -1;  // without namespaces: the rules that hold it instead
  const RootStep* steps = nullptr;
  size_t stepCount = 0;
  int* sourceFds = nullptr;  // per step: what a bind shows, opened before the ids change
};

// Tells the parent the errno of the step that failed, and ends the child.
[[noreturn]] MOVIK_CHILD_CODE void failChild(int reportFd, Step step = Step::start) {
  Report report{step, errno};
  kernel::writeFd(reportFd, &report, sizeof report);
  kernel::exitNow(127);
}

// The flags a read-only bind mount must keep of the mount it shows: in a user
// namespace, the host's nosuid, nodev, noexec and access-time choices are
// locked.
MOVIK_CHILD_CODE unsigned long keptMountFlags(const char* target) {
  struct statfs about {};
  if (kernel::fileSystemOf(target, &about) != 0) return 0;
  unsigned long flags = 0;
  if (about.f_flags & ST_NOSUID) flags |= MS_NOSUID;
  if (about.f_flags & ST_NODEV) flags |= MS_NODEV;
  if (about.f_flags & ST_NOEXEC) flags |= MS_NOEXEC;
  if (about.f_flags & ST_NOATIME) flags |= MS_NOATIME;
  if (about.f_flags & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (about.f_flags & ST_RELATIME) flags |= MS_RELATIME;
  if (!(about.f_flags & (ST_NOATIME | ST_RELATIME))) flags |= MS_STRICTATIME;
  return flags;
}

// "/proc/self/fd/N" of a descriptor, written without allocating.
MOVIK_CHILD_CODE void descriptorPath(int fd, char (&path)[32]) {
  const char prefix[] = "/proc/self/fd/";
  size_t at = 0;
  for (; prefix[at] != '\0'; ++at) path[at] = prefix[at];
  char digits[12];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + fd % 10);
    fd /= 10;
  } while (fd > 0);
  while (count > 0) path[at++] = digits[--count];
  path[at] = '\0';
}

// What the binds show is opened while the child still has the ids it was
// started with: as root, folders only root may search (a test's private
// folder holding the emulator) stay reachable once it is another user.
MOVIK_CHILD_CODE void openBindSources(const ChildStart& start) {
  for (size_t i = 0; i < start.stepCount; ++i) {
    start.sourceFds[i] = -1;
    if (start.steps[i].kind != RootStep::Kind::bind) continue;
    start.sourceFds[i] = kernel::openPath(start.steps[i].source, O_PATH | O_CLOEXEC);
    if (start.sourceFds[i] < 0) failChild(start.reportFd, Step::rootEntry);
  }
}

MOVIK_CHILD_CODE bool bindReadOnly(int sourceFd, const char* target) {
  char source[32];
  descriptorPath(sourceFd, source);
  if (kernel::mountAt(source, target, nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
  return kernel::mountAt(nullptr, target, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | keptMountFlags(target),
                         nullptr) == 0;
}

// A root of its own holding only the planned entries, read-only, the
// host's root detached from the child's view.
MOVIK_CHILD_CODE void enterOwnRoot(const ChildStart& start) {
  if (kernel::mountAt(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failChild(start.reportFd, Step::root);
  if (kernel::mountAt("tmpfs", kRootBuildFolder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64k") != 0) {
    failChild(start.reportFd, Step::root);
  }
  for (size_t i = 0; i < start.stepCount; ++i) {
    const RootStep& step = start.steps[i];
    bool done = true;
    switch (step.kind) {
      case RootStep::Kind::makeFolder:
        done = kernel::makeFolder(step.target, 0755) == 0 || errno == EEXIST;
        break;
      case RootStep::Kind::makeFile: {
        int fd = kernel::openPath(step.target, O_WRONLY | O_CREAT | O_CLOEXEC, 0444);
        done = fd >= 0;
        if (done) kernel::closeFd(fd);
        break;
      }
      case RootStep::Kind::bind:
        done = bindReadOnly(start.sourceFds[i], step.target);
        kernel::closeFd(start.sourceFds[i]);
        break;
      case RootStep::Kind::link:
        done = kernel::makeLink(step.source, step.target) == 0;
        break;
      case RootStep::Kind::processes:
        done = kernel::mountAt("proc", step.target, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "subset=pid") == 0;
        break;
    }
    if (!done) failChild(start.reportFd, Step::rootEntry);
  }
  if (kernel::mountAt(nullptr, kRootBuildFolder, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV,
                      nullptr) != 0) {
    failChild(start.reportFd, Step::root);
  }
  if (kernel::changeFolder(kRootBuildFolder) != 0) failChild(start.reportFd, Step::pivot);
  // The new root stacks over the old; detaching the old leaves nothing of
  // the host's files reachable by name.
  if (syscall(SYS_pivot_root, ".", ".") != 0) failChild(start.reportFd, Step::pivot);
  if (kernel::unmount(".", MNT_DETACH) != 0) failChild(start.reportFd, Step::pivot);
}

MOVIK_CHILD_CODE bool setCapabilities(bool keepPermitted) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (auto& word : data) {
    word.effective = keepPermitted ? word.permitted : 0;
    if (!keepPermitted) word.permitted = 0;
    word.inheritable = 0;
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// The child takes its ids; it keeps the capabilities its user namespace
// gave it, over that namespace only, to build its root. The C library's
// set-id calls would also signal threads of the parent's that the child
// does not have.
MOVIK_CHILD_CODE void takeIds(const ChildStart& start) {
  const ChildContainment& contained = *start.containment;
  if (kernel::processControl(PR_SET_KEEPCAPS, 1) != 0) failChild(start.reportFd, Step::ids);
  if (!contained.asUser && syscall(SYS_setgroups, start.groupCount, start.groups) != 0) {
    failChild(start.reportFd, Step::ids);
  }
  if (syscall(SYS_setresgid, contained.gid, contained.gid, contained.gid) != 0) failChild(start.reportFd, Step::ids);
  if (syscall(SYS_setresuid, contained.uid, contained.uid, contained.uid) != 0) failChild(start.reportFd, Step::ids);
  if (!setCapabilities(true)) failChild(start.reportFd, Step::capabilities);
}

// No capability left, none to be had again: empty sets, an empty bounding
// set, and no ambient ones.
MOVIK_CHILD_CODE void dropCapabilities(const ChildStart& start) {
  for (int capability = 0; capability < 64; ++capability) {
    if (kernel::processControl(PR_CAPBSET_DROP, capability) != 0 && errno != EINVAL) {
      failChild(start.reportFd, Step::capabilities);
    }
  }
  if (kernel::processControl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL) != 0 ||
      kernel::processControl(PR_SET_KEEPCAPS, 0) != 0 || !setCapabilities(false)) {
    failChild(start.reportFd, Step::capabilities);
  }
}

MOVIK_CHILD_CODE void setLimits(const ChildStart& start) {
  const ChildContainment& contained = *start.containment;
  rlimit none{0, 0};
  rlimit files{contained.openFiles, contained.openFiles};
  if (kernel::setLimit(RLIMIT_CORE, none) != 0 || kernel::setLimit(RLIMIT_NOFILE, files) != 0) {
    failChild(start.reportFd, Step::limits);
  }
  // Outside a user namespace of its own, the count would be all the
  // user's processes.
  rlimit processes{contained.processes, contained.processes};
  if (start.namespaces && kernel::setLimit(RLIMIT_NPROC, processes) != 0) failChild(start.reportFd, Step::limits);
}

// Whether the parent still lives: getppid says nothing from a process
// namespace of its own, but the parent holds the sync socket open, with
// nothing more to say on it, until the child has started.
MOVIK_CHILD_CODE bool parentAlive(const ChildStart& start) {
  pollfd watch{start.syncFd, POLLIN, 0};
  return kernel::pollNow(&watch, 1) == 0;
}

// The child's orders, in one message of the sync socket: its arguments,
// each with its closing zero, and its descriptors, in order. They land in
// room made before the fork; the descriptors under numbers of the child's.
// Its end (the parent called the start off or is gone) ends the child.
MOVIK_CHILD_CODE int readOrders(const ChildStart& start, int (&received)[kParkingFloor]) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kParkingFloor)];
  iovec data{start.argumentBytes, start.argumentCapacity};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  long length;
  do {
    length = kernel::receiveMessage(start.syncFd, &message, MSG_CMSG_CLOEXEC);
  } while (length < 0 && errno == EINTR);
  if (length <= 0) kernel::exitNow(127);
  int count = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    size_t bytes = header->cmsg_len - CMSG_LEN(0);
    for (size_t at = 0; at + sizeof(int) <= bytes && count < kParkingFloor; at += sizeof(int)) {
      __builtin_memcpy(&received[count++], CMSG_DATA(header) + at, sizeof(int));
    }
  }
  size_t size = static_cast<size_t>(length);
  if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || start.argumentBytes[size - 1] != '\0') {
    errno = E2BIG;
    failChild(start.reportFd);
  }
  size_t slot = 0;
  for (size_t at = 0; at < size; ++slot) {
    if (slot + 1 >= start.argumentSlots) {
      errno = E2BIG;
      failChild(start.reportFd);
    }
    start.argv[slot] = start.argumentBytes + at;
    while (start.argumentBytes[at] != '\0') ++at;
    ++at;
  }
  start.argv[slot] = nullptr;
  return count;
}

// What the child does between its clone and its exec: system calls made
// straight to the kernel and nothing else, for the parent has other threads
// whose locks may be held in the copy. On any failure the errno goes up the
// report pipe and the child ends.
[[noreturn]] MOVIK_CHILD_CODE void becomeChild(const ChildStart& start) {
  int reportFd = start.reportFd;
  // Only the parent's end may keep the socket open.
  kernel::closeFd(start.syncWriteFd);
  // The parent first gives a user namespace its ids.
  char go = 0;
  long n;
  do {
    n = kernel::readFd(start.syncFd, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) kernel::exitNow(127);
  // Its own process group: a terminal's Ctrl-C reaches the helper alone,
  // which then stops the guest its own way.
  if (kernel::ownProcessGroup() != 0) failChild(reportFd);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) kernel::defaultAction(signal);
  }
  if (start.containment) {
    if (start.namespaces) {
      openBindSources(start);
      takeIds(start);
      enterOwnRoot(start);
      dropCapabilities(start);
    }
    setLimits(start);
  }
  // After the ids: a change of ids clears it.
  if (kernel::processControl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(reportFd);
  // Contained and ready, it waits for what it is to run, and with what.
  int descriptors[kParkingFloor];
  const int count = readOrders(start, descriptors);
  // The parent may have ended before the signal was asked for.
  if (!parentAlive(start)) kernel::exitNow(127);
  // No program it runs gains privileges (set-user-ID files, file
  // capabilities), whatever the emulator is made to do.
  if (kernel::processControl(PR_SET_NO_NEW_PRIVS, 1) != 0) failChild(reportFd);
  if (start.landlockFd >= 0 && syscall(SYS_landlock_restrict_self, start.landlockFd, 0) != 0) {
    failChild(reportFd, Step::landlock);
  }
  // Nothing of the helper's working folder is the child's.
  if (kernel::changeFolder("/") != 0) failChild(reportFd);

  int parked[kParkingFloor];
  for (int i = 0; i < count; ++i) {
    parked[i] = kernel::copyAbove(descriptors[i], kParkingFloor);
    if (parked[i] < 0) failChild(reportFd);
  }
  int report = kernel::copyAbove(reportFd, kParkingFloor);
  if (report < 0) failChild(reportFd);
  reportFd = report;
  for (int i = 0; i < count; ++i) {
    // Without O_CLOEXEC the new number stays open across exec.
    if (kernel::copyTo(parked[i], i, 0) != i) failChild(reportFd);
  }
  // The report pipe stays close-on-exec: its end of file tells the parent
  // that exec succeeded.
  if (kernel::copyTo(report, count, O_CLOEXEC) != count) failChild(reportFd);
  reportFd = count;
  if (kernel::closeFrom(static_cast<unsigned>(count) + 1) != 0) failChild(reportFd);

  kernel::unblockAllSignals();
  kernel::execute(start.argv[0], start.argv, start.envp);
  failChild(reportFd, Step::exec);
}

// The steps that build the child's root, with the strings they point into.
struct RootPlan {
  std::deque<std::string> strings;  // never moved once made
  std::vector<RootStep> steps;

  const char* keep(std::string text) { return strings.emplace_back(std::move(text)).c_str(); }
};

bool beneath(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

RootPlan planRoot(const ChildContainment& contained) {
  RootPlan plan;
  const std::string base = kRootBuildFolder;
  std::vector<std::string> made;  // folders of the new root made so far
  std::vector<std::string> bound;  // host folders shown whole
  auto makeParents = [&](const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      std::string folder = path.substr(0, slash);
      if (std::find(made.begin(), made.end(), folder) != made.end()) continue;
      made.push_back(folder);
      plan.steps.push_back({RootStep::Kind::makeFolder, nullptr, plan.keep(base + folder)});
    }
  };
  for (const RootEntry& entry : contained.root) {
    if (std::any_of(bound.begin(), bound.end(), [&](const std::string& folder) { return beneath(entry.path, folder); })) {
      continue;  // shown already
    }
    makeParents(entry.path);
    const char* target = plan.keep(base + entry.path);
    switch (entry.kind) {
      case RootEntryKind::folder:
        bound.push_back(entry.path);
        plan.steps.push_back({RootStep::Kind::makeFolder, nullptr, target});
        plan.steps.push_back({RootStep::Kind::bind, plan.keep(entry.path), target});
        break;
      case RootEntryKind::file:
        plan.steps.push_back({RootStep::Kind::makeFile, nullptr, target});
        plan.steps.push_back({RootStep::Kind::bind, plan.keep(entry.path), target});
        break;
      case RootEntryKind::link:
        plan.steps.push_back({RootStep::Kind::link, plan.keep(entry.linkText), target});
        break;
      case RootEntryKind::processes:
        plan.steps.push_back({RootStep::Kind::makeFolder, nullptr, target});
        plan.steps.push_back({RootStep::Kind::processes, nullptr, target});
        break;
    }
  }
  return plan;
}

// The room a child has for its arguments, made before the fork.
constexpr size_t kMostArgumentBytes = 64 * 1024;
constexpr size_t kMostArguments = 1024;

// What the child is to run, and with which descriptors.
struct Orders {
  std::vector<std::string> argv;
  std::vector<int> descriptors;
};

// One start, shared by its caller and the launcher thread; guarded by the
// launcher's lock.
struct Request {
  const ChildPlan* plan = nullptr;
  StartedChild* child = nullptr;
  // From the caller, once it has them; or the start is called off.
  std::optional<Orders> orders;
  bool calledOff = false;
  // From the launcher thread.
  std::string failure;  // why it did not start
  bool started = false;
  bool done = false;
};

std::string errorText(int code) { return std::strerror(code); }

bool writeFile(const std::string& path, const std::string& text) {
  UniqueFd file(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return file && write(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The child's user namespace maps each id it may hold to the same host id.
// A user may map only its own ids, and may not then drop its groups.
bool mapIds(pid_t pid, const ChildContainment& contained) {
  const std::string proc = "/proc/" + std::to_string(pid) + "/";
  std::string groups = std::to_string(contained.gid) + " " + std::to_string(contained.gid) + " 1\n";
  for (gid_t group : contained.groups) {
    if (group != contained.gid) groups += std::to_string(group) + " " + std::to_string(group) + " 1\n";
  }
  if (contained.asUser && !writeFile(proc + "setgroups", "deny")) return false;
  return writeFile(proc + "uid_map", std::to_string(contained.uid) + " " + std::to_string(contained.uid) + " 1\n") &&
         writeFile(proc + "gid_map", groups);
}

// A new process, in new namespaces when asked: clone3 where fork cannot
// give them (a process namespace takes effect only for a new process).
pid_t newProcess(int namespaces) {
  if (namespaces == 0) return fork();
  clone_args args{};
  args.flags = static_cast<uint64_t>(namespaces);
  args.exit_signal = SIGCHLD;
  return static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
}

// The host refuses user namespaces (a sysctl, a security module's policy, a
// seccomp filter of a container), as against any other failure.
bool refusedNamespaces(int code) {
  return code == EPERM || code == EACCES || code == ENOSPC || code == EUSERS || code == EINVAL || code == ENOSYS;
}

// The arguments as the child reads them: each with its closing zero.
std::optional<std::string> argumentBlock(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty() || argv.size() >= kMostArguments) return std::nullopt;
  std::string block;
  for (const std::string& argument : argv) {
    if (argument.find('\0') != std::string::npos) return std::nullopt;
    block += argument;
    block += '\0';
  }
  if (block.size() > kMostArgumentBytes) return std::nullopt;
  return block;
}

// The orders in one message: a child that failed already has closed its
// end, which a send without SIGPIPE tells.
bool sendOrders(int fd, const std::string& block, const std::vector<int>& descriptors) {
  iovec data{const_cast<char*>(block.data()), block.size()};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * descriptors.size()));
  if (!descriptors.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
  }
  ssize_t n;
  do {
    n = sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(block.size());
}

// Waits for the caller's orders; none when the start is called off.
using OrdersWait = std::function<std::optional<Orders>()>;

void startOnThisThread(Request& request, const OrdersWait& awaitOrders) {
  const ChildPlan& plan = *request.plan;
  auto failed = [&](const std::string& text) { request.failure = text; };
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return failed(errorText(errno));
  UniqueFd reportRead(ends[0]), reportWrite(ends[1]);
  // Messages that keep their bounds, and that carry descriptors.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return failed(errorText(errno));
  UniqueFd syncRead(ends[0]), syncWrite(ends[1]);

  std::vector<char> argumentBytes(kMostArgumentBytes);
  std::vector<char*> argv(kMostArguments, nullptr);
  std::vector<std::string> variables = plan.environment;
  std::vector<char*> environment = nullTerminatedPointers(variables);
  std::optional<ChildContainment> contained = plan.containment;
  if (contained) {
    // Limits are only lowered: raising one needs a privilege the child has
    // given up by then.
    rlimit now{};
    if (getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_max < contained->openFiles) contained->openFiles = now.rlim_max;
  }
  RootPlan root = contained ? planRoot(*contained) : RootPlan{};

  ChildStart start;
  start.argumentBytes = argumentBytes.data();
  start.argumentCapacity = argumentBytes.size();
  start.argv = argv.data();
  start.argumentSlots = argv.size();
  start.envp = environment.data();
  start.reportFd = reportWrite.get();
  start.syncFd = syncRead.get();
  start.syncWriteFd = syncWrite.get();
  start.containment = contained ? &*contained : nullptr;
  if (contained && !contained->groups.empty()) {
    start.groups = contained->groups.data();
    start.groupCount = contained->groups.size();
  }
  start.namespaces = contained.has_value();
  start.steps = root.steps.data();
  start.stepCount = root.steps.size();
  std::vector<int> sourceFds(root.steps.size(), -1);
  start.sourceFds = sourceFds.data();

  // No handler of this process may run in the child before its actions are
  // reset: every signal stays blocked across the fork.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  UniqueFd landlock;
  pid_t pid = newProcess(start.namespaces ? kNamespaces : 0);
  if (pid == 0) becomeChild(start);
  int forkErrno = errno;
  if (pid < 0 && contained && contained->asUser && refusedNamespaces(forkErrno)) {
    // A user goes on without the namespaces the host refuses, with the
    // rest: its own ids, limits, no new privileges and the emulator's own
    // filter.
    request.child->missingLayers.push_back(
        "this host refuses user namespaces (" + errorText(forkErrno) +
        "): the emulator runs without namespaces of its own, so it sees this user's processes and reaches unix "
        "sockets by path; Landlock rules, its limits, no new privileges and its system call filter still hold");
    std::string problem;
    landlock = landlockRuleset(contained->root, problem);
    if (!landlock) {
      request.child->missingLayers.push_back(problem + ": the emulator can open what this user can open and use "
                                             "the network");
    }
    start.landlockFd = landlock.get();
    start.namespaces = false;
    pid = newProcess(0);
    if (pid == 0) becomeChild(start);
    forkErrno = errno;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    if (contained) return failed("cannot contain it (its namespaces): " + errorText(forkErrno));
    return failed(errorText(forkErrno));
  }
  reportWrite.reset();
  syncRead.reset();

  // Every way out from here on ends a child that did not start.
  auto reap = [&] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  auto killed = [&](const std::string& text) {
    kill(pid, SIGKILL);
    reap();
    failed(text);
  };
  if (start.namespaces && !mapIds(pid, *contained)) return killed(stepText(Step::ids) + errorText(errno));
  char go = 1;
  if (send(syncWrite.get(), &go, 1, MSG_NOSIGNAL) != 1) return killed(errorText(errno));
  // The child contains itself while its caller prepares its orders.
  std::optional<Orders> orders = awaitOrders();
  if (!orders) return killed("its start was called off");
  std::optional<std::string> block = argumentBlock(orders->argv);
  if (!block || orders->descriptors.size() >= kParkingFloor) return killed("bad request");
  // A child that failed already has ended: its report says why.
  bool sent = sendOrders(syncWrite.get(), *block, orders->descriptors);
  int sendErrno = errno;

  Report report;
  ssize_t n;
  do {
    n = read(reportRead.get(), &report, sizeof report);
  } while (n < 0 && errno == EINTR);
  UniqueFd pidFd(n == 0 && sent ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1);
  if (n > 0 || !sent || !pidFd) {
    int why = n > 0 ? report.code : !sent ? sendErrno : errno;
    if (n <= 0) kill(pid, SIGKILL);
    reap();
    return failed((n > 0 ? std::string(stepText(report.step)) : std::string()) + errorText(why));
  }
  // The pidfd is close-on-exec from the start.
  request.child->pid = pid;
  request.child->pidFd = std::move(pidFd);
  request.started = true;
}

// The one thread that starts children, for the life of the process.
class Launcher {
 public:
  static Launcher& instance() {
    static Launcher* launcher = new Launcher();  // never destroyed, like its thread
    return *launcher;
  }

  void begin(Request& request) {
    std::lock_guard<std::mutex> held(_lock);
    _pending = &request;
    _changed.notify_all();
  }

  // The orders, or none to call the start off; then waits for its end.
  void finish(Request& request, std::optional<Orders> orders) {
    std::unique_lock<std::mutex> held(_lock);
    if (orders) {
      request.orders = std::move(orders);
    } else {
      request.calledOff = true;
    }
    _changed.notify_all();
    _changed.wait(held, [&] { return request.done; });
  }

 private:
  Launcher() {
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    pthread_setname_np(pthread_self(), "movik-launcher");
    std::unique_lock<std::mutex> held(_lock);
    for (;;) {
      _changed.wait(held, [&] { return _pending != nullptr; });
      Request* request = std::exchange(_pending, nullptr);
      held.unlock();
      startOnThisThread(*request, [&]() -> std::optional<Orders> {
        std::unique_lock<std::mutex> waiting(_lock);
        _changed.wait(waiting, [&] { return request->orders.has_value() || request->calledOff; });
        if (request->calledOff) return std::nullopt;
        return std::move(request->orders);
      });
      held.lock();
      request->done = true;
      _changed.notify_all();
    }
  }

  std::mutex _lock;
  std::condition_variable _changed;
  Request* _pending = nullptr;
};

// One start at a time: a second caller waits for the first to end.
std::mutex& startLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

}  // namespace

struct ChildLaunch::Underway {
  std::unique_lock<std::mutex> one{startLock()};
  Request request;
  bool finished = false;
};

ChildLaunch::ChildLaunch(const ChildPlan& plan, StartedChild& child) : _underway(std::make_unique<Underway>()) {
  _underway->request.plan = &plan;
  _underway->request.child = &child;
  Launcher::instance().begin(_underway->request);
}

ChildLaunch::~ChildLaunch() {
  if (!_underway->finished) Launcher::instance().finish(_underway->request, std::nullopt);
}

bool ChildLaunch::finish(std::vector<std::string> argv, std::vector<int> descriptors, PlatformError& error) {
  std::string program = argv.empty() ? std::string("a program") : argv.front();
  if (_underway->finished) {
    error = PlatformError{"cannot start " + program + ": it was started before", kPlatformErrorDomain, 1};
    return false;
  }
  _underway->finished = true;
  Launcher::instance().finish(_underway->request, Orders{std::move(argv), std::move(descriptors)});
  if (_underway->request.started) return true;
  error = PlatformError{"cannot start " + program + ": " + _underway->request.failure, kPlatformErrorDomain, 1};
  return false;
}

bool startChild(const ChildPlan& plan, StartedChild& child, PlatformError& error) {
  ChildLaunch launch(plan, child);
  return launch.finish(plan.argv, plan.descriptors, error);
}

}  // namespace movik
