// Small questions and answers about paths, shared by the whole program.
#pragma once

#include <string>
#include <string_view>

namespace movik {

// The path names a regular file, links followed.
bool isRegularFile(const std::string& path);

// The path joined with one more component, with a single "/" between.
std::string joinPath(std::string_view folder, std::string_view name);

}  // namespace movik
