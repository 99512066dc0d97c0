// Landlock rules to the effect of the contained root, for a host that
// refuses namespaces to a user: the child reads and runs only the files its
// root would hold, writes nothing, makes no TCP connection, reaches no
// abstract unix socket and signals nothing outside its domain (where the
// kernel's Landlock knows these rules).
#pragma once

#include <string>
#include <vector>

#include "platform/qemu/child_process.h"
#include "platform/unique_fd.h"

namespace movik {

// The ruleset, ready for landlock_restrict_self; empty with the reason when
// the kernel has no Landlock or a rule cannot be made.
UniqueFd landlockRuleset(const std::vector<RootEntry>& root, std::string& problem);

}  // namespace movik
