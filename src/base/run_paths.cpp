#include "base/run_paths.h"

namespace movik {

std::optional<std::string> gRunDir;
std::optional<std::string> gControlPath;
std::optional<std::string> gConsolePath;

}  // namespace movik
