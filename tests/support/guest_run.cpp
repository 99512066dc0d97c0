/*
 * Starts a helper process that runs a virtual machine and lets a test follow it through its
 * output, its console log and /proc. launch() builds the command line, spawns it on pipes and
 * starts a thread in serve() that gathers both outputs under _lock, where the wait methods search
 * them. _status stays -3 until wait() has a result, and signal(), waitConsole() and the destructor
 * go by that value. writeActions() and handTo() prepare files and belong before launch(). The free
 * functions and GuestTest find and reap emulators that have lost their helper.
 */
#include "support/guest_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/child_spawn.h"
#include "support/program.h"

namespace movik::test {
namespace {

using json = nlohmann::json;

constexpr off_t kDataDiskSize = 8LL << 30;
constexpr size_t kActionBlock = 4096;

// An empty variable counts as unset. reason is written only on failure.
std::optional<std::string> fileFromEnvironment(const char* name, std::string& reason) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    reason = std::string(name) + " is not set: run the tests through scripts/test, or set it to the path that "
             "guest/build prints";
    return std::nullopt;
  }
  struct stat info {};
  if (stat(value, &info) != 0 || !S_ISREG(info.st_mode)) {
    reason = std::string(name) + "=" + value + " is not a file";
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace

std::optional<GuestFiles> guestFiles(std::string& reason) {
  std::optional<std::string> kernel = fileFromEnvironment("MOVIK_TEST_KERNEL", reason);
  if (!kernel) return std::nullopt;
  std::optional<std::string> rootfs = fileFromEnvironment("MOVIK_TEST_ROOTFS", reason);
  if (!rootfs) return std::nullopt;
  return GuestFiles{*kernel, *rootfs};
}

GuestRun::GuestRun() {
  // An emulator left behind by a helper that ended comes to this process,
  // where a test can see it.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  _dir.folder("run");
  // serve() polls the read end beside the outputs; a byte from the destructor is what tells it to
  // stop.
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  _wake[0].reset(wake[0]);
  _wake[1].reset(wake[1]);
}

GuestRun::~GuestRun() {
  // The list is taken while the helper lives, because a process that has ended no longer leads to
  // its children through /proc. The wait of 0 ms then collects a helper that has already ended and
  // kills one that has not.
  std::vector<pid_t> left = _pid > 0 && _status == -3 ? children() : std::vector<pid_t>();
  if (_pid > 0 && _status == -3) wait(std::chrono::milliseconds(0));
  for (pid_t child : left) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, WNOHANG);
  }
  char one = 1;
  ssize_t ignored = write(_wake[1].get(), &one, 1);
  (void)ignored;
  // The join comes before the members are destroyed, since serve() uses the descriptors, the lock
  // and the text.
  if (_thread.joinable()) _thread.join();
}

void GuestRun::writeActions(const std::vector<std::string>& actions, const std::string& data) {
  std::string block = "movik-actions\n";
  for (const std::string& action : actions) block += action + "\n";
  // The first line takes 14 bytes, which leaves 4082 for the actions, each with its line break.
  if (block.size() > kActionBlock) throw std::runtime_error("the actions do not fit in their block");
  // Padded to the full block so that a shorter script wipes out what a longer one left.
  block.resize(kActionBlock, '\0');
  std::string path = data.empty() ? dataPath() : data;
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  struct stat info {};
  if (!fd || fstat(fd.get(), &info) != 0) throw std::runtime_error("cannot open " + path);
  // Only an empty file is sized; a disk with content keeps its size and what lies after the first
  // block.
  if (info.st_size == 0 && ftruncate(fd.get(), kDataDiskSize) != 0) throw std::runtime_error("cannot size " + path);
  if (pwrite(fd.get(), block.data(), block.size(), 0) != static_cast<ssize_t>(block.size())) {
    throw std::runtime_error("cannot write the actions to " + path);
  }
}

void GuestRun::handTo(uid_t user) {
  // A file made here has size 0, so a later writeActions() still gives it the full size.
  UniqueFd data(open(dataPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!data || (data && fchown(data.get(), user, user) != 0) || chown(_dir.path().c_str(), user, user) != 0 ||
      chown(runDir().c_str(), user, user) != 0) {
    throw std::runtime_error("cannot give the run's files to user " + std::to_string(user));
  }
}

// To be called once per object: _thread is joined only in the destructor, and assigning to a
// std::thread that is still joinable ends the process.
void GuestRun::launch(const GuestLaunch& options) {
  std::string reason;
  std::optional<GuestFiles> guest = guestFiles(reason);
  std::string kernel = options.kernel.empty() ? (guest ? guest->kernel : "") : options.kernel;
  std::string rootfs = options.rootfs.empty() ? (guest ? guest->rootfs : "") : options.rootfs;
  if (kernel.empty() || rootfs.empty()) throw std::runtime_error(reason);

  ::signal(SIGPIPE, SIG_IGN);
  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.inputPipe) {
    if (pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // The pipe ends are close-on-exec but the copies dup2 makes are not, so of these pipes the child
  // keeps only its standard descriptors.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  CleanSignalsSpawnAttributes attributes;

  if (!options.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
  std::vector<std::string> argStrings = {options.helper.empty() ? helperPath() : options.helper, "run", "--kernel", kernel, "--rootfs", rootfs,
                                         "--data", options.data.empty() ? dataPath() : options.data,
                                         "--memory-mib", options.memoryMiB, "--cpus", options.cpus,
                                         "--run-dir", runDir()};
  if (!options.initrd.empty()) argStrings.insert(argStrings.end(), {"--initrd", options.initrd});
  // From here on each part goes in front, so the last one added runs first: the shell that ignores
  // SIGCHLD, then setpriv, the prelude's shell, the wrapper and the helper. The shells and setpriv
  // replace themselves by exec, so _pid is the helper's own as long as the wrapper does the same.
  argStrings.insert(argStrings.begin(), options.wrapper.begin(), options.wrapper.end());
  if (!options.prelude.empty()) {
    // sh -c takes the next argument as $0 and the others as $@, so the quoted exec passes the
    // command on unsplit, even with spaces in a path.
    argStrings.insert(argStrings.begin(), {"/bin/sh", "-c", options.prelude + "\nexec \"$0\" \"$@\""});
  }
  if (options.user) {
    std::string id = std::to_string(*options.user);
    argStrings.insert(argStrings.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  }
  if (options.ignoreChildSignal) {
    // The shell sets the ignore, which its exec passes on to the helper.
    argStrings.insert(argStrings.begin(), {"/bin/sh", "-c", "trap '' CHLD; exec \"$0\" \"$@\""});
  }
  std::vector<std::string> envStrings = environmentWith(options.environment);
  // The pointers lead into argStrings and envStrings, which must stay unchanged until posix_spawn
  // returns.
  std::vector<char*> argv = nullTerminatedPointers(argStrings);
  std::vector<char*> envp = nullTerminatedPointers(envStrings);
  int spawned = posix_spawn(&_pid, argStrings[0].c_str(), &actions, attributes.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With a write end still open in this process, the outputs would not reach their end when the
  // helper exits.
  close(outPipe[1]);
  close(errPipe[1]);
  if (inPipe[0] >= 0) close(inPipe[0]);
  _stdout.reset(outPipe[0]);
  _stderr.reset(errPipe[0]);
  _input.reset(inPipe[1]);
  if (spawned != 0) {
    // The other methods take a positive _pid for a started helper, and posix_spawn leaves the
    // value unspecified on failure.
    _pid = -1;
    throw std::runtime_error(std::string("cannot start the helper: ") + std::strerror(spawned));
  }
  _thread = std::thread([this] { serve(); });
}

void GuestRun::serve() {
  for (;;) {
    // poll skips a negative descriptor. An ended pipe would otherwise report its hang-up on each
    // turn and keep the loop spinning.
    pollfd fds[3] = {{_wake[0].get(), POLLIN, 0},
                     {_outEnded ? -1 : _stdout.get(), POLLIN, 0},
                     {_errEnded ? -1 : _stderr.get(), POLLIN, 0}};
    if (poll(fds, 3, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) takeOutput(fds[1].fd, _lock, _changed, _out, _outEnded);
    if (fds[2].revents != 0) takeOutput(fds[2].fd, _lock, _changed, _err, _errEnded);
  }
}

// _lineCursor moves only on a match, past the matching line and those before it. If the helper
// printed a and then b, waiting for b and then for a finds no a, while a wait for some other name
// leaves both to be found.
json GuestRun::waitEvent(const std::string& event, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> held(_lock);
  json found;
  auto scan = [&] {
    size_t start = _lineCursor;
    size_t end;
    // A last line without its line break stays for a later scan, as it may be half written.
    while ((end = _out.find('\n', start)) != std::string::npos) {
      // The last argument turns exceptions off: a line that is not JSON comes back discarded,
      // fails is_object() and is passed over.
      json line = json::parse(_out.substr(start, end - start), nullptr, false);
      start = end + 1;
      if (line.is_object() && line.value("event", "") == event) {
        found = std::move(line);
        _lineCursor = start;
        return true;
      }
    }
    // The end of the output stops the wait early, with found still null.
    return _outEnded;
  };
  _changed.wait_for(held, timeout, scan);
  return found;
}

// The console is a file whose growth notifies nothing here, so it is read afresh every 50 ms. The
// early way out depends on _status and so opens only after wait() has a result; it looks once
// more, since the text may have been written after the first look.
bool GuestRun::waitConsole(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (console().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    {
      std::lock_guard<std::mutex> held(_lock);
      // A helper that has ended writes nothing more.
      if (_outEnded && _errEnded && _status != -3) return console().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Searches from the start each time, so text that an earlier call found is found again.
bool GuestRun::waitErr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> held(_lock);
  return _changed.wait_for(held, timeout, [&] { return _err.find(text) != std::string::npos || _errEnded; }) &&
         _err.find(text) != std::string::npos;
}

void GuestRun::writeInput(const std::string& line) {
  size_t written = 0;
  while (_input && written < line.size()) {
    ssize_t n = write(_input.get(), line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // launch() ignores SIGPIPE, so a write to a helper that has gone fails here and does not end
    // the test process.
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}

void GuestRun::closeInput() { _input.reset(); }

void GuestRun::signal(int number) {
  // Once the helper is reaped its number may pass to another process, hence the check of _status.
  if (_pid > 0 && _status == -3) kill(_pid, number);
}

std::vector<pid_t> GuestRun::children() const {
  std::vector<pid_t> found;
  if (_pid <= 0) return found;
  std::string tasks = "/proc/" + std::to_string(_pid) + "/task";
  DIR* folder = opendir(tasks.c_str());
  if (folder == nullptr) return found;
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    // Linux lists children under the thread that started them, so each thread's list is read.
    std::ifstream list(tasks + "/" + entry->d_name + "/children");
    pid_t child;
    while (list >> child) found.push_back(child);
  }
  closedir(folder);
  return found;
}

pid_t GuestRun::emulator(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<pid_t> found = children();
    // With none or several children the poll goes on, and may end in -1.
    if (found.size() == 1) return found.front();
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Returns -3 when nothing was launched. The first result is kept, and later calls return it at
// once. An exit with 3 gives 3; an end by SIGTERM gives -1, with signalled() at 15; a time-out
// gives -2 and leaves signalled() at 0.
int GuestRun::wait(std::chrono::milliseconds timeout) {
  if (_pid <= 0) return -3;
  if (_status != -3) return _status;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // Tried before the deadline is looked at, so a helper that has ended is reported by its own
    // status even with a timeout of 0.
    pid_t done = waitpid(_pid, &status, WNOHANG);
    if (done == _pid) break;
    if (done < 0 && errno != EINTR) return _status = -2;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(_pid, SIGKILL);
      while (waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
      }
      std::unique_lock<std::mutex> held(_lock);
      // Lets serve() take in the last output. The bound is there because a pipe stays open as long
      // as some other process holds its write end.
      _changed.wait_for(held, std::chrono::seconds(10), [&] { return _outEnded && _errEnded; });
      return _status = -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  _signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  {
    // The emulator may hold a copy of nothing of ours: both pipes end with
    // the helper.
    std::unique_lock<std::mutex> held(_lock);
    _changed.wait_for(held, std::chrono::seconds(10), [&] { return _outEnded && _errEnded; });
  }
  return _status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<json> GuestRun::lines() {
  std::lock_guard<std::mutex> held(_lock);
  std::vector<json> parsed;
  std::istringstream in(_out);
  std::string line;
  while (std::getline(in, line)) {
    parsed.push_back(json::parse(line, nullptr, false));
    // A line that does not parse becomes null and is not dropped, so positions match the printed
    // lines.
    if (parsed.back().is_discarded()) parsed.back() = nullptr;
  }
  return parsed;
}

std::string GuestRun::out() {
  std::lock_guard<std::mutex> held(_lock);
  return _out;
}

std::string GuestRun::err() {
  std::lock_guard<std::mutex> held(_lock);
  return _err;
}

std::string GuestRun::console() const { return readFile(consolePath()); }

std::vector<pid_t> adoptedEmulators() {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Only entries that are wholly a number are processes.
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string text;
    // The process may have ended since its entry was read.
    if (!std::getline(stat, text)) continue;
    // The name may itself hold brackets or spaces, so it runs to the last closing bracket. In "42
    // (qemu-x) S 7" the name is qemu-x, rest begins two characters past its bracket at "S 7", and
    // the parent is 7.
    size_t nameStart = text.find('('), nameEnd = text.rfind(')');
    if (nameStart == std::string::npos || nameEnd == std::string::npos) continue;
    std::istringstream rest(text.substr(nameEnd + 2));
    char state;
    long parent;
    rest >> state >> parent;
    if (parent == getpid() && text.substr(nameStart + 1, nameEnd - nameStart - 1).rfind("qemu", 0) == 0) {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(proc);
  return found;
}

bool reapAdopted(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pid_t done = waitpid(pid, nullptr, WNOHANG);
    if (done == pid) return true;
    // Not (or no longer) this process's child: gone when it does not exist.
    if (done < 0 && errno == ECHILD) return kill(pid, 0) != 0 && errno == ESRCH;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::map<int, std::string> descriptorTargets(pid_t pid) {
  std::map<int, std::string> targets;
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(folder.c_str());
  if (fds == nullptr) return targets;
  while (dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    char target[4096];
    // readlink adds no terminating zero, so the string is built from the length it returns. A
    // descriptor closed in the meantime fails here and is left out.
    ssize_t n = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    targets[std::atoi(entry->d_name)] = std::string(target, static_cast<size_t>(n));
  }
  closedir(fds);
  return targets;
}

void GuestTest::SetUp() {
  std::string reason;
  std::optional<GuestFiles> files = guestFiles(reason);
  // A fatal failure in SetUp keeps the test body from running.
  ASSERT_TRUE(files.has_value()) << reason;
  guest = *files;
}

void GuestTest::TearDown() {
  // Whatever the test did, no emulator outlives its helper: one orphaned by
  // a helper that was killed has come to this process, and must end (its
  // parent-death signal) rather than run on.
  for (pid_t pid : adoptedEmulators()) {
    bool ended = reapAdopted(pid, std::chrono::seconds(10));
    EXPECT_TRUE(ended) << "the emulator " << pid << " outlived its helper";
    if (!ended) {
      // Cleared away once the failure is recorded, so that the next test's TearDown does not find
      // the same process and fail too.
      kill(pid, SIGKILL);
      reapAdopted(pid);
    }
  }
}

// Signal 0 delivers nothing and only tests whether the process exists. A refusal for lack of
// permission means it does, so ESRCH alone counts as gone.
bool processGone(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A zombie is not gone: one left to this process (the subreaper) is an
    // emulator its helper never reaped.
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace movik::test
