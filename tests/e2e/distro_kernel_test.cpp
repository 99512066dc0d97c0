// A distribution's kernel, as users bring it: Debian's cloud kernel, whose
// virtio drivers are modules, boots through the helper with an initramfs made
// by Debian's own mkinitramfs, on the test guest's root disk as it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/agent_streams.h"
#include "support/guest_run.h"
#include "support/program.h"

namespace movik::test {
namespace {

using json = nlohmann::json;

constexpr std::chrono::minutes kSlowBoot{5};

// The modules the guest needs and the kernel has as modules; ext4 is built
// in, and listing it costs nothing when it is.
const std::vector<std::string> kModules = {"virtio_mmio", "virtio_blk", "virtio_console", "vmw_vsock_virtio_transport",
                                           "virtio_rng", "ext4"};

// The newest installed cloud kernel whose modules are there too: its version,
// or none.
std::optional<std::string> cloudKernelVersion() {
  std::vector<std::string> versions;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/boot", error)) {
    std::string name = entry.path().filename().string();
    const std::string prefix = "vmlinuz-";
    if (!name.starts_with(prefix) || !name.ends_with("-cloud-amd64")) continue;
    std::string version = name.substr(prefix.size());
    if (std::filesystem::exists("/lib/modules/" + version + "/modules.dep")) versions.push_back(version);
  }
  if (versions.empty()) return std::nullopt;
  std::sort(versions.begin(), versions.end(), [](const std::string& a, const std::string& b) {
    return strverscmp(a.c_str(), b.c_str()) < 0;
  });
  return versions.back();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// mkinitramfs with a configuration folder of the test's own: the host's
// /etc/initramfs-tools is neither read nor changed.
std::string makeInitramfs(const TempDir& dir, const std::string& version) {
  std::string conf = dir / "initramfs-conf";
  for (const char* folder : {"", "/conf.d", "/scripts", "/hooks"}) std::filesystem::create_directories(conf + folder);
  writeFile(conf + "/initramfs.conf", "MODULES=list\nBUSYBOX=auto\nCOMPRESS=gzip\nRESUME=none\nFSTYPE=ext4\n");
  std::string modules;
  for (const std::string& module : kModules) modules += module + "\n";
  writeFile(conf + "/modules", modules);
  std::string image = dir / "initrd.img";
  ProgramOptions options;
  options.args = {"-d", conf, "-o", image, version};
  options.timeout = std::chrono::minutes(10);
  ProgramResult made = runProgram("/usr/sbin/mkinitramfs", options);
  EXPECT_EQ(made.status, 0) << made.out << made.err;
  return image;
}

class DistroKernel : public GuestTest {};

TEST_F(DistroKernel, DebiansCloudKernelBootsWithItsInitramfsAndTheAgentAnswers) {
  std::optional<std::string> version = cloudKernelVersion();
  ASSERT_TRUE(version) << "no /boot/vmlinuz-*-cloud-amd64 with its modules: scripts/setup installs "
                          "linux-image-cloud-amd64";
  ASSERT_TRUE(std::filesystem::exists("/usr/sbin/mkinitramfs")) << "scripts/setup installs initramfs-tools";
  GuestRun run;
  std::string initrd = makeInitramfs(run.dir(), *version);
  ASSERT_FALSE(HasFailure());

  // What the ramdisk holds: the modules asked for, as Debian ships them.
  ProgramOptions listing;
  listing.args = {initrd};
  ProgramResult listed = runProgram("/usr/bin/lsinitramfs", listing);
  ASSERT_EQ(listed.status, 0) << listed.err;
  for (const char* module : {"virtio_mmio.ko", "virtio_blk.ko", "virtio_console.ko", "vmw_vsock_virtio_transport.ko"}) {
    EXPECT_NE(listed.out.find(std::string("/") + module), std::string::npos) << module << " is not in the ramdisk";
  }

  run.writeActions({"console distro: ok"});
  GuestLaunch options;
  options.kernel = "/boot/vmlinuz-" + *version;
  options.initrd = initrd;
  options.memoryMiB = "512";
  run.launch(options);
  ASSERT_FALSE(run.waitEvent("booted", kSlowBoot).is_null()) << run.err();
  // The agent's line proves the console module; its answer on control.sock,
  // the socket module.
  EXPECT_TRUE(run.waitConsole("movik-init: console: ok", kSlowBoot)) << run.console();
  // The kernel's own early lines and the ramdisk's come before any module,
  // on the console a kernel has without them.
  EXPECT_NE(run.console().find("Run /init as init process"), std::string::npos) << run.console();

  UniqueFd agent;
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + kSlowBoot;
  while (answer != "pong" && std::chrono::steady_clock::now() < deadline) {
    agent = connectUnix(run.runDir() + "/control.sock");
    if (agent && sendLine(agent.get(), "ping")) answer = readLine(agent.get(), std::chrono::seconds(30));
    if (answer != "pong") std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_EQ(answer, "pong") << run.console();
  ASSERT_TRUE(sendLine(agent.get(), "poweroff"));
  EXPECT_EQ(run.wait(kSlowBoot), 0) << run.err();
  std::vector<json> lines = run.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (json{{"event", "stopped"}, {"clean", true}})) << run.out() << run.console();
  for (const json& line : lines) EXPECT_NE(line["event"], "error") << line;
}

}  // namespace
}  // namespace movik::test
