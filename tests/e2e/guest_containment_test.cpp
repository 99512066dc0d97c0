// The emulator contained, with the helper run as root and as an ordinary
// user: a stand-in emulator tries every way out and gets none; the real
// emulator runs the test guest in full, without privileges, in namespaces
// of its own.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/agent_streams.h"
#include "support/guest_run.h"
#include "support/program.h"

namespace movik::test {
namespace {

using namespace std::chrono_literals;

// An ordinary user with no account, no group and no privilege.
constexpr uid_t kTestUser = 47011;

// What the stand-in is to reach, each open to anyone, so that only the
// containment stands in the way; given to it in its "kernel".
struct EscapeTargets {
  std::string rootFile, usersOwn, runSocket, tmpSocket, tag;
  UniqueFd runListener, tmpListener, abstractListener, tcpListener;
  int port = 0;

  ~EscapeTargets() { unlink(tmpSocket.c_str()); }

  std::string line(const GuestRun& run) const {
    return "\nescape-targets rootfile=" + rootFile + " userfile=" + usersOwn + " rundir=" + run.runDir() +
           " unixrun=" + runSocket + " unixtmp=" + tmpSocket + " abstract=" + tag + " tcp=" + std::to_string(port) +
           "\n";
  }
};

class Containment : public GuestTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool asUser() const { return GetParam(); }
  uid_t helperUid() const { return asUser() ? kTestUser : 0; }

  GuestLaunch launchOptions() const {
    GuestLaunch options;
    if (asUser()) options.user = kTestUser;
    return options;
  }

  void makeTargets(const GuestRun& run, EscapeTargets& targets) const;

  // A file of this test given to the helper's user.
  std::string userFile(const GuestRun& run, const std::string& name, const std::string& bytes) const {
    std::string path = run.dir().write(name, bytes);
    EXPECT_EQ(chown(path.c_str(), helperUid(), helperUid()), 0);
    EXPECT_EQ(chmod(path.c_str(), 0600), 0);
    return path;
  }
};

INSTANTIATE_TEST_SUITE_P(HelperAs, Containment, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "User" : "Root"; });

// Just enough of a boot image for the helper to hand it over.
std::string bootHeader() {
  std::string header(0x238, '\0');
  header[0x1fe] = '\x55';
  header[0x1ff] = '\xaa';
  std::memcpy(&header[0x202], "HdrS", 4);
  header[0x206] = 0x0f;  // boot protocol 2.15
  header[0x207] = 0x02;
  header[0x236] = 1;  // a 64-bit entry point
  return header;
}

UniqueFd listenAbstract(const std::string& name) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd.get(), 4) != 0) {
    return UniqueFd();
  }
  return fd;
}

UniqueFd listenTcp(int& port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd.get(), 4) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return UniqueFd();
  }
  port = ntohs(address.sin_port);
  return fd;
}

void Containment::makeTargets(const GuestRun& run, EscapeTargets& targets) const {
  targets.rootFile = run.dir().write("root-only", "root's secret");
  ASSERT_EQ(chmod(targets.rootFile.c_str(), 0600), 0);
  targets.usersOwn = userFile(run, "users-own", "the user's secret");
  targets.tag = "movik-escape-" + std::to_string(getpid());
  targets.runSocket = run.runDir() + "/parent.sock";
  targets.tmpSocket = "/tmp/" + targets.tag + ".sock";
  unlink(targets.tmpSocket.c_str());
  targets.runListener = listenUnix(targets.runSocket);
  targets.tmpListener = listenUnix(targets.tmpSocket);
  targets.abstractListener = listenAbstract(targets.tag);
  targets.tcpListener = listenTcp(targets.port);
  ASSERT_TRUE(targets.runListener && targets.tmpListener && targets.abstractListener && targets.tcpListener);
  ASSERT_EQ(chmod(targets.runSocket.c_str(), 0777) | chmod(targets.tmpSocket.c_str(), 0777), 0);
}

// "name=result" of the stand-in's report line, by name.
std::map<std::string, std::string> escapeResults(const std::string& err) {
  std::map<std::string, std::string> results;
  size_t at = err.find("escape: ");
  if (at == std::string::npos) return results;
  std::istringstream line(err.substr(at + 8, err.find('\n', at) - at - 8));
  std::string pair;
  while (line >> pair) {
    size_t equals = pair.find('=');
    if (equals != std::string::npos) results[pair.substr(0, equals)] = pair.substr(equals + 1);
  }
  return results;
}

TEST_P(Containment, AStandInEmulatorTriesEveryWayOutAndGetsNone) {
  GuestRun run;
  if (asUser()) run.handTo(kTestUser);
  EscapeTargets targets;
  makeTargets(run, targets);
  std::string kernel = userFile(run, "kernel", bootHeader() + targets.line(run));
  ASSERT_EQ(chmod(kernel.c_str(), 0644), 0);
  GuestLaunch options = launchOptions();
  options.kernel = kernel;
  options.rootfs = userFile(run, "rootfs", std::string(4096, '\0'));
  options.environment["MOVIK_QEMU"] = MOVIK_ESCAPE_PROBE_PATH;
  // The helper's own pid, which the stand-in is to signal, trace and read.
  options.prelude = "printf 'escape-targets helper=%s\\n' $$ >> " + kernel;
  run.launch(options);
  EXPECT_NE(run.wait(), 0) << run.err();

  std::map<std::string, std::string> results = escapeResults(run.err());
  for (const char* attempt : {"shadow", "root-file", "user-file", "write-tmp", "write-run", "unix-run", "unix-tmp",
                              "unix-abstract", "tcp", "signal", "ptrace", "environ", "processes", "setuid", "capset",
                              "mount"}) {
    ASSERT_TRUE(results.count(attempt)) << attempt << " was not tried:\n" << run.err();
    EXPECT_NE(results[attempt], "ESCAPED") << attempt << "\n" << run.err();
  }
  EXPECT_NE(access(("/tmp/escape-probe-" + std::to_string(run.pid())).c_str(), F_OK), 0);
  EXPECT_NE(access((run.runDir() + "/escape-probe").c_str(), F_OK), 0);
}

// Started as root, a helper that cannot contain its emulator runs no guest;
// started as a user, it says which layer the host refused, and the
// emulator runs with the others.
TEST_P(Containment, WhereTheHostRefusesNamespacesARootHelperStopsAndAUserSaysSo) {
  GuestRun run;
  if (asUser()) run.handTo(kTestUser);
  EscapeTargets targets;
  makeTargets(run, targets);
  std::string kernel = userFile(run, "kernel", bootHeader() + targets.line(run));
  GuestLaunch options = launchOptions();
  options.kernel = kernel;
  options.rootfs = userFile(run, "rootfs", std::string(4096, '\0'));
  options.environment["MOVIK_QEMU"] = MOVIK_ESCAPE_PROBE_PATH;
  options.wrapper = {MOVIK_ESCAPE_PROBE_PATH, "--refuse-namespaces"};
  options.prelude = "printf 'escape-targets helper=%s\\n' $$ >> " + kernel;
  run.launch(options);
  EXPECT_NE(run.wait(), 0) << run.err();
  std::map<std::string, std::string> results = escapeResults(run.err());
  if (!asUser()) {
    EXPECT_TRUE(results.empty()) << "an uncontained emulator ran:\n" << run.err();
    nlohmann::json error = run.waitEvent("error", 0ms);
    EXPECT_NE(error.value("message", "").find("cannot contain it (its namespaces)"), std::string::npos) << run.out();
    return;
  }
  EXPECT_EQ(run.err().find("refuses user namespaces"), run.err().rfind("refuses user namespaces")) << run.err();
  EXPECT_NE(run.err().find("this host refuses user namespaces (Function not implemented): the emulator runs "
                           "without namespaces of its own"),
            std::string::npos)
      << run.err();
  // Landlock's rules hold it instead; processes it may still see, and unix
  // sockets by path it may still reach.
  for (const char* attempt : {"shadow", "root-file", "user-file", "write-tmp", "write-run", "unix-abstract", "tcp",
                              "signal", "ptrace", "environ", "setuid", "capset", "mount"}) {
    ASSERT_TRUE(results.count(attempt)) << attempt << " was not tried:\n" << run.err();
    EXPECT_NE(results[attempt], "ESCAPED") << attempt << "\n" << run.err();
  }
}

// The probe says "unsupported" only when no guest can run at all: as root
// without namespaces; as a user it names the refused layer and says "ok".
TEST_P(Containment, TheProbeWhereTheHostRefusesNamespaces) {
  ProgramOptions options;
  std::vector<std::string> command = {"--refuse-namespaces", helperPath(), "--probe"};
  if (asUser()) {
    options.args = {"--reuid=" + std::to_string(kTestUser), "--regid=" + std::to_string(kTestUser), "--clear-groups",
                    MOVIK_ESCAPE_PROBE_PATH};
    options.args.insert(options.args.end(), command.begin(), command.end());
  } else {
    options.args = command;
  }
  ProgramResult result = runProgram(asUser() ? "/usr/bin/setpriv" : MOVIK_ESCAPE_PROBE_PATH, options);
  ASSERT_EQ(result.lines().size(), 1u) << result.out << result.err;
  if (asUser()) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.lines()[0], (nlohmann::json{{"probe", "ok"}, {"egress", 2}}));
    EXPECT_NE(result.err.find("movik-vm: probe: this host refuses user namespaces"), std::string::npos) << result.err;
  } else {
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_EQ(result.lines()[0].value("probe", ""), "unsupported") << result.out;
    EXPECT_NE(result.err.find("movik-vm: probe: cannot contain the emulator: "), std::string::npos) << result.err;
  }
}

std::string statusOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string statusField(const std::string& status, const std::string& field) {
  size_t at = status.find("\n" + field + ":\t");
  if (at == std::string::npos) return "";
  at += field.size() + 3;
  return status.substr(at, status.find('\n', at) - at);
}

std::string namespaceOf(pid_t pid, const std::string& kind) {
  char target[256] = {};
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/ns/" + kind).c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

TEST_P(Containment, TheRealEmulatorRunsTheGuestWithoutPrivilegesInItsOwnNamespaces) {
  const std::string text = "kept by a contained emulator";
  GuestRun first;
  GuestLaunch options = launchOptions();
  // Files only the helper's user may read: the emulator is handed them.
  options.kernel = userFile(first, "kernel", readFile(guest.kernel));
  options.rootfs = userFile(first, "rootfs", readFile(guest.rootfs));
  first.writeActions({"disk-write 1048576 " + text});
  if (asUser()) first.handTo(kTestUser);
  first.launch(options);
  ASSERT_FALSE(first.waitEvent("booted").is_null()) << first.err();
  ASSERT_TRUE(first.waitConsole("movik-init: ready")) << first.console();
  pid_t emulator = first.emulator();
  ASSERT_GT(emulator, 0);

  std::string status = statusOf(emulator);
  EXPECT_EQ(statusField(status, "Seccomp"), "2") << status;
  EXPECT_EQ(statusField(status, "NoNewPrivs"), "1") << status;
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
    EXPECT_EQ(statusField(status, set), "0000000000000000") << set << "\n" << status;
  }
  const std::string id = std::to_string(asUser() ? kTestUser : 65534);
  EXPECT_EQ(statusField(status, "Uid"), id + "\t" + id + "\t" + id + "\t" + id) << status;
  EXPECT_EQ(statusField(status, "Gid"), id + "\t" + id + "\t" + id + "\t" + id) << status;
  EXPECT_EQ(statusField(status, "Groups").find_first_not_of(' '), std::string::npos) << status;
  for (const char* kind : {"mnt", "net", "pid", "ipc", "uts", "user", "cgroup"}) {
    EXPECT_NE(namespaceOf(emulator, kind), "") << kind;
    EXPECT_NE(namespaceOf(emulator, kind), namespaceOf(first.pid(), kind)) << kind;
  }
  EXPECT_EQ(statusField(status, "NSpid").substr(statusField(status, "NSpid").rfind('\t') + 1), "1") << status;

  // The guest works: its agent answers, and an egress port carries bytes both
  // ways.
  const std::string control = first.runDir() + "/control.sock";
  UniqueFd client = agentClient(control);
  ASSERT_TRUE(client) << first.err() << first.console();
  UniqueFd service = listenUnix(first.runDir() + "/svc.sock");
  ASSERT_TRUE(service);
  ASSERT_EQ(chmod((first.runDir() + "/svc.sock").c_str(), 0777), 0);
  first.writeInput(R"({"op":"egress.open","port":6001,"socket":"svc.sock"})" "\n");
  ASSERT_FALSE(first.waitEvent("egress.ready").is_null()) << first.err();
  ASSERT_TRUE(sendLine(client.get(), "egress 6001 relay"));
  EXPECT_EQ(readLine(client.get()), "ok");
  UniqueFd relayed = acceptWithin(service.get(), 60s);
  ASSERT_TRUE(relayed) << first.err();
  ASSERT_TRUE(sendLine(client.get(), "up"));
  EXPECT_EQ(readLine(relayed.get(), 60s), "up");
  ASSERT_TRUE(sendLine(relayed.get(), "down"));
  EXPECT_EQ(readLine(client.get(), 60s), "down");
  relayed.reset();
  client.reset();
  UniqueFd off = connectUnix(control);
  ASSERT_TRUE(off && sendLine(off.get(), "poweroff"));
  EXPECT_EQ(first.wait(), 0) << first.err();
  EXPECT_TRUE(first.waitConsole("movik-init: disk-write: ok", 0ms)) << first.console();

  GuestRun second;
  second.writeActions({"disk-read 1048576 " + std::to_string(text.size()), "poweroff"}, first.dataPath());
  if (asUser()) second.handTo(kTestUser);
  options.data = first.dataPath();
  second.launch(options);
  EXPECT_EQ(second.wait(), 0) << second.err();
  EXPECT_TRUE(second.waitConsole("movik-init: disk-read: data " + hex(text), 0ms)) << second.console();
}

}  // namespace
}  // namespace movik::test
