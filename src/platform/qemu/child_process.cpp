#include "platform/qemu/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/child_spawn.h"

namespace movik {
namespace {

// Above every fixed number a child is given: descriptors are parked here
// while they are moved, so that no move overwrites one still to be moved.
constexpr int kParkingFloor = 64;

// Tells the parent the errno of the step that failed, and ends the child.
[[noreturn]] void failChild(int reportFd) {
  int code = errno;
  ssize_t ignored = write(reportFd, &code, sizeof code);
  (void)ignored;
  _exit(127);
}

// What the child does between fork and exec. Only async-signal-safe calls:
// the parent has other threads, whose locks may be held in the copy. On any
// failure the errno goes up the report pipe and the child ends.
[[noreturn]] void becomeChild(char* const* argv, char* const* envp, const int* descriptors, int count,
                              int reportFd, pid_t parent) {
  // Its own process group: a terminal's Ctrl-C reaches the helper alone,
  // which then stops the guest its own way.
  if (setpgid(0, 0) != 0) failChild(reportFd);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &standard, nullptr);
  }
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(reportFd);
  // The parent may have ended before the signal was asked for.
  if (getppid() != parent) _exit(127);
  // No program it runs gains privileges (set-user-ID files, file
  // capabilities), whatever the emulator is made to do.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) failChild(reportFd);
  // Nothing of the helper's working folder is the child's.
  if (chdir("/") != 0) failChild(reportFd);

  int parked[kParkingFloor];
  for (int i = 0; i < count; ++i) {
    parked[i] = fcntl(descriptors[i], F_DUPFD_CLOEXEC, kParkingFloor);
    if (parked[i] < 0) failChild(reportFd);
  }
  int report = fcntl(reportFd, F_DUPFD_CLOEXEC, kParkingFloor);
  if (report < 0) failChild(reportFd);
  reportFd = report;
  for (int i = 0; i < count; ++i) {
    // dup2 leaves the new number open across exec.
    if (dup2(parked[i], i) != i) failChild(reportFd);
  }
  // The report pipe stays close-on-exec: its end of file tells the parent
  // that exec succeeded.
  if (dup2(report, count) != count || fcntl(count, F_SETFD, FD_CLOEXEC) != 0) failChild(reportFd);
  reportFd = count;
  if (close_range(static_cast<unsigned>(count) + 1, ~0U, 0) != 0) failChild(reportFd);

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(argv[0], argv, envp);
  failChild(reportFd);
}

struct Request {
  const ChildPlan* plan = nullptr;
  StartedChild* child = nullptr;
  PlatformError* error = nullptr;
  bool started = false;
  bool done = false;
};

std::string errorText(int code) { return std::strerror(code); }

void startOnThisThread(Request& request) {
  const ChildPlan& plan = *request.plan;
  auto failed = [&](const std::string& text) {
    std::string program = plan.argv.empty() ? std::string("a program") : plan.argv[0];
    *request.error = PlatformError{"cannot start " + program + ": " + text, kPlatformErrorDomain, 1};
  };
  if (plan.argv.empty() || plan.descriptors.size() >= kParkingFloor) return failed("bad request");
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return failed(errorText(errno));
  UniqueFd reportRead(ends[0]), reportWrite(ends[1]);

  std::vector<std::string> strings = plan.argv;
  std::vector<char*> argv = nullTerminatedPointers(strings);
  std::vector<std::string> variables = plan.environment;
  std::vector<char*> environment = nullTerminatedPointers(variables);
  const pid_t parent = getpid();

  // No handler of this process may run in the child before its actions are
  // reset: every signal stays blocked across the fork.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = fork();
  if (pid == 0) {
    becomeChild(argv.data(), environment.data(), plan.descriptors.data(), static_cast<int>(plan.descriptors.size()),
                reportWrite.get(), parent);
  }
  int forkErrno = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return failed(errorText(forkErrno));
  reportWrite.reset();

  int code = 0;
  ssize_t n;
  do {
    n = read(reportRead.get(), &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  UniqueFd pidFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (n > 0 || !pidFd) {
    int why = n > 0 ? code : errno;
    if (n <= 0) kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failed(errorText(why));
  }
  // The pidfd is close-on-exec from the start.
  request.child->pid = pid;
  request.child->pidFd = std::move(pidFd);
  request.started = true;
}

// The one thread that starts children, for the life of the process.
class Launcher {
 public:
  static Launcher& instance() {
    static Launcher* launcher = new Launcher();  // never destroyed, like its thread
    return *launcher;
  }

  void run(Request& request) {
    std::unique_lock<std::mutex> held(_lock);
    _pending = &request;
    _changed.notify_all();
    _changed.wait(held, [&] { return request.done; });
  }

 private:
  Launcher() {
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    pthread_setname_np(pthread_self(), "movik-launcher");
    std::unique_lock<std::mutex> held(_lock);
    for (;;) {
      _changed.wait(held, [&] { return _pending != nullptr; });
      Request* request = std::exchange(_pending, nullptr);
      held.unlock();
      startOnThisThread(*request);
      held.lock();
      request->done = true;
      _changed.notify_all();
    }
  }

  std::mutex _lock;
  std::condition_variable _changed;
  Request* _pending = nullptr;
};

}  // namespace

bool startChild(const ChildPlan& plan, StartedChild& child, PlatformError& error) {
  // One request at a time: a second caller waits for the first.
  static std::mutex serial;
  std::lock_guard<std::mutex> one(serial);
  Request request{&plan, &child, &error};
  Launcher::instance().run(request);
  return request.started;
}

}  // namespace movik
