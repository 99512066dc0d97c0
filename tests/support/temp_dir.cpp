/*
 * Makes a uniquely named folder under /tmp, fills it on request with files and subfolders, and
 * deletes the whole tree on destruction.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace movik::test {

TempDir::TempDir() {
  // Short paths: unix socket paths inside must stay under 104 bytes.
  char pattern[] = "/tmp/mvk.XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  _path = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(_path, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
  std::string path = *this / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string TempDir::folder(const std::string& name, unsigned mode) const {
  std::string path = *this / name;
  mkdir(path.c_str(), 0700);
  // mkdir's mode is cut by the umask, chmod's is not: 0777 under umask 022 would end as 0755.
  chmod(path.c_str(), mode);
  return path;
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace movik::test
