#include "platform/qemu/kernel_image.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace movik {
namespace {

// The boot sector's and the setup header's fields, by their offsets in the
// image (the kernel's boot protocol).
constexpr size_t kBootFlagAt = 0x1fe;     // 0xaa55
constexpr size_t kHeaderMagicAt = 0x202;  // "HdrS"
constexpr size_t kVersionAt = 0x206;      // the boot protocol, major << 8 | minor
constexpr size_t kXloadflagsAt = 0x236;   // since protocol 2.12
constexpr size_t kHeaderEnd = 0x238;
constexpr uint16_t kFirstVersionWithXloadflags = 0x020c;
constexpr uint16_t kKernel64 = 1 << 0;  // XLF_KERNEL_64: a 64-bit entry point

uint16_t littleEndian16(const unsigned char* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

}  // namespace

std::optional<std::string> bootImageProblem(int fd) {
  unsigned char header[kHeaderEnd];
  size_t got = 0;
  while (got < sizeof header) {
    ssize_t n = pread(fd, header + got, sizeof header - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("cannot be read: ") + std::strerror(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  const std::string notImage = "is not an x86 Linux boot image (bzImage)";
  if (got < sizeof header) return notImage + ": too short";
  if (littleEndian16(header + kBootFlagAt) != 0xaa55 || std::memcmp(header + kHeaderMagicAt, "HdrS", 4) != 0) {
    return notImage + ": no boot header";
  }
  uint16_t version = littleEndian16(header + kVersionAt);
  if (version < kFirstVersionWithXloadflags || (littleEndian16(header + kXloadflagsAt) & kKernel64) == 0) {
    return "is not a 64-bit x86 Linux kernel (boot protocol " + std::to_string(version >> 8) + "." +
           std::to_string(version & 0xff) + ")";
  }
  return std::nullopt;
}

}  // namespace movik
