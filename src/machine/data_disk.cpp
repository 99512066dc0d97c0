#include "machine/data_disk.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/reporting.h"
#include "base/file_paths.h"

namespace movik {

std::optional<std::string> ensureDataDisk(const std::string& path, bool* created) {
  if (created != nullptr) *created = false;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST && isRegularFile(path)) return std::nullopt;
    return "cannot make the data disk " + path + ": " + errnoText();
  }
  if (ftruncate(fd, kDataDiskSize) != 0) {
    std::string message = "cannot size the data disk " + path + ": " + errnoText();
    close(fd);
    unlink(path.c_str());
    return message;
  }
  close(fd);
  if (created != nullptr) *created = true;
  return std::nullopt;
}

int lockDataDisk(const std::string& path, DataDiskLock& lock) {
  int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  struct stat info {};
  bool regular = false;
  bool queried = false;
  if (fd >= 0) {
    queried = fstat(fd, &info) == 0;
    regular = queried && S_ISREG(info.st_mode);
  }
  if (fd < 0 || !regular) {
    bool notAFile = fd >= 0 || errno == ELOOP;
    std::string text = errnoText();
    if (fd >= 0) close(fd);
    if (notAFile) return refuse("--data " + path + " is not a file");
    printError("cannot open the data file " + path + ": " + text);
    return 1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    bool inUse = errno == EWOULDBLOCK;
    std::string text = errnoText();
    close(fd);
    if (inUse) return refuse(dataInUse(path));
    printError("cannot lock the data file " + path + ": " + text);
    return 1;
  }
  lock.dataLock.reset(fd);
  lock.dataDevice = info.st_dev;
  lock.dataInode = info.st_ino;
  return 0;
}

bool dataDiskUnchanged(const std::string& path, const DataDiskLock& lock) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == lock.dataDevice &&
         info.st_ino == lock.dataInode;
}

bool dataDiskLockedByOther(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool locked = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return locked;
}

std::string dataInUse(const std::string& path) {
  return "the data file " + path + " is in use by another helper or virtual machine";
}

}  // namespace movik
