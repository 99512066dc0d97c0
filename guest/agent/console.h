// The guest's console (hvc0): whole lines from any thread, each prefixed
// with "movik-init: " so the host can tell them from the kernel's.
#pragma once

#include <mutex>
#include <string_view>

#include "io.h"

namespace movik::agent {

class Console {
 public:
  // Opens hvc0, or keeps the descriptors the kernel gave the first process.
  void open();
  void line(std::string_view text);

 private:
  std::mutex _lock;
  Fd _fd;
};

}  // namespace movik::agent
