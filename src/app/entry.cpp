#include "app/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#include <cxxabi.h>

#include "app/probe.h"
#include "base/reporting.h"
#include "app/run_options.h"
#include "app/version.h"

namespace movik {
namespace {

// A closed standard descriptor would be handed to the next open, which could
// then be taken for standard input or output.
void openClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        dup2(opened, fd);
        close(opened);
      }
    }
  }
}

std::string exceptionName(const std::exception& error) {
  int status = 0;
  const char* mangled = typeid(error).name();
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && plain != nullptr ? plain : mangled;
  std::free(plain);
  return name;
}

}  // namespace

int movikMain(int argc, char** argv) {
  openClosedStandardDescriptors();
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return printVersion();
  bool probing = argc == 2 && std::strcmp(argv[1], "--probe") == 0;
  bool running = !probing && argc >= 2 && std::strcmp(argv[1], "run") == 0;
  if (!probing && !running) {
    printError(kUsage);
    return 64;
  }
  try {
    return probing ? probe() : run(argc, argv);
  } catch (const std::exception& error) {
    std::string message = exceptionName(error) + ": " + error.what();
    if (probing) return probeError(message);
    printError(message);
    return 1;
  }
}

}  // namespace movik
