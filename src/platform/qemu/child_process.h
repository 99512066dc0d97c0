// Starting the emulator as a child that cannot outlive the helper: started
// with fork and exec from one thread that lives as long as the process (the
// parent-death signal follows the thread that made the child), with nothing
// of the helper's inside it but the descriptors it is given.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "base/platform_error.h"
#include "platform/unique_fd.h"

namespace movik {

struct ChildPlan {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // The child's descriptors 0, 1, 2, ... in order: each is a descriptor of
  // this process that the child gets under that number. Every other
  // descriptor is closed in the child.
  std::vector<int> descriptors;
  // The child's whole environment, "NAME=value" each: nothing of the
  // helper's is passed on unless named here.
  std::vector<std::string> environment;
};

struct StartedChild {
  pid_t pid = -1;
  UniqueFd pidFd;  // readable once the child has ended; it is not reaped
};

// Starts the child in its own process group, with default signal actions, an
// empty signal mask, SIGKILL as its parent-death signal, no way to gain
// privileges and / as its working folder. False with the error when it could
// not be started (also when exec failed).
bool startChild(const ChildPlan& plan, StartedChild& child, PlatformError& error);

}  // namespace movik
