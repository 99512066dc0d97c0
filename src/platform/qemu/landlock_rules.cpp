/*
 * Turns the entries of a contained root into a Landlock ruleset descriptor. landlockRuleset asks
 * the kernel for its Landlock version, declares as handled the rights that version knows, and has
 * addRule grant a few of them back for each entry. Whatever is handled and not granted is denied,
 * so an entry left out fails closed. Nothing is restricted until the ruleset is enforced on a
 * thread.
 */
#include "platform/qemu/landlock_rules.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace movik {
namespace {

// The rights of later Landlock versions, which the system's headers may
// not name yet.
constexpr uint64_t kFsRightsOfVersion1 = (1ULL << 13) - 1;
constexpr uint64_t kFsRefer = 1ULL << 13;       // version 2
constexpr uint64_t kFsTruncate = 1ULL << 14;    // version 3
constexpr uint64_t kFsIoctlDevice = 1ULL << 15;  // version 5
constexpr uint64_t kNetBindTcp = 1ULL << 0;     // version 4
constexpr uint64_t kNetConnectTcp = 1ULL << 1;
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // version 6
constexpr uint64_t kScopeSignal = 1ULL << 1;

// The ruleset's attributes as the newest kernels take them; older ones are
// given the leading part they know.
struct RulesetAttributes {
  uint64_t handledAccessFs = 0;
  uint64_t handledAccessNet = 0;
  uint64_t scoped = 0;
};

constexpr uint64_t kReadRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_EXECUTE;

bool addRule(int ruleset, const std::string& path, uint64_t rights, std::string& problem) {
  UniqueFd at(open(path.c_str(), O_PATH | O_CLOEXEC));
  // Any failed open ends here, not just a missing path; without a rule the path stays denied.
  if (!at) return true;  // nothing there: nothing to allow
  struct stat about {};
  // The kernel refuses a rule that gives directory rights to a non-directory, so kReadRights loses
  // READ_DIR here.
  if (fstat(at.get(), &about) == 0 && !S_ISDIR(about.st_mode)) {
    // A file takes only the rights of files.
    rights &= LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_EXECUTE |
              kFsTruncate | kFsIoctlDevice;
  }
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = at.get();
  if (syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
    problem = "a rule for " + path + " cannot be made (" + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

}  // namespace

UniqueFd landlockRuleset(const std::vector<RootEntry>& root, std::string& problem) {
  // With this flag the call returns the version number, not a descriptor, hence the null
  // attributes and zero size.
  long version = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (version < 1) {
    problem = std::string("this kernel has no Landlock (") + std::strerror(errno) + ")";
    return UniqueFd();
  }
  RulesetAttributes attributes;
  // The size grows with the version: 8 bytes up to version 3, 16 for 4 and 5, 24 from 6.
  size_t size = sizeof attributes.handledAccessFs;
  attributes.handledAccessFs = kFsRightsOfVersion1;
  if (version >= 2) attributes.handledAccessFs |= kFsRefer;
  if (version >= 3) attributes.handledAccessFs |= kFsTruncate;
  if (version >= 5) attributes.handledAccessFs |= kFsIoctlDevice;
  if (version >= 4) {
    // No rule grants these back, so TCP bind and connect are denied on every port.
    attributes.handledAccessNet = kNetBindTcp | kNetConnectTcp;
    size = offsetof(RulesetAttributes, scoped);
  }
  if (version >= 6) {
    attributes.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size = sizeof attributes;
  }
  UniqueFd ruleset(static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, size, 0)));
  if (!ruleset) {
    problem = std::string("Landlock refuses a ruleset (") + std::strerror(errno) + ")";
    return UniqueFd();
  }
  // A rule may only name handled rights, so the ioctl right is added under the same version test
  // as above.
  const uint64_t deviceRights =
      LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | (version >= 5 ? kFsIoctlDevice : 0);
  for (const RootEntry& entry : root) {
    // A prefix test: "/dev/null" matches, "/dev" itself does not.
    bool device = entry.path.rfind("/dev/", 0) == 0;
    bool made = true;
    switch (entry.kind) {
      case RootEntryKind::folder:
      case RootEntryKind::file:
        made = addRule(ruleset.get(), entry.path, device ? deviceRights : kReadRights, problem);
        break;
      case RootEntryKind::processes:
        made = addRule(ruleset.get(), entry.path, LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR, problem);
        break;
      case RootEntryKind::link:
        break;  // what it leads to has its own rule
    }
    // addRule has already set problem; the unfinished ruleset is closed on return.
    if (!made) return UniqueFd();
  }
  return ruleset;
}

}  // namespace movik
