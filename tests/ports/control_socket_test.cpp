// makeControlSocket in this process: what it finds at the path, and what it
// leaves there.
#include "ports/control_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "base/reporting.h"
#include "base/socket_address.h"
#include "platform/unique_fd.h"
#include "support/temp_dir.h"

namespace movik {
namespace {

using test::TempDir;

// A unix stream socket bound at path; listening when backlog is given.
UniqueFd boundSocket(const std::string& path, std::optional<int> backlog) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  EXPECT_TRUE(fillAddress(address, path));
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  if (backlog) {
    EXPECT_EQ(::listen(fd.get(), *backlog), 0);
  }
  return fd;
}

bool connects(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  fillAddress(address, path);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

struct Made {
  UniqueFd listener;
  std::string out;  // the event lines it printed
};

Made makeAt(const std::string& path) {
  testing::internal::CaptureStdout();
  Made made{UniqueFd(makeControlSocket(path)), ""};
  made.out = testing::internal::GetCapturedStdout();
  return made;
}

std::string errorLine(const std::string& message) {
  return Json{{"message", message}, {"event", "error"}}.dump() + "\n";
}

TEST(MakeControlSocket, ListensWithMode0600NonBlockingAndCloseOnExecWhateverTheMask) {
  TempDir dir;
  const std::string path = dir / "control.sock";
  mode_t previous = ::umask(0);
  Made made = makeAt(path);
  mode_t during = ::umask(previous);
  ASSERT_TRUE(made.listener) << made.out;
  EXPECT_EQ(made.out, "");
  EXPECT_EQ(during, 0u) << "the mask is put back";
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_NE(::fcntl(made.listener.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(made.listener.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(connects(path));
}

TEST(MakeControlSocket, ReplacesASocketFileNobodyListensOn) {
  TempDir dir;
  const std::string path = dir / "control.sock";
  { UniqueFd dead = boundSocket(path, std::nullopt); }  // bound, never listened, closed: stale
  Made made = makeAt(path);
  ASSERT_TRUE(made.listener) << made.out;
  EXPECT_EQ(made.out, "");
  EXPECT_TRUE(connects(path));
}

TEST(MakeControlSocket, RefusesALiveListenerAndLeavesItWorking) {
  TempDir dir;
  const std::string path = dir / "control.sock";
  UniqueFd other = boundSocket(path, 16);
  Made made = makeAt(path);
  EXPECT_FALSE(made.listener);
  EXPECT_EQ(made.out, errorLine("another helper listens on " + path));
  EXPECT_TRUE(connects(path)) << "the other helper's socket still answers";
}

TEST(MakeControlSocket, ALiveListenerWithAFullBacklogIsRefusedWithoutWaiting) {
  TempDir dir;
  const std::string path = dir / "control.sock";
  UniqueFd busy = boundSocket(path, 0);
  // Fill the backlog with clients it never accepts, until a connect would block.
  std::vector<UniqueFd> waiting;
  sockaddr_un address{};
  fillAddress(address, path);
  for (int i = 0; i < 64; ++i) {
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    waiting.push_back(std::move(client));
  }
  ASSERT_LT(waiting.size(), 64u) << "the backlog never filled";
  // A blocking probe would wait here for good.
  Made made = makeAt(path);
  EXPECT_FALSE(made.listener);
  EXPECT_EQ(made.out, errorLine("another helper listens on " + path));
}

TEST(MakeControlSocket, RefusesWhatIsNotASocketAndLeavesItAlone) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"a regular file", [&](const std::string& path) { ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600)); }},
      {"a folder", [](const std::string& path) { ::mkdir(path.c_str(), 0700); }},
      {"a symbolic link to a live socket", [&](const std::string& path) { ::symlink((dir / "live.sock").c_str(), path.c_str()); }},
      {"a dangling symbolic link", [](const std::string& path) { ::symlink("/nonexistent/x", path.c_str()); }},
  };
  UniqueFd live = boundSocket(dir / "live.sock", 4);
  int index = 0;
  for (const Case& c : cases) {
    const std::string path = dir.folder("run" + std::to_string(index++)) + "/control.sock";
    c.make(path);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0) << c.name;
    Made made = makeAt(path);
    EXPECT_FALSE(made.listener) << c.name;
    EXPECT_EQ(made.out, errorLine(path + " exists and is not a socket")) << c.name;
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0) << c.name << " is still there";
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
  }
}

TEST(MakeControlSocket, ReportsAPathItCannotBindTo) {
  TempDir dir;
  const std::string path = dir / "missing/control.sock";
  Made made = makeAt(path);
  EXPECT_FALSE(made.listener);
  EXPECT_EQ(made.out, errorLine("cannot listen on " + path + ": No such file or directory"));
}

}  // namespace
}  // namespace movik
