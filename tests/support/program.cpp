/*
 * Starts a child with posix_spawn, its standard streams tied to pipes, and serves those pipes from
 * one poll loop so that neither side blocks the other. The loop ends when both output pipes have
 * ended or the time is up; the child is then reaped and its output and exit status or signal
 * returned. A separate single-read helper serves callers that poll for themselves and share the
 * text between threads.
 */
#include "support/program.h"
#include "platform/child_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace movik::test {

// Inherited entries whose name is in extra are left out before extra is appended, so a new value
// has no older rival: PATH=/bin with extra PATH=/x gives only PATH=/x.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    if (extra.count(name) == 0) env.push_back(text);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

std::vector<nlohmann::json> ProgramResult::lines() const {
  std::vector<nlohmann::json> parsed;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a bad line gives a discarded value; it becomes null rather than being
    // dropped, so index k still means line k.
    parsed.push_back(nlohmann::json::parse(line, nullptr, false));
    if (parsed.back().is_discarded()) parsed.back() = nullptr;
  }
  return parsed;
}

ProgramResult runProgram(const std::string& path, const ProgramOptions& options) {
  // A child that closes its standard input early must not end the test.
  signal(SIGPIPE, SIG_IGN);
  // Close-on-exec keeps these descriptors out of the child; only the copies made by dup2 survive.
  // A child holding its own inPipe[1] would never see the end of its input.
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.closeStdout) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (options.workingDir) posix_spawn_file_actions_addchdir_np(&actions, options.workingDir->c_str());

  // The child starts with default signal actions and an empty mask, whatever
  // the test process set up for itself.
  CleanSignalsSpawnAttributes attributes;

  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envStrings = environmentWith(options.env);
  std::vector<char*> argv = nullTerminatedPointers(argStrings);
  std::vector<char*> envp = nullTerminatedPointers(envStrings);

  pid_t pid = 0;
  int spawned = posix_spawn(&pid, path.c_str(), &actions, attributes.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process still held outPipe[1] or errPipe[1], reading those pipes would never reach
  // an end.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("cannot start " + path + ": " + std::strerror(spawned));
  }

  ProgramResult result;
  std::string input = options.input.value_or("");
  size_t written = 0;
  int inFd = inPipe[1];
  if (written == input.size()) {
    close(inFd);
    inFd = -1;
  } else {
    // A blocking write to a full pipe could deadlock with a child that is itself blocked on its
    // output.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int outFd = outPipe[0], errFd = errPipe[0];
  while (outFd >= 0 || errFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // poll skips negative descriptors and leaves their revents zero, so a closed pipe needs no
    // special case.
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
    if (poll(fds, 3, static_cast<int>(std::min<long>(left.count(), 1000))) < 0 && errno != EINTR) break;
    char buffer[65536];
    for (int k = 0; k < 2; ++k) {
      int& fd = k == 0 ? outFd : errFd;
      // POLLHUP can come with bytes still in the pipe, so only a read of 0 or a failed one closes
      // it.
      if (fd >= 0 && (fds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
          (k == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(fd);
          fd = -1;
        }
      }
    }
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(inFd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A child that no longer reads gives EPIPE here; the rest of the input counts as written, so
      // that the close below follows.
      if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written == input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives status 3 and signal 0; a child killed at the deadline keeps status -1 and
  // has signal 9.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// Reads before taking the lock, so waiters are not held up by it. An interrupted read changes
// nothing; closing fd is left to the caller.
void takeOutput(int fd, std::mutex& lock, std::condition_variable& changed, std::string& text, bool& ended) {
  char buffer[65536];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return;
  std::lock_guard<std::mutex> held(lock);
  if (n > 0) {
    text.append(buffer, static_cast<size_t>(n));
  } else {
    ended = true;
  }
  changed.notify_all();
}

}  // namespace movik::test
