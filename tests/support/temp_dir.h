// A private folder for one test, removed with all it holds at the end.
#pragma once

#include <string>

namespace movik::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return _path; }
  std::string operator/(const std::string& name) const { return _path + "/" + name; }

  // Writes a file of the given bytes.
  std::string write(const std::string& name, const std::string& bytes) const;
  // Makes a folder with the mode.
  std::string folder(const std::string& name, unsigned mode = 0700) const;

 private:
  std::string _path;
};

std::string readFile(const std::string& path);

}  // namespace movik::test
