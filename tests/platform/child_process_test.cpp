// The emulator's start as a child of the helper: what it keeps, what it
// starts with, and what a failed exec tells.
#include "platform/qemu/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/qemu/emulator_containment.h"

#include "support/temp_dir.h"

namespace movik {
namespace {

std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

uint64_t hexField(const std::string& status, const std::string& field) {
  size_t at = status.find(field + ":\t");
  if (at == std::string::npos) return ~0ULL;
  return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
}

TEST(ChildProcess, TheChildKeepsOnlyItsDescriptorsAndEnvironmentInItsOwnGroupWithCleanSignals) {
  test::TempDir dir;
  UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  UniqueFd outRead(ends[0]), outWrite(ends[1]);
  UniqueFd kept(open(dir.write("kept", "kept text").c_str(), O_RDONLY | O_CLOEXEC));
  // A descriptor of the parent without close-on-exec must not reach the child.
  UniqueFd stray(open("/dev/null", O_RDONLY));
  // Neither an ignored nor a blocked signal of the parent's.
  signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);

  ChildPlan plan;
  // The shell is looked at only while it waits for one simple command, or
  // by its own builtins: while it sets up a pipeline it holds the pipe's
  // ends, and while it forks it blocks every signal for a moment.
  plan.argv = {"/bin/sh", "-c", "ls -m /proc/$$/fd; cat <&3; echo; "
               "exec 4</proc/$$/status; while read -r line <&4; do case $line in SigBlk*|SigIgn*|NoNewPrivs*) "
               "echo \"$line\";; esac; done; exec 4<&-; "
               "cut -d' ' -f5 /proc/$$/stat; echo $$; pwd; echo \"$MOVIK_GIVEN ${HOME-no-home}\""};
  plan.descriptors = {null.get(), outWrite.get(), null.get(), kept.get()};
  plan.environment = {"MOVIK_GIVEN=given"};
  setenv("HOME", "/root", 0);
  StartedChild child;
  PlatformError error;
  bool started = startChild(plan, child, error);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(started) << error.description;
  outWrite.reset();
  std::string out = readAll(outRead.get());

  pollfd ended{child.pidFd.get(), POLLIN, 0};
  EXPECT_EQ(poll(&ended, 1, 30000), 1) << "the pidfd tells the end";
  int status = 0;
  EXPECT_EQ(waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

  std::istringstream lines(out);
  std::string fds, text, statusLine, group, pid, folder, environment;
  std::getline(lines, fds);
  std::getline(lines, text);
  for (int i = 0; i < 3; ++i) std::getline(lines, statusLine);
  std::getline(lines, group);
  std::getline(lines, pid);
  std::getline(lines, folder);
  std::getline(lines, environment);
  EXPECT_EQ(fds, "0, 1, 2, 3") << out;
  EXPECT_EQ(text, "kept text");
  // Signals 1 to 31; the C library's own real-time signals are not ours.
  EXPECT_EQ(hexField(out, "SigIgn") & 0x7fffffffULL, 0u) << out;
  EXPECT_EQ(hexField(out, "SigBlk") & 0x7fffffffULL, 0u) << out;
  EXPECT_EQ(group, pid) << "its own process group";
  EXPECT_EQ(hexField(out, "NoNewPrivs"), 1u) << out;
  EXPECT_EQ(folder, "/");
  EXPECT_EQ(environment, "given no-home") << "only the environment it was given";
}

TEST(ChildProcess, AFailedExecIsAnErrorAndLeavesNoChild) {
  UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  ChildPlan plan;
  plan.argv = {"/nonexistent/emulator"};
  plan.descriptors = {null.get(), null.get(), null.get()};
  StartedChild child;
  PlatformError error;
  EXPECT_FALSE(startChild(plan, child, error));
  EXPECT_EQ(error.description, "cannot start /nonexistent/emulator: No such file or directory");
  EXPECT_EQ(child.pid, -1);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the failed child was reaped";
}

// A child is made, and contained, before its arguments and descriptors are
// known: called off, it leaves nothing behind; given them late, it runs them
// with them.
TEST(ChildProcess, ALaunchTakesItsArgumentsLateOrIsCalledOffWithoutAChildLeft) {
  for (bool contained : {false, true}) {
    SCOPED_TRACE(contained ? "contained" : "plain");
    UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    UniqueFd outRead(ends[0]), outWrite(ends[1]);
    ChildPlan plan;
    if (contained) plan.containment = emulatorContainment("/usr/bin/sh", Accelerator::tcg, 1);
    {
      StartedChild child;
      ChildLaunch launch(plan, child);
      // Long enough for the child to be made and to wait for its arguments.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the called-off child was reaped";

    StartedChild child;
    PlatformError error;
    {
      ChildLaunch launch(plan, child);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Opened after the child was made: it has only what it is handed.
      UniqueFd late(open("/dev/null", O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(launch.finish({"/usr/bin/sh", "-c", "echo late \"$0\"; ls /proc/self/fd | wc -l", "given"},
                                {late.get(), outWrite.get(), null.get()}, error))
          << error.description;
      EXPECT_FALSE(launch.finish({"/usr/bin/sh"}, {}, error)) << "a launch starts one child";
    }
    outWrite.reset();
    // 0 to 2, and the one ls reads its folder by.
    EXPECT_EQ(readAll(outRead.get()), "late given\n4\n");
    int status = 0;
    EXPECT_EQ(waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// A child whose containment failed before its arguments came has ended by
// then: its report, not the arguments it can no longer take, is the error.
TEST(ChildProcess, AContainmentThatFailsBeforeTheArgumentsIsTheError) {
  UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  ChildPlan plan;
  plan.containment = emulatorContainment("/usr/bin/sh", Accelerator::tcg, 1);
  plan.containment->root.push_back({RootEntryKind::file, "/nonexistent/file", ""});
  StartedChild child;
  PlatformError error;
  ChildLaunch launch(plan, child);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(launch.finish({"/usr/bin/sh", "-c", "true"}, {null.get(), null.get(), null.get()}, error));
  EXPECT_EQ(error.description,
            "cannot start /usr/bin/sh: cannot contain it (a file of its root folder): No such file or directory");
  EXPECT_EQ(child.pid, -1);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the failed child was reaped";
}

// The child is a copy of this process made while its other threads go on:
// whatever they hold in the C library or a sanitizer's runtime at that
// moment (the allocator, a stream, the descriptor table, signal actions)
// stays held in the copy for good. Contained children are made over and
// over while three threads keep taking such locks; each must reach its exec.
TEST(ChildProcess, ContainedChildrenReachTheirExecWhileOtherThreadsHoldTheLibrarysLocks) {
  constexpr int kChildren = 40;
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  busy.emplace_back([&] {
    while (!done) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      char byte;
      if (fd >= 0 && read(fd, &byte, 1) >= 0) close(fd);
    }
  });
  busy.emplace_back([&] {
    FILE* sink = std::fopen("/dev/null", "we");
    while (!done) {
      std::vector<char> bytes(4096 + static_cast<size_t>(std::rand() % 4096));
      std::fprintf(sink, "%zu\n", bytes.size());
    }
    std::fclose(sink);
  });
  busy.emplace_back([&] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    while (!done) sigaction(SIGUSR1, &action, nullptr);
  });

  auto started = std::make_shared<std::promise<std::string>>();
  std::future<std::string> outcome = started->get_future();
  // On a thread of its own, so that a child stuck before its exec fails the
  // test instead of holding it.
  std::thread([started] {
    UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    ChildPlan plan;
    plan.argv = {"/usr/bin/true"};
    plan.descriptors = {null.get(), null.get(), null.get()};
    plan.containment = emulatorContainment("/usr/bin/true", Accelerator::tcg, 1);
    for (int i = 0; i < kChildren; ++i) {
      StartedChild child;
      PlatformError error;
      if (!startChild(plan, child, error)) return started->set_value("child " + std::to_string(i) + ": " + error.description);
      int status = 0;
      if (waitpid(child.pid, &status, 0) != child.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return started->set_value("child " + std::to_string(i) + " did not end well");
      }
    }
    started->set_value("");
  }).detach();
  bool ended = outcome.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  done = true;
  for (std::thread& thread : busy) thread.join();
  if (!ended) {
    // Nothing can end a launch stuck for good: the stuck child is killed (it
    // holds this process's output open) and the process goes, with the
    // failure said.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream list(task.path() / "children");
      for (pid_t pid; list >> pid;) kill(pid, SIGKILL);
    }
    ADD_FAILURE() << "a child made while other threads held the library's locks never reached its exec";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  EXPECT_EQ(outcome.get(), "");
}

}  // namespace
}  // namespace movik
