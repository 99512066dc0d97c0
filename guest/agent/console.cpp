#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace movik::agent {

void Console::open() {
  int fd = ::open("/dev/hvc0", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  _fd.reset(fd);
}

void Console::line(std::string_view text) {
  std::string whole = "movik-init: ";
  whole.append(text);
  whole.push_back('\n');
  std::lock_guard guard(_lock);
  if (_fd.valid()) writeAll(_fd.get(), whole.data(), whole.size());
}

}  // namespace movik::agent
