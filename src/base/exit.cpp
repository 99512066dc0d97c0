#include "base/exit.h"

#include <unistd.h>

#include <cstdio>

namespace movik {

void exitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace movik
