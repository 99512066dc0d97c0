#include "disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "io.h"

namespace movik::agent {
namespace {

bool readAllAt(int fd, char* out, size_t length, uint64_t offset, size_t& got) {
  got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, out + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

std::string writeDisk(uint64_t offset, std::string_view text) {
  Fd disk(::open(kDataDisk, O_RDWR | O_CLOEXEC));
  if (!disk.valid()) return "error cannot open " + std::string(kDataDisk) + ": " + errnoText();
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(disk.get(), text.data() + done, text.size() - done,
                         static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "error cannot write: " + errnoText();
    if (n == 0) return "error the disk ends before the text does";
    done += static_cast<size_t>(n);
  }
  if (::fsync(disk.get()) != 0) return "error cannot sync: " + errnoText();
  return "ok";
}

std::string readDisk(uint64_t offset, uint64_t length) {
  Fd disk(::open(kDataDisk, O_RDONLY | O_CLOEXEC));
  if (!disk.valid()) return "error cannot open " + std::string(kDataDisk) + ": " + errnoText();
  std::string bytes(length, '\0');
  size_t got = 0;
  if (!readAllAt(disk.get(), bytes.data(), bytes.size(), offset, got))
    return "error cannot read: " + errnoText();
  if (got < length) return "error the disk ends before offset " + std::to_string(offset + length);
  return "data " + toHex(bytes);
}

std::string measureDiskWrite(uint64_t mebibytes) {
  constexpr size_t kBlock = 1 << 20;
  Fd disk(::open(kDataDisk, O_WRONLY | O_DIRECT | O_CLOEXEC));
  if (!disk.valid()) return "error cannot open " + std::string(kDataDisk) + ": " + errnoText();
  // O_DIRECT wants the buffer aligned to the device's logical block; a page
  // covers every block size.
  void* raw = nullptr;
  if (::posix_memalign(&raw, 4096, kBlock) != 0) return "error out of memory";
  std::unique_ptr<void, decltype(&std::free)> buffer(raw, &std::free);
  std::memset(buffer.get(), 0x5a, kBlock);
  auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < mebibytes; ++i) {
    size_t done = 0;
    while (done < kBlock) {
      ssize_t n = ::pwrite(disk.get(), static_cast<char*>(buffer.get()) + done, kBlock - done,
                           static_cast<off_t>(kDiskSpeedOffset + i * kBlock + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return "error cannot write: " + errnoText();
      if (n == 0) return "error the disk ends before " + std::to_string(mebibytes) + " MiB";
      done += static_cast<size_t>(n);
    }
  }
  if (::fsync(disk.get()) != 0) return "error cannot sync: " + errnoText();
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  return "wrote " + std::to_string(mebibytes * kBlock) + " " + std::to_string(elapsed.count());
}

std::string readDiskStart(size_t length, std::string& error) {
  Fd disk(::open(kDataDisk, O_RDONLY | O_CLOEXEC));
  if (!disk.valid()) {
    error = "cannot open " + std::string(kDataDisk) + ": " + errnoText();
    return {};
  }
  std::string bytes(length, '\0');
  size_t got = 0;
  if (!readAllAt(disk.get(), bytes.data(), bytes.size(), 0, got)) {
    error = "cannot read " + std::string(kDataDisk) + ": " + errnoText();
    return {};
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace movik::agent
