// Starting the emulator as a child that cannot outlive the helper: started
// with clone and exec from one thread that lives as long as the process (the
// parent-death signal follows the thread that made the child), with nothing
// of the helper's inside it but the descriptors it is given.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/platform_error.h"
#include "platform/unique_fd.h"

namespace movik {

// One thing of the host the contained child sees in its root, at the same
// path: a folder or file bound read-only, a symbolic link with its text, or
// a process file system that shows the child's own processes only.
enum class RootEntryKind { folder, file, link, processes };

struct RootEntry {
  RootEntryKind kind = RootEntryKind::folder;
  std::string path;
  std::string linkText;  // for a link
};

// Where the child may go: namespaces of its own for mounts, the network,
// processes, IPC, host names, cgroups and user ids; a root holding nothing
// but the entries; the ids it runs as, with no capability; its limits.
struct ChildContainment {
  // Host ids the child runs as; mapped to themselves in its user namespace.
  uid_t uid = 0;
  gid_t gid = 0;
  // Started by an ordinary user: its supplementary groups stay (a user
  // namespace cannot drop them). Started as root, the child has `groups`
  // and nothing else.
  bool asUser = false;
  std::vector<gid_t> groups;
  std::vector<RootEntry> root;
  rlim_t openFiles = 0;
  rlim_t processes = 0;  // its threads, counted in its user namespace only
};

struct ChildPlan {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // The child's descriptors 0, 1, 2, ... in order: each is a descriptor of
  // this process that the child gets under that number. Every other
  // descriptor is closed in the child.
  std::vector<int> descriptors;
  // The child's whole environment, "NAME=value" each: nothing of the
  // helper's is passed on unless named here.
  std::vector<std::string> environment;
  // Contained when given. As a user, where the host refuses user
  // namespaces, the child starts without namespaces, under Landlock rules
  // to the same effect where the kernel has Landlock, and the start says so
  // (StartedChild::missingLayers); as root it does not start.
  std::optional<ChildContainment> containment;
};

struct StartedChild {
  pid_t pid = -1;
  UniqueFd pidFd;  // readable once the child has ended; it is not reaped
  // What a child that was to be contained runs without, one line a layer:
  // its namespaces (then held by Landlock rules instead), Landlock.
  std::vector<std::string> missingLayers;
};

// Starts the child in its own process group, with default signal actions, an
// empty signal mask, SIGKILL as its parent-death signal, no way to gain
// privileges and / as its working folder. False with the error when it could
// not be started (also when exec failed).
bool startChild(const ChildPlan& plan, StartedChild& child, PlatformError& error);

// startChild in two halves, so that what a child costs to make and contain
// is spent while its caller still prepares its arguments and descriptors:
// made, the child is started at once from the plan (whose argv and
// descriptors are not used, and which must outlive this), and waits
// contained; finish hands it its arguments and descriptors and waits for its
// exec. One launch at a time: another waits until this one ends. A launch
// not finished is called off, its child killed and reaped.
class ChildLaunch {
 public:
  ChildLaunch(const ChildPlan& plan, StartedChild& child);
  ~ChildLaunch();
  ChildLaunch(const ChildLaunch&) = delete;
  ChildLaunch& operator=(const ChildLaunch&) = delete;

  // argv[0] is the program's path; descriptors as ChildPlan's, open until
  // this returns. False with the error when the child did not start (also
  // when exec failed); then nothing of it is left.
  bool finish(std::vector<std::string> argv, std::vector<int> descriptors, PlatformError& error);

 private:
  struct Underway;
  std::unique_ptr<Underway> _underway;
};

}  // namespace movik
