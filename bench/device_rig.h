// The socket device on its own thread, served over vhost-user by the
// in-process front-end of the device's tests, for the benchmarks that drive
// it with the lean guest driver; and the CPU its thread uses.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/queues.h"
#include "platform/unique_fd.h"
#include "platform/virtual_machine.h"
#include "platform/vsock/vsock_device.h"
#include "support/vhost_user_front_end.h"

namespace movik::bench {

// The CPU a thread of this process has used, in total (ns, from the
// scheduler) and in the kernel (clock ticks).
struct ThreadCpu {
  int64_t totalNs = 0;
  int64_t systemTicks = 0;
};

inline std::optional<int> threadNamed(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return std::nullopt;
  std::optional<int> found;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found = std::atoi(entry->d_name);
  }
  closedir(tasks);
  return found;
}

inline ThreadCpu cpuOf(int tid) {
  ThreadCpu cpu;
  std::string base = "/proc/self/task/" + std::to_string(tid);
  std::ifstream schedstat(base + "/schedstat");
  long long ns = 0;
  if (schedstat >> ns) cpu.totalNs = ns;
  std::ifstream stat(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close != std::string::npos) {
    // After the name: state, then fields 4 to 13, then utime (14), stime (15).
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size() && fields.size() < 13) {
      size_t space = text.find(' ', at);
      fields.push_back(text.substr(at, space - at));
      at = space + 1;
    }
    if (fields.size() == 13) cpu.systemTicks = std::atoll(fields[12].c_str());
  }
  return cpu;
}

class Acceptor final : public SocketListenerHooks {
 public:
  bool shouldAcceptNewConnection(std::shared_ptr<Connection> connection) override {
    std::lock_guard<std::mutex> held(_lock);
    _connection = std::move(connection);
    _changed.notify_all();
    return true;
  }
  std::shared_ptr<Connection> await() {
    std::unique_lock<std::mutex> held(_lock);
    _changed.wait_for(held, std::chrono::seconds(15), [this] { return _connection != nullptr; });
    return _connection;
  }

 private:
  std::mutex _lock;
  std::condition_variable _changed;
  std::shared_ptr<Connection> _connection;
};

// The device, served on its thread, and the emulator's half of vhost-user.
struct Rig {
  Rig() {
    queue.serveOnOwnThread();
    UniqueFd qemuEnd;
    PlatformError error;
    device = VsockDevice::make(queue, qemuEnd, error);
    if (!device) {
      std::fprintf(stderr, "device: %s\n", error.description.c_str());
      std::exit(1);
    }
    frontEnd = std::make_unique<test::VhostUserFrontEnd>(std::move(qemuEnd));
    std::string why;
    if (!frontEnd->start(why, /*eventIndex=*/true)) {
      std::fprintf(stderr, "vhost-user: %s\n", why.c_str());
      std::exit(1);
    }
    deviceThread = threadNamed("movik-vsock").value_or(-1);
  }
  ~Rig() {
    if (device) device->shutDown();
  }
  WorkQueue queue{"movik-vm"};
  std::unique_ptr<VsockDevice> device;
  std::unique_ptr<test::VhostUserFrontEnd> frontEnd;
  int deviceThread = -1;
};

}  // namespace movik::bench
