#include "platform/qemu/sealed_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace movik {

UniqueFd sealedCopy(int fd, const std::string& name, std::string& problem) {
  struct stat about {};
  if (fstat(fd, &about) != 0) {
    problem = std::string("cannot be read: ") + std::strerror(errno);
    return UniqueFd();
  }
  UniqueFd copy(memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!copy) {
    problem = std::string("cannot be copied: ") + std::strerror(errno);
    return UniqueFd();
  }
  off_t from = 0;
  while (from < about.st_size) {
    ssize_t n = sendfile(copy.get(), fd, &from, static_cast<size_t>(about.st_size - from));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = std::string("cannot be copied: ") + std::strerror(errno);
      return UniqueFd();
    }
    if (n == 0) break;  // it shrank meanwhile: the copy is what was there
  }
  // Read-only for whoever opens it again; the seals make that hold for its
  // owner too.
  if (fchmod(copy.get(), 0444) != 0 ||
      fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    problem = std::string("cannot be sealed: ") + std::strerror(errno);
    return UniqueFd();
  }
  return copy;
}

}  // namespace movik
