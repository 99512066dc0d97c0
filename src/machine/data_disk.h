// The guest's read-write data disk: made on first use, locked against a
// second user while the run starts, and recognised again by its identity.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace movik {

inline constexpr off_t kDataDiskSize = 8589934592;  // 8 GiB, sparse

// The locked data file: its open file, which holds the lock until the
// machine takes it over, and the identity it had when it was locked.
struct DataDiskLock {
  UniqueFd dataLock;
  dev_t dataDevice = 0;
  ino_t dataInode = 0;
};

// Makes the file if it is missing; none on success, else the message.
// created tells whether this call made it.
std::optional<std::string> ensureDataDisk(const std::string& path, bool* created = nullptr);

// Opens and locks the file and remembers its identity in lock: 0, or the
// status after its own error event (64 refused, 1 failed).
int lockDataDisk(const std::string& path, DataDiskLock& lock);

// The path, links not followed, is still the regular file that was locked.
bool dataDiskUnchanged(const std::string& path, const DataDiskLock& lock);

// Another open file description holds an exclusive lock on the file.
bool dataDiskLockedByOther(const std::string& path);

std::string dataInUse(const std::string& path);

}  // namespace movik
