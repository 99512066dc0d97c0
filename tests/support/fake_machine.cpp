/*
 * Runs the helper as a child process and connects the test to it through pipes and a unix control
 * socket. The constructor opens the listener, launch starts the child and then a thread running
 * serve, which gathers control events and printed output. That thread and the test's calls share
 * the buffers, the event queue and the control connection under _lock, and waiting calls sleep on
 * _changed until the thread reports news. A _status of -3 means the child has not been reaped;
 * signal, wait and the destructor rely on it before touching the process id.
 */
#include "support/fake_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/program.h"
#include "platform/child_spawn.h"

extern char** environ;

namespace movik::test {

using nlohmann::json;

json fakeError(const std::string& description, long code, const std::string& domain) {
  return json{{"description", description}, {"domain", domain}, {"code", code}};
}

namespace {



// Failures are silent; a caller notices them by the event or output that never comes. Plain write
// has no MSG_NOSIGNAL, so a closed peer is harmless here because launch has ignored SIGPIPE for
// the process.
void writeAllBlocking(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

FakeMachine::FakeMachine() {
  _dir.write("kernel", "not a kernel");
  _dir.write("rootfs.img", "not a root disk");
  _dir.folder("run", 0700);
  _controlPath = _dir / "fake.sock";
  // Listening starts before any launch, so the fake can connect as soon as it runs; the connection
  // waits in the backlog until serve accepts it.
  _listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy leaves out the last byte, so the path stays terminated.
  std::strncpy(address.sun_path, _controlPath.c_str(), sizeof address.sun_path - 1);
  if (!_listener || bind(_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(_listener.get(), 4) != 0) {
    throw std::runtime_error("fake machine: cannot listen on " + _controlPath);
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("fake machine: pipe failed");
  _wake[0].reset(wake[0]);
  _wake[1].reset(wake[1]);
}

FakeMachine::~FakeMachine() {
  // The child is killed and reaped before the thread is stopped, because wait needs serve to drain
  // the pipes and mark them ended.
  if (_pid > 0 && _status == -3) {
    kill(_pid, SIGKILL);
    wait(std::chrono::milliseconds(10000));
  }
  {
    std::lock_guard<std::mutex> held(_lock);
    _stopping = true;
  }
  // serve polls without a time limit, so this byte is what wakes it and makes it return; without
  // it the join could hang.
  char byte = 0;
  (void)!write(_wake[1].get(), &byte, 1);
  if (_thread.joinable()) _thread.join();
  // These descriptors were received but never claimed by an event; claimed ones have left the
  // queue and belong to their FakeEvent.
  for (int fd : _receivedFds) close(fd);
}

std::vector<std::string> FakeMachine::runArgs(const std::string& memoryMiB, const std::string& cpus) const {
  return {"run",          "--kernel", kernelPath(), "--rootfs", rootfsPath(), "--data", dataPath(), "--memory-mib",
          memoryMiB, "--cpus",   cpus,         "--run-dir", runDir()};
}

void FakeMachine::launch(const LaunchOptions& options) {
  // A child that closes its standard input early must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  // The input pair stays at -1 for DevNull and File. _input is then invalid, which makes
  // writeInput and closeInput do nothing.
  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string inputFile = _dir / "input.bin";
  switch (options.input) {
    case Input::Pipe:
      if (pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      // All pipe ends are close-on-exec, and the copies made by dup2 are not. The child thus keeps
      // just its standard streams, and no stray writing end in it can hold back the end of its own
      // input.
      posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
      break;
    case Input::DevNull:
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      break;
    case Input::File:
      _dir.write("input.bin", options.inputBytes);
      posix_spawn_file_actions_addopen(&actions, 0, inputFile.c_str(), O_RDONLY, 0);
      break;
  }
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  CleanSignalsSpawnAttributes attributes;

  std::map<std::string, std::string> env = options.env;
  // Set after the test's own variables are copied, so it replaces an entry of the same name.
  env["MOVIK_FAKE_CONTROL"] = _controlPath;
  std::vector<std::string> envStrings = environmentWith(env);
  std::vector<std::string> argStrings{fakeHelperPath()};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = nullTerminatedPointers(argStrings);
  std::vector<char*> envp = nullTerminatedPointers(envStrings);
  int spawned = posix_spawn(&_pid, argStrings[0].c_str(), &actions, attributes.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copies of the writing ends, or the output pipes would never end when
  // the child exits.
  close(outPipe[1]);
  close(errPipe[1]);
  if (inPipe[0] >= 0 && options.shareInput) {
    _sharedInput.reset(inPipe[0]);
  } else if (inPipe[0] >= 0) {
    close(inPipe[0]);
  }
  _stdout.reset(outPipe[0]);
  _stderr.reset(errPipe[0]);
  // With the reading end closed, the helper's writes to standard output fail. Marking the output
  // as ended keeps serve from polling it and wait from waiting for it; no lock is needed, as the
  // thread has not started yet.
  if (options.outputUnread) {
    _stdout.reset();
    _outEnded = true;
  }
  _input.reset(inPipe[1]);
  if (spawned != 0) {
    // Back to -1 so that signal, wait and the destructor do not act on a process that never
    // started.
    _pid = -1;
    throw std::runtime_error(std::string("cannot start the fake helper: ") + std::strerror(spawned));
  }
  _thread = std::thread([this] { serve(); });
  // Written only once serve is running: input larger than the pipe blocks until the helper reads,
  // and the helper may in turn need its output drained first.
  if (_input && !options.inputBytes.empty()) writeInput(options.inputBytes);
  if (_input && options.endInput) closeInput();
}

// Status flags such as O_NONBLOCK belong to the open file description, which the helper's standard
// input shares with this descriptor, so a change made by the helper shows here.
int FakeMachine::sharedInputFlags() const { return fcntl(_sharedInput.get(), F_GETFL); }

void FakeMachine::serve() {
  for (;;) {
    // The array is rebuilt each round because the descriptors change. While a fake is connected
    // the listener is not polled, so another connection waits its turn. poll skips entries of -1,
    // which is how ended outputs drop out.
    pollfd fds[4] = {{_wake[0].get(), POLLIN, 0},
                     {_control ? _control.get() : _listener.get(), POLLIN, 0},
                     {_outEnded ? -1 : _stdout.get(), POLLIN, 0},
                     {_errEnded ? -1 : _stderr.get(), POLLIN, 0}};
    if (poll(fds, 4, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) _control ? readControl() : acceptControl();
    if (fds[2].revents != 0) takeOutput(fds[2].fd, _lock, _changed, _out, _outEnded);
    if (fds[3].revents != 0) takeOutput(fds[3].fd, _lock, _changed, _err, _errEnded);
  }
}

void FakeMachine::acceptControl() {
  int fd = accept4(_listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // The script goes first: no command may overtake it.
  std::lock_guard<std::mutex> held(_lock);
  // send reads _control under the same lock, so it cannot get this descriptor until the script
  // line has been written.
  _control.reset(fd);
  writeAllBlocking(fd, json{{"script", script}}.dump() + "\n");
  _changed.notify_all();
}

void FakeMachine::readControl() {
  char buffer[65536];
  iovec part{buffer, sizeof buffer};
  // Room for eight descriptors in one message, aligned as the control headers require.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = recvmsg(_control.get(), &message, MSG_CMSG_CLOEXEC);
  if (n < 0 && errno == EINTR) return;
  std::lock_guard<std::mutex> held(_lock);
  if (n <= 0) {
    // The fake has gone; the listener may take the next one.
    _control.reset();
    _changed.notify_all();
    return;
  }
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // The header length covers header and payload: on 64-bit Linux CMSG_LEN(0) is 16, so a length
    // of 24 means two 4-byte descriptors.
    size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      _receivedFds.push_back(fd);
    }
  }
  // A read may end in the middle of a line or hold several. Complete lines are taken out below,
  // and the rest waits for the next read.
  _controlPending.append(buffer, static_cast<size_t>(n));
  size_t end;
  while ((end = _controlPending.find('\n')) != std::string::npos) {
    // Parsing without exceptions gives a discarded value for bad text, which is not an object and
    // is skipped below.
    json line = json::parse(_controlPending.substr(0, end), nullptr, false);
    _controlPending.erase(0, end + 1);
    if (!line.is_object() || !line.contains("event")) continue;
    FakeEvent event;
    // Descriptors are matched to lines by order of arrival: each line that says "fd" takes the
    // oldest one unclaimed.
    if (line.value("fd", false) && !_receivedFds.empty()) {
      event.fd.reset(_receivedFds.front());
      _receivedFds.pop_front();
    }
    // The count must be taken before the line is moved into the event.
    _eventCounts[line["event"].get<std::string>()] += 1;
    event.line = std::move(line);
    _events.push_back(std::move(event));
  }
  _changed.notify_all();
}

void FakeMachine::send(const json& line) {
  int fd;
  {
    std::unique_lock<std::mutex> held(_lock);
    // Commands need the fake connected; it connects at its first platform call.
    _changed.wait_for(held, kFakeWait, [&] { return _control.valid() || _outEnded; });
    fd = _control.get();
  }
  // Written after the lock is released, so a slow write does not keep serve from taking in events.
  if (fd >= 0) writeAllBlocking(fd, line.dump() + "\n");
}

void FakeMachine::set(const json& members) { send(json{{"set", members}}); }

void FakeMachine::release(const std::string& step, const json& error) {
  json line{{"do", "release"}, {"step", step}};
  if (!error.is_null()) line["error"] = error;
  send(line);
}

void FakeMachine::powerOff() { send(json{{"do", "powerOff"}}); }

void FakeMachine::fail(const json& error) { send(json{{"do", "fail"}, {"error", error}}); }

void FakeMachine::console(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  send(json{{"do", "console"}, {"hex", hex}});
  // Takes the oldest "console" event not yet taken, so a later waitFake("console") will not see it
  // again.
  waitFake("console");
}

void FakeMachine::pressure(unsigned levels) { send(json{{"do", "pressure"}, {"levels", levels}}); }

FakeEvent FakeMachine::connectGuest(uint32_t port) {
  send(json{{"do", "connect"}, {"port", port}});
  return waitFake("connection");
}

FakeEvent FakeMachine::waitFake(const std::string& event, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> held(_lock);
  FakeEvent found;
  // The condition itself takes the event out of the queue, under the lock, and returns at once
  // because erase invalidates the iterator. Events of other names keep their order; on time-out
  // the result has a null line.
  _changed.wait_for(held, timeout, [&] {
    for (auto it = _events.begin(); it != _events.end(); ++it) {
      if (it->line["event"] == event) {
        found = std::move(*it);
        _events.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

int FakeMachine::countFake(const std::string& event) {
  std::lock_guard<std::mutex> held(_lock);
  // Kept apart from the queue, since waitFake removes the events it returns.
  auto found = _eventCounts.find(event);
  return found == _eventCounts.end() ? 0 : found->second;
}

json FakeMachine::waitLine(const std::string& event, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> held(_lock);
  json found;
  _changed.wait_for(held, timeout, [&] {
    size_t end;
    while ((end = _out.find('\n', _lineCursor)) != std::string::npos) {
      json line = json::parse(_out.substr(_lineCursor, end - _lineCursor), nullptr, false);
      // The cursor passes every complete line examined, matching or not. After waiting for
      // "stopped", an earlier "started" can no longer be found by waitLine, though lines still
      // lists it. An unfinished line stays ahead of the cursor and is looked at again.
      _lineCursor = end + 1;
      if (line.is_object() && line.value("event", "") == event) {
        found = std::move(line);
        return true;
      }
    }
    // Once the output has ended no further line can come, so the wait stops and returns null
    // early.
    return _outEnded;
  });
  return found;
}

bool FakeMachine::waitErr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> held(_lock);
  // The wait also ends when both streams have ended, so the text is searched once more to tell a
  // match from an ending.
  return _changed.wait_for(held, timeout,
                           [&] { return _err.find(text) != std::string::npos || (_errEnded && _outEnded); }) &&
         _err.find(text) != std::string::npos;
}

void FakeMachine::writeInput(const std::string& bytes) {
  if (_input) writeAllBlocking(_input.get(), bytes);
}

void FakeMachine::closeInput() { _input.reset(); }

void FakeMachine::signal(int number) {
  // After reaping, the system may give the process id to another process, so no signal is sent
  // then.
  if (_pid > 0 && _status == -3) kill(_pid, number);
}

int FakeMachine::wait(std::chrono::milliseconds timeout) {
  if (_pid <= 0) return _status;
  // A child can be reaped only once, so later calls return the remembered result.
  if (_status != -3) return _status;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  bool timedOut = false;
  for (;;) {
    // Checked every 5 ms without blocking, so the deadline can be noticed; after the kill a
    // blocking waitpid collects the child.
    pid_t done = waitpid(_pid, &status, WNOHANG);
    if (done == _pid) break;
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(_pid, SIGKILL);
      timedOut = true;
      while (waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    // Whatever it printed is in by the time its pipes end.
    std::unique_lock<std::mutex> held(_lock);
    // Bounded, because a process that inherited the pipes could hold them open after the helper
    // has gone.
    _changed.wait_for(held, std::chrono::seconds(10), [&] { return _outEnded && _errEnded; });
  }
  _input.reset();
  // Checked first, since the kill at the deadline would otherwise count as -1. An exit with code 3
  // gives 3, an end by SIGTERM gives -1, and a missed deadline gives -2.
  if (timedOut) {
    _status = -2;
  } else if (WIFEXITED(status)) {
    _status = WEXITSTATUS(status);
  } else {
    _status = -1;
  }
  return _status;
}

std::vector<json> FakeMachine::lines() {
  std::string text = out();
  std::vector<json> parsed;
  size_t start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    json line = json::parse(text.substr(start, end - start), nullptr, false);
    // A line that is not JSON becomes null and keeps its place, so indexes match the printed
    // lines. Text after the last newline is left out: "x\n{}\nab" gives null and an empty object.
    parsed.push_back(line.is_discarded() ? json() : line);
    start = end + 1;
  }
  return parsed;
}

std::string FakeMachine::out() {
  std::lock_guard<std::mutex> held(_lock);
  return _out;
}

std::string FakeMachine::err() {
  std::lock_guard<std::mutex> held(_lock);
  return _err;
}

}  // namespace movik::test
