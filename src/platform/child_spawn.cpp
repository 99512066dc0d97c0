#include "platform/child_spawn.h"

#include <signal.h>

namespace movik {

CleanSignalsSpawnAttributes::CleanSignalsSpawnAttributes() {
  posix_spawnattr_init(&_attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&_attributes, &all);
  posix_spawnattr_setsigmask(&_attributes, &none);
  posix_spawnattr_setflags(&_attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

CleanSignalsSpawnAttributes::~CleanSignalsSpawnAttributes() { posix_spawnattr_destroy(&_attributes); }

std::vector<char*> nullTerminatedPointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace movik
