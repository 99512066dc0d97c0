// Which files the backend takes for a kernel it can boot.
#include "platform/qemu/kernel_image.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "platform/unique_fd.h"
#include "support/temp_dir.h"

namespace movik {
namespace {

// The boot sector and setup header of a bzImage, as far as the check reads.
std::string bootImage(uint16_t version, uint16_t xloadflags) {
  std::string image(0x1000, '\0');
  image[0x1fe] = 0x55;
  image[0x1ff] = static_cast<char>(0xaa);
  image.replace(0x202, 4, "HdrS");
  image[0x206] = static_cast<char>(version & 0xff);
  image[0x207] = static_cast<char>(version >> 8);
  image[0x236] = static_cast<char>(xloadflags & 0xff);
  image[0x237] = static_cast<char>(xloadflags >> 8);
  return image;
}

std::string randomBytes(size_t n) {
  std::mt19937 random(7);
  std::string bytes(n, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

TEST(KernelImage, OnlyA64BitX86BootImagePasses) {
  std::ifstream elfFile("/bin/true", std::ios::binary);
  std::string elf((std::istreambuf_iterator<char>(elfFile)), std::istreambuf_iterator<char>());
  ASSERT_GT(elf.size(), 0x1000u);
  std::string wrongFlag = bootImage(0x020f, 1);
  wrongFlag[0x1fe] = 0;
  struct Case {
    const char* name;
    std::string bytes;
    const char* problem;  // a part of the complaint, or none
  };
  const Case cases[] = {
      {"bzImage of protocol 2.15", bootImage(0x020f, 0x7f), nullptr},
      {"bzImage of protocol 2.12, the first with the flags", bootImage(0x020c, 1), nullptr},
      {"empty", "", "too short"},
      {"text", "#!/bin/sh\necho this is not a kernel\n", "too short"},
      {"1 MiB of zeros", std::string(1 << 20, '\0'), "no boot header"},
      {"1 MiB of random bytes", randomBytes(1 << 20), "no boot header"},
      {"an ELF program", elf, "no boot header"},
      {"header without the boot sector's flag", wrongFlag, "no boot header"},
      {"a 32-bit kernel", bootImage(0x020f, 0x7e), "not a 64-bit"},
      {"protocol 2.11, before the flags", bootImage(0x020b, 1), "not a 64-bit"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd(open(dir.write("kernel", c.bytes).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::optional<std::string> problem = bootImageProblem(fd.get());
    if (c.problem == nullptr) {
      EXPECT_FALSE(problem.has_value()) << *problem;
    } else {
      ASSERT_TRUE(problem.has_value());
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
  }
}

}  // namespace
}  // namespace movik
