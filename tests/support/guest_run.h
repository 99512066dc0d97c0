// Runs the shipped helper on the real test guest, as a parent would:
//
//   GuestRun run;                                  // a private folder
//   run.writeActions({"console hi", "poweroff"});  // the agent's script
//   run.launch();                                  // movik-vm run ...
//   run.waitEvent("booted");
//   run.waitConsole("movik-init: console: ok");
//   EXPECT_EQ(run.wait(), 0);
//
// The kernel and the root disk image come from the environment variables
// MOVIK_TEST_KERNEL and MOVIK_TEST_ROOTFS (scripts/test sets them from
// guest/build). The test process becomes a subreaper, so an emulator the
// helper leaves behind is found as this process's child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/unique_fd.h"
#include "support/temp_dir.h"

namespace movik::test {

inline constexpr std::chrono::milliseconds kGuestWait{90000};

struct GuestFiles {
  std::string kernel;
  std::string rootfs;
};

// The test guest's files, or none with the reason (a variable unset or a
// file missing).
std::optional<GuestFiles> guestFiles(std::string& reason);

struct GuestLaunch {
  std::string kernel;              // empty: the test guest's
  std::string rootfs;              // empty: the test guest's
  std::string initrd;              // empty: none
  std::string data;                // empty: the run's own data.img
  std::string memoryMiB = "256";
  std::string cpus = "1";
  bool inputPipe = true;           // false: standard input is /dev/null
  bool ignoreChildSignal = false;  // the helper starts with SIGCHLD ignored
  std::map<std::string, std::string> environment;  // added to the helper's
  std::string helper;              // empty: the helper of this build tree
  std::string workingDir;          // empty: this process's
  // The helper runs as this uid and gid (same number), with no other group;
  // none: as this process.
  std::optional<uid_t> user;
  // Shell commands run (as the helper's user) just before the helper is
  // started in the same process, whose pid is $$.
  std::string prelude;
  // A program and its first arguments that start the helper (as its last
  // arguments), after the prelude.
  std::vector<std::string> wrapper;
};

class GuestRun {
 public:
  GuestRun();
  ~GuestRun();  // kills the helper and whatever it started, if still there
  GuestRun(const GuestRun&) = delete;
  GuestRun& operator=(const GuestRun&) = delete;

  const TempDir& dir() const { return _dir; }
  std::string runDir() const { return _dir / "run"; }
  std::string dataPath() const { return _dir / "data.img"; }
  std::string consolePath() const { return runDir() + "/console.log"; }

  // Writes the agent's script at the start of the data disk (made sparse at
  // 8 GiB when missing, as the helper would make it).
  void writeActions(const std::vector<std::string>& actions, const std::string& data = "");

  void launch(const GuestLaunch& options = GuestLaunch());

  // Gives the run's folder, its run folder and data disk (made here when
  // missing) to the user, for a helper started as that user.
  void handTo(uid_t user);
  pid_t pid() const { return _pid; }

  // The next event line of that name after the one the previous call
  // returned; null on time-out.
  nlohmann::json waitEvent(const std::string& event, std::chrono::milliseconds timeout = kGuestWait);
  // Whether console.log holds the text (within the time).
  bool waitConsole(const std::string& text, std::chrono::milliseconds timeout = kGuestWait);
  bool waitErr(const std::string& text, std::chrono::milliseconds timeout = kGuestWait);

  void writeInput(const std::string& line);
  void closeInput();
  void signal(int number);

  // The helper's children (the emulator), while it runs.
  std::vector<pid_t> children() const;
  // The one emulator process, waiting for it to appear; -1 when none came.
  pid_t emulator(std::chrono::milliseconds timeout = kGuestWait) const;

  // The exit status: -1 when a signal ended the helper, -2 when it did not
  // end in time (it is then killed). Everything it printed is read by then.
  int wait(std::chrono::milliseconds timeout = kGuestWait);
  int signalled() const { return _signal; }
  std::vector<nlohmann::json> lines();
  std::string out();
  std::string err();
  std::string console() const;

 private:
  void serve();

  TempDir _dir;
  UniqueFd _input;
  UniqueFd _stdout;
  UniqueFd _stderr;
  UniqueFd _wake[2];
  pid_t _pid = -1;
  int _status = -3;
  int _signal = 0;
  std::thread _thread;

  std::mutex _lock;
  std::condition_variable _changed;
  std::string _out;
  std::string _err;
  size_t _lineCursor = 0;
  bool _outEnded = false;
  bool _errEnded = false;
};

// Emulator processes whose parent is this process: left behind by a helper
// that ended (this process is their subreaper).
std::vector<pid_t> adoptedEmulators();

// Waits for a process that came to this process to end, and reaps it; false
// when it did not end in time.
bool reapAdopted(pid_t pid, std::chrono::milliseconds timeout = kGuestWait);

// The targets of a process's descriptors by number ("pipe:[12]", a path).
std::map<int, std::string> descriptorTargets(pid_t pid);

// A test that boots the test guest: fails at once, with the reason, when the
// guest's files are not given.
class GuestTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  GuestFiles guest;
};

// Whether the process is gone (neither running nor a zombie), waiting for it
// within the time.
bool processGone(pid_t pid, std::chrono::milliseconds timeout = kGuestWait);

}  // namespace movik::test
