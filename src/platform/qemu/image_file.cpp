#include "platform/qemu/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace movik {

UniqueFd openImageFile(const std::string& path, int flags, std::string& problem) {
  UniqueFd fd(open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    problem = std::strerror(errno);
    return fd;
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    problem = "not a regular file";
    return UniqueFd();
  }
  // Reads of a regular file never wait anyway; the flag is dropped so that
  // the emulator inherits the file as plainly opened.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace movik
