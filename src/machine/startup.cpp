#include "machine/startup.h"

#include "app/reporting.h"
#include "machine/data_disk.h"

namespace movik {

int startUp(const RunOptions& options, int64_t memoryMiB, int64_t cpus) {
  const std::string& dataPath = options.at("--data");
  if (auto message = ensureDataDisk(dataPath)) {
    gControlPath.reset();
    printError(*message);
    return 1;
  }
  if (int status = lockDataDisk(dataPath)) {
    gControlPath.reset();
    return status;
  }
  // The machine host is not built yet: say so rather than pretend to run.
  gControlPath.reset();
  printError("the machine host is not available yet");
  return 1;
}

}  // namespace movik
