#include "app/version.h"

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "app/build_version.h"

namespace movik {

int printVersion() {
  // The members keep this order for people reading the line; every other line
  // of ours leaves order to the encoder.
  std::string line = nlohmann::ordered_json{{"version", kVersion}, {"egress", 2}}.dump();
  flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  funlockfile(stdout);
  return 0;
}

}  // namespace movik
