// The Debian packages that scripts/package makes (the CTest fixture
// packaging.build runs it into MOVIK_PACKAGE_TREE before these tests): their
// control fields and files, lintian's verdict, the same bytes when packed
// again, and the helper and guest they install booting from a folder outside
// the checkout.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/build_version.h"
#include "packaging/installed_files.h"
#include "support/agent_streams.h"
#include "support/guest_run.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace movik::test {
namespace {

using namespace std::chrono_literals;

// For "movik-vm" on amd64 this gives movik-vm_<version>_amd64.deb inside the package tree. Version
// and architecture come from this build and this machine, so a package left over from another
// version is not picked up.
std::string packagePath(const std::string& name) {
  return std::string(MOVIK_PACKAGE_TREE) + "/" + name + "_" + kVersion + "_" + debianArchitecture() + ".deb";
}

class PackageTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test's body from running, so a package that was not built
  // shows as this one message and not as a string of tool errors.
  void SetUp() override {
    for (const std::string& package : {helper, guest}) {
      ASSERT_TRUE(std::filesystem::exists(package))
          << "no package at " << package << ": the test packaging.build makes it with scripts/package";
    }
  }

  // Unpacks both packages into a fresh root, as dpkg would install them.
  void unpack(const TempDir& root) {
    // Both packages go into the same root, so the tests see the combined tree. With -x dpkg-deb
    // only extracts the files: it installs nothing on this machine and runs no package scripts.
    for (const std::string& package : {helper, guest}) {
      ProgramResult result = runTool({"dpkg-deb", "-x", package, root.path()});
      ASSERT_EQ(result.status, 0) << result.err;
    }
  }

  // Only newlines at the end are dropped, so single-line fields compare exactly while a
  // Description keeps its inner line breaks. A field the package lacks comes back as an empty
  // string.
  std::string field(const std::string& package, const std::string& name) {
    std::string value = toolOutput({"dpkg-deb", "--field", package, name});
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }

  // Both paths are worked out when the fixture is constructed, before SetUp checks them.
  std::string helper = packagePath("movik-vm");
  std::string guest = packagePath("movik-vm-guest");
};

TEST_F(PackageTest, ControlFieldsNameTheVersionTheMaintainerAndWhatItNeeds) {
  std::string architecture = debianArchitecture();
  // Deduction turns each literal into a const char*, so both pairs have the same type, as the list
  // needs, although the names differ in length.
  for (const auto& [package, name] : {std::pair{helper, "movik-vm"}, std::pair{guest, "movik-vm-guest"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(field(package, "Package"), name);
    EXPECT_EQ(field(package, "Version"), kVersion);
    EXPECT_EQ(field(package, "Architecture"), architecture);
    EXPECT_NE(field(package, "Maintainer").find("movik-vm developers <"), std::string::npos);
    std::string description = field(package, "Description");
    // The first newline ends the short summary, so its position is the summary's length: more than
    // 20 characters, with more than 200 for the whole text.
    EXPECT_GT(description.find('\n'), 20u) << description;
    EXPECT_GT(description.size(), 200u) << description;
  }
  std::string depends = field(helper, "Depends");
  // The two library entries stop after ">= " because the minimum version depends on the build;
  // what matters is that there is one.
  for (const char* needed : {"qemu-system-x86", "libc6 (>= ", "libstdc++6 (>= "}) {
    EXPECT_NE(depends.find(needed), std::string::npos) << depends;
  }
  // The guest is only files, so it must ask for no other package.
  EXPECT_EQ(field(guest, "Depends"), "");
}

TEST_F(PackageTest, TheyHoldTheHelperItsDocumentsAndTheGuestAndNothingElse) {
  TempDir root;
  unpack(root);
  EXPECT_EQ(filesUnder(root.path()),
            (std::vector<std::string>{
                "usr/bin/movik-vm", "usr/share/doc/movik-vm-guest/changelog.gz", "usr/share/doc/movik-vm-guest/copyright",
                "usr/share/doc/movik-vm/PROTOCOL.md.gz", "usr/share/doc/movik-vm/README.md.gz",
                "usr/share/doc/movik-vm/changelog.gz", "usr/share/doc/movik-vm/copyright",
                "usr/share/doc/movik-vm/examples/parent.py",
                "usr/share/man/man1/movik-vm.1.gz", "usr/share/movik-vm/guest/bzImage",
                "usr/share/movik-vm/guest/rootfs.img"}));

  std::string reason;
  std::optional<GuestFiles> files = guestFiles(reason);
  ASSERT_TRUE(files) << reason;
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary images when they differ.
  EXPECT_TRUE(readFile(root / "usr/share/movik-vm/guest/bzImage") == readFile(files->kernel));
  EXPECT_TRUE(readFile(root / "usr/share/movik-vm/guest/rootfs.img") == readFile(files->rootfs));

  std::string helper = root / "usr/bin/movik-vm";
  // The packaged helper must be stripped of its debug information.
  EXPECT_EQ(toolOutput({"readelf", "--sections", helper}).find(".debug_info"), std::string::npos);
  ProgramResult version = runTool({helper, "--version"}, root.path());
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, versionLine());
}

// As Debian's policy asks: every document over 4 KiB but the copyright is
// compressed, by gzip -9n (no name, no time), and what names the documents
// names them as installed. Examples are programs to run as installed, and
// stay as they are.
TEST_F(PackageTest, DocumentsOverFourKibAreCompressedAsDebianAsks) {
  TempDir root;
  unpack(root);
  for (const std::string& file : filesUnder(root.path())) {
    // rfind with position 0 can only match at the start, so this skips whatever lies outside the
    // two document folders, such as the helper and the guest images.
    if (file.rfind("usr/share/doc/", 0) != 0 && file.rfind("usr/share/man/", 0) != 0) continue;
    SCOPED_TRACE(file);
    std::string bytes = readFile(root / file);
    // The length is tested first because size() is unsigned: for a name under three characters,
    // size() - 3 would wrap round to a huge position.
    if (file.size() < 3 || file.compare(file.size() - 3, 3, ".gz") != 0) {
      bool exempt = file.ends_with("/copyright") || file.find("/examples/") != std::string::npos;
      EXPECT_TRUE(exempt || bytes.size() <= 4096) << bytes.size() << " bytes uncompressed";
      continue;
    }
    // A gzip header has ten fixed bytes, so every index read below, up to 8, is in range.
    ASSERT_GE(bytes.size(), 10u);
    EXPECT_EQ(bytes.substr(0, 3), std::string("\x1f\x8b\x08", 3));
    EXPECT_EQ(bytes[3] & 0x08, 0) << "a name in the header";
    EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << "a time in the header";
    EXPECT_EQ(bytes[8], 2) << "not compressed at -9";
    // The checks above read only the header; this one unpacks the data and verifies its checksum.
    EXPECT_EQ(runTool({"gzip", "-t", root / file}).status, 0);
  }
  std::string manual = toolOutput({"gzip", "-dc", root / "usr/share/man/man1/movik-vm.1.gz"});
  for (const char* named : {"/usr/share/doc/movik-vm/README.md.gz", "/usr/share/doc/movik-vm/PROTOCOL.md.gz"}) {
    EXPECT_NE(manual.find(named), std::string::npos) << named;
  }
  // The guest package has no protocol document of its own, so its description has to point at the
  // helper's.
  EXPECT_NE(field(guest, "Description").find("/usr/share/doc/movik-vm/PROTOCOL.md.gz"), std::string::npos);
}

// The packages' times are the changelog's last entry's, as
// dpkg-parsechangelog reads it.
TEST_F(PackageTest, TheirTimesAreTheChangelogsLastEntry) {
  std::string stamp = toolOutput({"dpkg-parsechangelog", "-l", std::string(MOVIK_PACKAGE_TREE) + "/doc/changelog",
                                  "-S", "Timestamp"});
  while (!stamp.empty() && stamp.back() == '\n') stamp.pop_back();
  ASSERT_FALSE(stamp.empty());
  // The package's path is passed as $0, so the shell does not interpret it as part of the script.
  // tar and the date call below both use UTC and the same format, which lets the times be compared
  // as text.
  std::string listing = toolOutput({"sh", "-c", "dpkg-deb --fsys-tarfile \"$0\" | TZ=UTC tar -tv --full-time", helper});
  std::string expected = toolOutput({"date", "-u", "-d", "@" + stamp, "+%Y-%m-%d %H:%M:%S"});
  // The newline that date prints has to go, or the text could not match in the middle of a listing
  // line.
  expected.pop_back();
  // Without an entry known to be there, an empty listing would pass below as 0 == 0.
  EXPECT_NE(listing.find("./usr/bin/movik-vm"), std::string::npos) << listing;
  size_t lines = 0;
  for (size_t at = 0; (at = listing.find('\n', at)) != std::string::npos; ++at) ++lines;
  size_t stamped = 0;
  for (size_t at = 0; (at = listing.find(expected, at)) != std::string::npos; ++at) ++stamped;
  // tar prints one line for each entry and each line carries one time, so equal counts mean that
  // every entry has the changelog's time. In a listing of 20 lines, one file with another time
  // would give 19.
  EXPECT_EQ(stamped, lines) << expected << "\n" << listing;
}

TEST_F(PackageTest, LintianFindsNoErrorsAndNoWarnings) {
  // Informational tags are kept on purpose; README.md names them.
  ProgramResult lintian = runTool({"lintian", "--fail-on", "error,warning", helper, guest});
  EXPECT_EQ(lintian.status, 0) << lintian.out << lintian.err;
  // The output is searched as well as the status, so an error or warning tag fails the test even
  // if lintian ends with 0.
  for (const char* kind : {"E: ", "W: "}) {
    EXPECT_EQ(lintian.out.find(kind), std::string::npos) << lintian.out;
  }
}

TEST_F(PackageTest, PackingAgainGivesTheSameBytes) {
  TempDir again;
  // cpack runs in the package tree to find its configuration there, while -B sends the new
  // packages to a fresh folder, so the ones under test are not overwritten.
  ProgramResult cpack = runTool({MOVIK_CPACK, "-G", "DEB", "-B", again.path()}, MOVIK_PACKAGE_TREE);
  ASSERT_EQ(cpack.status, 0) << cpack.out << cpack.err;
  for (const std::string& package : {helper, guest}) {
    std::string repacked = again / std::filesystem::path(package).filename().string();
    EXPECT_TRUE(readFile(repacked) == readFile(package)) << package << " differs from " << repacked;
  }
}

TEST_F(PackageTest, TheInstalledHelperBootsTheInstalledGuestAndItsAgentAnswers) {
  TempDir root;
  unpack(root);
  GuestRun run;
  run.writeActions({});
  GuestLaunch launch;
  launch.helper = root / "usr/bin/movik-vm";
  launch.kernel = root / "usr/share/movik-vm/guest/bzImage";
  launch.rootfs = root / "usr/share/movik-vm/guest/rootfs.img";
  launch.memoryMiB = "512";
  // The files and the working folder all lie in the unpacked root, so the helper cannot lean on
  // paths relative to the checkout.
  launch.workingDir = root.path();
  run.launch(launch);
  ASSERT_FALSE(run.waitEvent("booted").is_null()) << run.err();
  ASSERT_TRUE(run.waitConsole("movik-init: ready")) << run.console();

  // The first connects may come before the agent listens.
  std::string control = run.runDir() + "/control.sock";
  std::string answer;
  // Each try opens a new connection, which closes when the try ends. A refused connect costs only
  // the half-second pause, so 60 of them give the agent about 30 seconds; a connection that is
  // accepted may wait up to 30 seconds more for its answer.
  for (int attempt = 0; attempt < 60 && answer != "pong"; ++attempt) {
    UniqueFd client = connectUnix(control);
    if (client && sendLine(client.get(), "ping")) answer = readLine(client.get(), 30s);
    if (answer != "pong") std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(answer, "pong") << run.err() << run.console();

  // The loop's connection is already closed, so the last command needs its own.
  UniqueFd client = connectUnix(control);
  ASSERT_TRUE(client);
  // The guest is told to power itself off and the helper gets no signal, which is why the last
  // line must say clean.
  sendLine(client.get(), "poweroff");
  EXPECT_EQ(run.wait(), 0) << run.err();
  ASSERT_FALSE(run.lines().empty());
  EXPECT_EQ(run.lines().back(), (nlohmann::json{{"event", "stopped"}, {"clean", true}}));
}

}  // namespace
}  // namespace movik::test
