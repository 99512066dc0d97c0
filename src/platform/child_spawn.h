// What every child the helper (or a test of it) starts begins with: default
// actions for every signal and an empty signal mask, whatever the parent
// ignores, watches or blocks.
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

namespace movik {

class CleanSignalsSpawnAttributes {
 public:
  CleanSignalsSpawnAttributes();
  ~CleanSignalsSpawnAttributes();
  CleanSignalsSpawnAttributes(const CleanSignalsSpawnAttributes&) = delete;
  CleanSignalsSpawnAttributes& operator=(const CleanSignalsSpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &_attributes; }

 private:
  posix_spawnattr_t _attributes;
};

// An argv- or envp-style array over the strings, ended by a null pointer;
// valid while the strings are.
std::vector<char*> nullTerminatedPointers(std::vector<std::string>& strings);

}  // namespace movik
